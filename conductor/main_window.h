// The message pump's two faces, without the pump: MainWndCallback is what
// the pump calls on the service thread (the Conductor implements it),
// MainWindow what the Conductor posts through (runtime/'s MainWnd implements
// it). Here so that the Conductor needs nothing of runtime/.
#ifndef PARLEY_CONDUCTOR_MAIN_WINDOW_H_
#define PARLEY_CONDUCTOR_MAIN_WINDOW_H_

#include <string>

namespace parley {

// What the pump calls; implemented by the Conductor. Every operation runs on
// the service thread.
class MainWndCallback {
 public:
  virtual void ConnectGateway(const std::string& server, int port) = 0;
  virtual void OnPumpReserved1(const std::string& /*text*/) {}
  virtual void OnPumpReserved2(const std::string& /*text*/) {}
  virtual void RequestLeave() = 0;
  virtual void RequestKick(const std::string& user_id) = 0;
  virtual void RequestKickAll() = 0;
  virtual void RequestMute(const std::string& user_id) = 0;
  virtual void RequestMuteRoom() = 0;
  virtual void RequestUnmute(const std::string& user_id) = 0;
  virtual void RequestUnmuteRoom() = 0;
  virtual void RequestDestroy() = 0;
  virtual void OnPumpReserved11() {}
  virtual void OnPumpReserved12() {}
  virtual void DisconnectFromCurrentPeer() = 0;
  virtual void OnServiceThreadCallback(int msg_id, void* data) = 0;
  virtual void ReleasePeerConnections() = 0;
  virtual ~MainWndCallback() = default;
};

// The pump as the Conductor sees it.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void SetCallback(MainWndCallback* callback) = 0;
  // Posts MSG_SERVICE_CALLBACK (wparam msg_id, lparam data). May be called
  // on any thread; the outcome is not reported. When the message is never
  // handled, `data` is released by the pump's service-data releaser
  // (ServiceDataReleaser in runtime/main_wnd.h).
  virtual void PostToServiceThread(int msg_id, void* data) = 0;
};

}  // namespace parley

#endif  // PARLEY_CONDUCTOR_MAIN_WINDOW_H_
