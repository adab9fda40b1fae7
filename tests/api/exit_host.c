/* A host in plain C for the exit test: starts a session on the room
 * service and gateway given as arguments, keeps the library busy (fast
 * heartbeat and keepalive, every log line to a callback), and exits the
 * process as soon as its last awaited callback has come:
 *   close  -- Close, then return from main at once;
 *   exit   -- exit() at once, without Close, while the session runs.
 * A clean exit status is the whole result. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "api/parley.h"

/* Written on library threads, read by main. */
static atomic_int g_connected = -2;
static atomic_int g_link_reports = 0;
static atomic_long g_log_lines = 0;

static void OnConn(int status) { g_connected = status; }
static void OnLinkState(int link, int state, const char* reason) {
  (void)link;
  (void)reason;
  (void)state;
  ++g_link_reports;
}
static void OnLog(int severity, const char* file, int line,
                  const char* message) {
  (void)severity;
  (void)file;
  (void)line;
  (void)message;
  ++g_log_lines;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROOM_SERVICE_PORT GATEWAY_PORT close|exit\n",
            argv[0]);
    return 2;
  }
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", argv[1]);
  SetOption("gateway_host", "127.0.0.1");
  SetOption("gateway_port", argv[2]);
  SetOption("heartbeat_ms", "5");
  SetOption("keepalive_first_ms", "5");
  SetOption("keepalive_period_ms", "5");
  SetOption("log_level", "info");
  SetLogCallback(OnLog);
  SetConnCallback(OnConn);
  SetLinkStateCallback(OnLinkState);
  Start(NULL);
  /* The room link up, and a moment of 0-19 ms, different each run, in
   * which the rest of the session comes up (the gateway link opens or
   * fails): the exit meets the library's threads at every stage. */
  for (int i = 0; i < 1000 && g_connected == -2; ++i) {
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (g_connected != 0) return 3;
  struct timespec moment = {0, (getpid() % 20) * 1000 * 1000};
  nanosleep(&moment, NULL);
  if (strcmp(argv[3], "close") == 0) {
    Close();
    return 0;
  }
  exit(0);
}
