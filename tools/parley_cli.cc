// parley-cli: a host program on the library's C interface. It sets options,
// starts a session, runs commands from its arguments or standard input and
// prints every callback as one line. Callbacks arrive on library threads;
// printing and the wait bookkeeping are serialised by one mutex.
#include <parley.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/build_settings.h"

namespace {

// Turns text lines into library calls and the library's callbacks back into text, so a script can
// drive a visit to a room and check what came of it. main passes the environment and then the
// arguments to SetOption, registers the callbacks, calls Start and hands command lines one by one
// to Run on the main thread. A callback that changes what this host knows stores it in g_state or
// g_last_room_id first, then goes through Report, which prints, counts and wakes a waiting Run.
// The counts in g_seen and g_waited let a wait command pick up a callback that came before it was
// asked for.
const char kUsage[] =
    "Usage: parley-cli [OPTIONS] [COMMAND ...]\n"
    "\n"
    "Starts a Parley session, waits (up to 10 s) for the room service\n"
    "connection to be reported, runs the commands (each argument is one\n"
    "command line; without commands, one command per line of standard\n"
    "input), prints every callback as one line, and closes the session at\n"
    "the end.\n"
    "\n"
    "Options (they take effect at Start):\n"
    "  --room-service HOST:PORT   room service address (default\n"
    "                             " PARLEY_DEFAULT_ROOM_SERVICE_HOST
    ":" PARLEY_DEFAULT_ROOM_SERVICE_PORT
    ")\n"
    "  --gateway HOST:PORT        Janus gateway WebSocket address (default\n"
    "                             " PARLEY_DEFAULT_GATEWAY_HOST
    ":" PARLEY_DEFAULT_GATEWAY_PORT
    ")\n"
    "  --audio-source DESC        capture: a GStreamer bin description\n"
    "                             (default the system's capture device)\n"
    "  --audio-sink DESC          playback: a GStreamer bin description\n"
    "                             (default the system's output device)\n"
    "  --log-level LEVEL          info, warning, error or none (default\n"
    "                             warning); the library logs to standard\n"
    "                             error\n"
    "  --option NAME=VALUE        any SetOption name (repeatable), e.g.\n"
    "                             room_secret, ice_addresses, heartbeat_ms,\n"
    "                             meeting_end_delay_ms, keepalive_first_ms,\n"
    "                             keepalive_period_ms; room_service_tls=1\n"
    "                             and room_service_ca=FILE (gateway_tls,\n"
    "                             gateway_ca) for TLS\n"
    "  --help                     this text\n"
    "  --version                  print the release and exit\n"
    "\n"
    "Environment (read first; the options above override it), as for\n"
    "examples/enter_room.c:\n"
    "  PARLEY_ROOM_SERVICE, PARLEY_GATEWAY   HOST:PORT\n"
    "  PARLEY_AUDIO_SOURCE, PARLEY_AUDIO_SINK   GStreamer bin descriptions\n"
    "  PARLEY_ICE_ADDRESSES   comma-separated IPv4 addresses for ICE\n"
    "\n"
    "Audio: ICE needs an address that is not loopback on both ends (Janus\n"
    "never gathers candidates on a loopback interface): by default every\n"
    "non-loopback IPv4 address is used. To run everything on one machine,\n"
    "start Janus, parley-roomd and the hosts inside scripts/netns-run and\n"
    "use --option ice_addresses=127.0.0.2 (see deploy/janus/README.md).\n"
    "Entering unmuted is silent until a meeting starts: the library opens\n"
    "the microphone at the meeting's start (or at once when the meeting\n"
    "runs already); speak and silence switch it at any time, pause-meeting\n"
    "silences nobody.\n"
    "\n"
    "Refusals: the room service answers a refused command (an\n"
    "administrative one from someone who is not the administrator, speak\n"
    "while muted by the administrator, a meeting command in the wrong\n"
    "state) with RequestRefusedCallback request=CODE reason=N (the\n"
    "PARLEY_REFUSED_* constants of parley.h); an older service answers\n"
    "with nothing.\n"
    "parley-cli says on standard error when it can tell that a command\n"
    "will be refused or dropped: not connected to the room service, not in\n"
    "a room, or not the room's administrator.\n"
    "\n"
    "Commands (words may be quoted with \"...\"; a line starting with # is a\n"
    "comment):\n"
    "  create UID THEME KEY [--muted] [--allow-join]   CreateRoom\n"
    "  enter UID ROOM KEY [--muted]                    EnterRoom\n"
    "  leave                                           LeaveRoom\n"
    "  destroy                                         DestroyRoom\n"
    "  kick UID                                        KickOne\n"
    "  mute UID                                        MuteOne\n"
    "  unmute UID                                      UnMuteOne\n"
    "  mute-all                                        MuteAll\n"
    "  unmute-all                                      UnMuteAll\n"
    "  start-meeting                                   StartMeeting\n"
    "  pause-meeting                                   PauseMeeting\n"
    "  continue-meeting                                ContinueMeeting\n"
    "  end-meeting                                     EndMeeting\n"
    "  admin UID                                       ChangeAdmin\n"
    "  settings THEME KEY [--allow-join]               ChangeRoomSettings\n"
    "  speak                                           Speak\n"
    "  silence                                         Silence\n"
    "  stats [MS]                GetStats: once, or every MS (-1: stop)\n"
    "  wait CALLBACK [SECONDS]   wait for the next CALLBACK not yet waited\n"
    "                            for (default 10 s); on time-out print\n"
    "                            \"timeout CALLBACK\", close and exit 2\n"
    "  sleep SECONDS             pause (fractions allowed)\n"
    "  close                     Close; later commands need a new run\n"
    "\n"
    "ROOM may be $room: the room id of the latest CreateRoomCallback.\n"
    "\n"
    "Output: each command is echoed as \"> command\"; each callback prints\n"
    "its name and decoded arguments, e.g.\n"
    "  ConnCallback status=0\n"
    "  CreateRoomCallback room_id=\"123456\"\n"
    "  EnterRoomCallback result=0 room_theme=\"...\" is_meeting=0\n"
    "    allow_join_in_meeting=1 nums_of_participants=1 room_admin=\"...\"\n"
    "    participants=\"...\"   (one line)\n"
    "  KickEventCallback uid=\"bob\"\n"
    "Texts are quoted with \\\", \\\\, \\n and \\xNN escapes.\n"
    "Callback names: ConnCallback CreateRoomCallback EnterRoomCallback\n"
    "  LeaveRoomCallback KickOneCallback MutedByAdminEventCallback\n"
    "  UnMutedByAdminEventCallback MuteAllEventCallback\n"
    "  UnMuteAllEventCallback MutedByUserEventCallback\n"
    "  UnMutedByUserEventCallback KickEventCallback EnterEventCallback\n"
    "  LeaveEventCallback NewAdminEventCallback RoomDestroyedEventCallback\n"
    "  MeetingStartEventCallback MeetingEndEventCallback\n"
    "  MeetingPauseEventCallback MeetingContinueEventCallback\n"
    "  ChangeRoomSettingsCallback ChangeSettingsEventCallback\n"
    "  ParticipantsCallback TalkingEventCallback StatsCallback\n"
    "  RequestRefusedCallback\n"
    "\n"
    "A bad command line is reported on standard error and skipped.\n"
    "Exit status: 0; 1 for a bad option or a skipped command line; 2 for a\n"
    "wait time-out (which ends the run).\n";

// Not recursive: Report locks it, so a callback must let go of its own lock before calling Report,
// and code that already holds it calls Print directly.
std::mutex g_mutex;
// Signalled by Report after each count. The waits in Run and main test g_seen again on waking,
// because a signal may be for another callback name.
std::condition_variable g_changed;
// Guarded by g_mutex: callbacks seen and callbacks consumed by wait.
std::map<std::string, int> g_seen;
// A wait is satisfied while g_seen[name] > g_waited[name], and then adds one here. If
// EnterEventCallback came twice before the first wait (seen 2, waited 0), two waits return at once
// and a third blocks until a new one arrives.
std::map<std::string, int> g_waited;
std::string g_last_room_id;  // guarded by g_mutex

// Guarded by g_mutex: what the callbacks say about this host, so that a
// command the room service would refuse without an answer, or the library
// would drop, can be explained before it goes out.
struct HostState {
  int connection = -2;  // latest ConnCallback status; -2 none yet
  // Set by an EnterRoomCallback with result 0, not by sending create or enter, so it stays false
  // while the answer is on its way.
  bool in_room = false;
  std::string uid;    // of the latest create or enter command
  std::string admin;  // the room's administrator, as last reported
};
// Written by callbacks on library threads and, for uid, by Run on the main thread. It only feeds
// the explanations on standard error and never holds a command back.
HostState g_state;

// Keeps a callback's output on one line whatever the text contains: a tab becomes \x09 and a
// newline \n. Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. The text must not
// be null.
std::string Quote(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative numbers,
    // take them for control characters below 0x20 and escape them.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      // The escape takes four characters and the terminator, as in \x1f, so eight bytes are
      // enough.
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The caller holds g_mutex, so a line and its newline cannot be split by another thread's output.
void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe or file is normally buffered in blocks; flushing each line lets a reading
  // script see a callback when it happens.
  std::fflush(stdout);
}

// The common end of the callbacks. Printing and counting happen under one lock, so when a wait
// returns, the line it waited for is already printed. The name is also the key in g_seen and must
// be spelled as in kCallbackNames for wait to find it.
void Report(const char* name, const std::string& arguments) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Print(arguments.empty() ? std::string(name)
                          : std::string(name) + " " + arguments);
  ++g_seen[name];
  g_changed.notify_all();
}

// One token gives both the function name and the reported string: PLAIN_CALLBACK(KickOneCallback)
// defines OnKickOneCallback, which reports "KickOneCallback". This keeps the key in g_seen in step
// with the function that is registered.
#define PLAIN_CALLBACK(Name) \
  void On##Name() { Report(#Name, ""); }
// The same for callbacks that carry only a uid. It suits those that leave g_state alone; the ones
// that update it are written out as functions.
#define UID_CALLBACK(Name) \
  void On##Name(const char* uid) { Report(#Name, "uid=" + Quote(uid)); }

// The state is stored before Report, as in the other callbacks that keep state. Report wakes a
// waiting command, and the next command may consult g_state at once; in the reverse order it could
// still see the old status. The inner block releases the mutex before Report takes it again.
void OnConnCallback(int status) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.connection = status;
  }
  Report("ConnCallback", "status=" + std::to_string(status));
}
// The id is in place before the callback is counted, so after "wait CreateRoomCallback" an "enter
// bob $room KEY" is sure to find it.
void OnCreateRoomCallback(const char* room_id) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_room_id = room_id;
  }
  Report("CreateRoomCallback", "room_id=" + Quote(room_id));
}
// Formats the whole result before locking, so the mutex is held only for the two assignments and
// later for the printing.
void OnEnterRoomCallback(const EnterRoomResult* r) {
  std::ostringstream out;
  out << "result=" << r->result << " room_theme=" << Quote(r->room_theme)
      << " is_meeting=" << r->is_meeting
      << " allow_join_in_meeting=" << r->allow_join_in_meeting
      << " nums_of_participants=" << r->nums_of_participants
      << " room_admin=" << Quote(r->room_admin)
      << " participants=" << Quote(r->participants);
  // A refused entry is printed but leaves in_room and admin as they were, since it says nothing
  // about a room this host may already be in.
  if (r->result == 0) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.in_room = true;
    g_state.admin = r->room_admin;
  }
  Report("EnterRoomCallback", out.str());
}

// The visit is over: the room is left, destroyed, or this host kicked.
void EndVisit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The admin name stays behind, which does no harm: ExplainRefusal checks in_room before it looks
  // at admin, and the next successful entry overwrites it.
  g_state.in_room = false;
}
void OnLeaveRoomCallback() {
  EndVisit();
  Report("LeaveRoomCallback", "");
}
void OnRoomDestroyedEventCallback() {
  EndVisit();
  Report("RoomDestroyedEventCallback", "");
}
// The event names the person who was kicked, who may be somebody else. Only when the uid is the
// one this host last used in create or enter does its own visit end.
void OnKickEventCallback(const char* uid) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.uid == uid) g_state.in_room = false;
  }
  Report("KickEventCallback", "uid=" + Quote(uid));
}
// Keeps the administrator current during a visit. Once "admin bob" has gone through, this host's
// later administrative commands are explained as refusals.
void OnNewAdminEventCallback(const char* uid) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.admin = uid;
  }
  Report("NewAdminEventCallback", "uid=" + Quote(uid));
}
PLAIN_CALLBACK(KickOneCallback)
UID_CALLBACK(MutedByAdminEventCallback)
UID_CALLBACK(UnMutedByAdminEventCallback)
PLAIN_CALLBACK(MuteAllEventCallback)
PLAIN_CALLBACK(UnMuteAllEventCallback)
UID_CALLBACK(MutedByUserEventCallback)
UID_CALLBACK(UnMutedByUserEventCallback)
UID_CALLBACK(EnterEventCallback)
UID_CALLBACK(LeaveEventCallback)
PLAIN_CALLBACK(MeetingStartEventCallback)
PLAIN_CALLBACK(MeetingEndEventCallback)
PLAIN_CALLBACK(MeetingPauseEventCallback)
PLAIN_CALLBACK(MeetingContinueEventCallback)
PLAIN_CALLBACK(ChangeRoomSettingsCallback)
void OnChangeSettingsEventCallback(const char* theme) {
  Report("ChangeSettingsEventCallback", "room_theme=" + Quote(theme));
}
void OnRequestRefusedCallback(int request, int reason) {
  Report("RequestRefusedCallback", "request=" + std::to_string(request) +
                                       " reason=" + std::to_string(reason));
}

// Extension callbacks (the local level is not printed: it comes ten times
// a second).
void OnParticipantsCallback(const char* participants) {
  Report("ParticipantsCallback", "participants=" + Quote(participants));
}
void OnTalkingEventCallback(const char* uid, int talking) {
  Report("TalkingEventCallback",
         "uid=" + Quote(uid) + " talking=" + std::to_string(talking));
}
void OnStatsCallback(const char* stats) {
  Report("StatsCallback", "stats=" + Quote(stats));
}

void OnLinkStateCallback(int link, int state, const char* reason) {
  Report("LinkStateCallback", "link=" + std::to_string(link) +
                                  " state=" + std::to_string(state) +
                                  " reason=" + Quote(reason));
}

// Must run before Start: main then waits for the first ConnCallback, and one that fired before its
// function was set would be missed and cost the full ten seconds. A new callback needs its
// function, a line here and, to be usable with wait, an entry in kCallbackNames.
void RegisterCallbacks() {
  SetConnCallback(OnConnCallback);
  SetCreateRoomCallback(OnCreateRoomCallback);
  SetEnterRoomCallback(OnEnterRoomCallback);
  SetLeaveRoomCallback(OnLeaveRoomCallback);
  SetKickOneCallback(OnKickOneCallback);
  SetMutedByAdminEventCallback(OnMutedByAdminEventCallback);
  SetUnMutedByAdminEventCallback(OnUnMutedByAdminEventCallback);
  SetMuteAllEventCallback(OnMuteAllEventCallback);
  SetUnMuteAllEventCallback(OnUnMuteAllEventCallback);
  SetMutedByUserEventCallback(OnMutedByUserEventCallback);
  SetUnMutedByUserEventCallback(OnUnMutedByUserEventCallback);
  SetKickEventCallback(OnKickEventCallback);
  SetEnterEventCallback(OnEnterEventCallback);
  SetLeaveEventCallback(OnLeaveEventCallback);
  SetNewAdminEventCallback(OnNewAdminEventCallback);
  SetRoomDestroyedEventCallback(OnRoomDestroyedEventCallback);
  SetMeetingStartEventCallback(OnMeetingStartEventCallback);
  SetMeetingEndEventCallback(OnMeetingEndEventCallback);
  SetMeetingPauseEventCallback(OnMeetingPauseEventCallback);
  SetMeetingContinueEventCallback(OnMeetingContinueEventCallback);
  SetChangeRoomSettingsCallback(OnChangeRoomSettingsCallback);
  SetChangeSettingsEventCallback(OnChangeSettingsEventCallback);
  SetParticipantsCallback(OnParticipantsCallback);
  SetTalkingEventCallback(OnTalkingEventCallback);
  SetStatsCallback(OnStatsCallback);
  SetRequestRefusedCallback(OnRequestRefusedCallback);
  SetLinkStateCallback(OnLinkStateCallback);
}

// The names that wait accepts. Checking against them turns a misspelled name into a bad command
// that is reported and skipped, where it would otherwise block until the time-out and end the run.
const char* const kCallbackNames[] = {
    "ConnCallback",
    "CreateRoomCallback",
    "EnterRoomCallback",
    "LeaveRoomCallback",
    "KickOneCallback",
    "MutedByAdminEventCallback",
    "UnMutedByAdminEventCallback",
    "MuteAllEventCallback",
    "UnMuteAllEventCallback",
    "MutedByUserEventCallback",
    "UnMutedByUserEventCallback",
    "KickEventCallback",
    "EnterEventCallback",
    "LeaveEventCallback",
    "NewAdminEventCallback",
    "RoomDestroyedEventCallback",
    "MeetingStartEventCallback",
    "MeetingEndEventCallback",
    "MeetingPauseEventCallback",
    "MeetingContinueEventCallback",
    "ChangeRoomSettingsCallback",
    "ChangeSettingsEventCallback",
    "ParticipantsCallback",
    "TalkingEventCallback",
    "StatsCallback",
    "RequestRefusedCallback",
};

bool IsCallbackName(const std::string& name) {
  for (const char* known : kCallbackNames) {
    if (name == known) return true;
  }
  return false;
}

// Splits a command line into words; "..." groups words and may contain \"
// and \\.
bool SplitWords(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Reached after trailing blanks; without this the line would end in an additional empty word
    // and fail the argument count.
    if (i >= line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      char c = line[i++];
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < line.size()) {
        word += line[i++];
      } else {
        word += c;
      }
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

// Takes the whole text or nothing: 0.5 passes, while 2s stops at the s and is refused. On failure
// *seconds keeps its value, which lets wait hold its default of ten.
bool ParseSeconds(const std::string& text, double* seconds) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  // The test for empty text is needed because strtod then stops at once on the terminator, which
  // would otherwise pass as a complete number 0.
  if (text.empty() || *end != '\0' || errno != 0 || value < 0) return false;
  *seconds = value;
  return true;
}

// Takes the flags named in `allowed` out of `words`; false on any other
// word that starts with "--".
bool TakeFlags(std::vector<std::string>* words,
               const std::vector<std::string>& allowed,
               std::map<std::string, bool>* flags) {
  std::vector<std::string> rest;
  for (const std::string& w : *words) {
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      bool known = false;
      for (const std::string& a : allowed) known = known || a == w;
      if (!known) return false;
      (*flags)[w] = true;
    } else {
      rest.push_back(w);
    }
  }
  *words = rest;
  return true;
}

// Writes text into a fixed field of the C structure. Text longer than size - 1 bytes is cut, and
// because strncpy adds no terminator in that case, the zeroed last byte supplies it. size must be
// at least 1.
void FillText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::strncpy(field, text.c_str(), size - 1);
}

// kOk and kBad let the run go on; kTimeout and kClosed end it. kClosed also tells main that Close
// has already been called.
enum class Outcome { kOk, kBad, kTimeout, kClosed };

// What a command needs of this host before the room service takes it.
enum class Needs { kNothing, kConnection, kRoom, kAdmin };

Needs NeedsOf(const std::string& command) {
  static const std::map<std::string, Needs> kNeeds = {
      {"create", Needs::kConnection},   {"enter", Needs::kConnection},
      {"leave", Needs::kRoom},          {"speak", Needs::kRoom},
      {"silence", Needs::kRoom},        {"destroy", Needs::kAdmin},
      {"kick", Needs::kAdmin},          {"mute", Needs::kAdmin},
      {"unmute", Needs::kAdmin},        {"mute-all", Needs::kAdmin},
      {"unmute-all", Needs::kAdmin},    {"start-meeting", Needs::kAdmin},
      {"pause-meeting", Needs::kAdmin}, {"continue-meeting", Needs::kAdmin},
      {"end-meeting", Needs::kAdmin},   {"admin", Needs::kAdmin},
      {"settings", Needs::kAdmin},
  };
  auto it = kNeeds.find(command);
  // Commands not in the table, such as wait, sleep, stats and close, and unknown words need
  // nothing, so no explanation is printed for them.
  return it == kNeeds.end() ? Needs::kNothing : it->second;
}

// Says on standard error why `command` will be dropped or refused, when
// this host can tell; the command still goes to the library.
void ExplainRefusal(const std::string& command) {
  const Needs needs = NeedsOf(command);
  if (needs == Needs::kNothing) return;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Anything but 0 counts as not connected, including the initial -2 that remains when main's
    // wait for the first ConnCallback ran out.
    if (g_state.connection != 0) {
      why = "not connected to the room service (ConnCallback status=" +
            std::to_string(g_state.connection) +
            "); the library drops the request and reconnects: check "
            "--room-service and repeat the command once connected";
    } else if (needs != Needs::kConnection && !g_state.in_room) {
      why =
          "not in a room (no EnterRoomCallback result=0 yet, or the visit "
          "has ended); the room service ignores it";
    } else if (needs == Needs::kAdmin && g_state.admin != g_state.uid) {
      why = "\"" + g_state.uid + "\" is not the room's administrator (\"" +
            g_state.admin +
            "\" is); the room service refuses it "
            "(RequestRefusedCallback)";
    }
  }
  // Printed after the lock is released, so a slow standard error does not hold up the callbacks.
  if (!why.empty()) {
    std::fprintf(stderr, "parley-cli: %s: %s\n", command.c_str(), why.c_str());
  }
}

// Executes one command line on the main thread. The usual path is split, echo, check the
// arguments, explain a likely refusal and call the library; kOk means the command was issued, not
// that the service accepted it. Its outcome arrives later as a callback, which a script picks up
// with wait.
Outcome Run(const std::string& line) {
  std::vector<std::string> words;
  if (!SplitWords(line, &words)) {
    std::fprintf(stderr, "parley-cli: unbalanced quotes: %s\n", line.c_str());
    return Outcome::kBad;
  }
  // Blank and comment lines are not echoed. Only the first word is looked at, so "leave # now" is
  // not a comment but a leave with two surplus arguments, and is rejected.
  if (words.empty() || words[0][0] == '#') return Outcome::kOk;
  {
    // Echoed before the command runs, so the callbacks it causes are printed below it. A command
    // that turns out to be bad is echoed too.
    std::lock_guard<std::mutex> lock(g_mutex);
    Print("> " + line);
  }
  const std::string command = words[0];
  // From here on words[0] is the first argument, not the command.
  words.erase(words.begin());
  std::map<std::string, bool> flags;
  auto bad = [&] {
    std::fprintf(stderr, "parley-cli: bad command: %s (see --help)\n",
                 line.c_str());
    return Outcome::kBad;
  };
  // Removes the allowed flags, then demands exactly n words. For create alice "Weekly talk" k1
  // --muted it leaves three words and sets flags["--muted"]. The explanation comes last, so a
  // malformed command gets only the error message.
  auto args = [&](size_t n, const std::vector<std::string>& allowed) {
    if (!TakeFlags(&words, allowed, &flags) || words.size() != n) {
      return false;
    }
    ExplainRefusal(command);
    return true;
  };

  if (command == "create") {
    if (!args(3, {"--muted", "--allow-join"})) return bad();
    RoomSettings settings;
    // Zeroing the whole structure first leaves no stray bytes in parts that are not filled below.
    std::memset(&settings, 0, sizeof(settings));
    FillText(settings.room_theme, sizeof(settings.room_theme), words[1]);
    FillText(settings.room_key, sizeof(settings.room_key), words[2]);
    // Looking up a flag that was not given inserts false, so an absent flag reads as 0.
    settings.allow_join_in_meeting = flags["--allow-join"] ? 1 : 0;
    {
      // Stored before the library call, because callbacks on other threads may come at once and
      // compare against it. The lock ends before CreateRoom, so a callback made during that call
      // would not block on it.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_state.uid = words[0];
    }
    CreateRoom(words[0].c_str(), flags["--muted"] ? 1 : 0, &settings);
  } else if (command == "enter") {
    if (!args(3, {"--muted"})) return bad();
    std::string room = words[1];
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Replaced only when the whole word is $room. Before the first CreateRoomCallback the id is
      // still empty, so a script should wait for that callback between create and enter.
      if (room == "$room") room = g_last_room_id;
      g_state.uid = words[0];
    }
    EnterRoom(words[0].c_str(), room.c_str(), words[2].c_str(),
              flags["--muted"]);
  } else if (command == "settings") {
    if (!args(2, {"--allow-join"})) return bad();
    // Built from scratch, so the call carries theme, key and join flag together: leaving out
    // --allow-join sends 0 rather than keeping the present setting.
    RoomSettings settings;
    std::memset(&settings, 0, sizeof(settings));
    FillText(settings.room_theme, sizeof(settings.room_theme), words[0]);
    FillText(settings.room_key, sizeof(settings.room_key), words[1]);
    settings.allow_join_in_meeting = flags["--allow-join"] ? 1 : 0;
    ChangeRoomSettings(&settings);
  } else if (command == "kick" || command == "mute" || command == "unmute" ||
             command == "admin") {
    if (!args(1, {})) return bad();
    const char* uid = words[0].c_str();
    if (command == "kick") KickOne(uid);
    if (command == "mute") MuteOne(uid);
    if (command == "unmute") UnMuteOne(uid);
    if (command == "admin") ChangeAdmin(uid);
  } else if (command == "wait") {
    // The second test admits the optional seconds, as args accepts just one count. An unknown flag
    // also gets through here when it is the second word, but ParseSeconds then refuses it.
    if (!args(1, {}) && !(words.size() == 2 && flags.empty())) return bad();
    const std::string name = words[0];
    double seconds = 10;
    if (!IsCallbackName(name) ||
        (words.size() == 2 && !ParseSeconds(words[1], &seconds))) {
      return bad();
    }
    // wait_for releases the mutex while it sleeps, which is what allows Report to print and count
    // in the meantime. A callback already counted but not yet waited for ends the wait at once.
    std::unique_lock<std::mutex> lock(g_mutex);
    bool seen =
        g_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                           [&] { return g_seen[name] > g_waited[name]; });
    if (!seen) {
      // The mutex is held again after the wait, as Print requires.
      Print("timeout " + name);
      return Outcome::kTimeout;
    }
    // Uses up one occurrence under the same lock as the test; without this, the next wait for the
    // name would return on the same callback.
    ++g_waited[name];
  } else if (command == "stats") {
    // GetStats: once without an argument, else every MS (negative: stop).
    if (!args(0, {}) && !(words.size() == 1 && flags.empty())) return bad();
    int interval = 0;
    if (words.size() == 1) {
      char* end = nullptr;
      const long value = std::strtol(words[0].c_str(), &end, 10);
      // The range is checked while the value is still a long. strtol returns the largest or
      // smallest long on overflow, so such input falls outside -1 to 3600000 and never reaches the
      // narrowing to int. The test of end against the start catches text without digits, including
      // an empty word.
      if (end == words[0].c_str() || *end != '\0' || value < -1 ||
          value > 3600000) {
        return bad();
      }
      interval = static_cast<int>(value);
    }
    GetStats(interval);
  } else if (command == "sleep") {
    double seconds = 0;
    // The order matters: args guarantees that words[0] exists before it is parsed.
    if (!args(1, {}) || !ParseSeconds(words[0], &seconds)) return bad();
    // The mutex is not held here, so callbacks keep printing while the command line pauses.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  } else if (command == "close") {
    if (!args(0, {})) return bad();
    Close();
    return Outcome::kClosed;
  } else {
    // Commands without arguments.
    if (!args(0, {})) return bad();
    // An unknown command without arguments also gets this far and is rejected by the failed
    // lookup.
    static const std::map<std::string, void (*)()> kPlain = {
        {"leave", LeaveRoom},
        {"destroy", DestroyRoom},
        {"mute-all", MuteAll},
        {"unmute-all", UnMuteAll},
        {"start-meeting", StartMeeting},
        {"pause-meeting", PauseMeeting},
        {"continue-meeting", ContinueMeeting},
        {"end-meeting", EndMeeting},
        {"speak", Speak},
        {"silence", Silence},
    };
    auto it = kPlain.find(command);
    if (it == kPlain.end()) return bad();
    it->second();
  }
  return Outcome::kOk;
}

// Splits at the last colon, so [::1]:9000 gives host [::1] and port 9000. A missing host or port
// is refused and the outputs stay untouched. The port is not checked for being a number.
bool SplitHostPort(const std::string& text, std::string* host,
                   std::string* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  return true;
}

}  // namespace

// The environment variables examples/enter_room.c reads; the command line
// is read after them and overrides them.
static bool ApplyEnvironment() {
  struct Variable {
    const char* name;
    const char* option;  // for HOST:PORT, the prefix of _host and _port
    bool host_port;
  };
  static const Variable kVariables[] = {
      {"PARLEY_ROOM_SERVICE", "room_service", true},
      {"PARLEY_GATEWAY", "gateway", true},
      {"PARLEY_AUDIO_SOURCE", "audio_source", false},
      {"PARLEY_AUDIO_SINK", "audio_sink", false},
      {"PARLEY_ICE_ADDRESSES", "ice_addresses", false},
  };
  bool ok = true;
  for (const Variable& variable : kVariables) {
    const char* value = std::getenv(variable.name);
    // A variable set to nothing counts as not set, so the option keeps its default.
    if (value == nullptr || *value == '\0') continue;
    if (!variable.host_port) {
      SetOption(variable.option, value);
      continue;
    }
    std::string host, port;
    if (!SplitHostPort(value, &host, &port)) {
      std::fprintf(stderr, "parley-cli: %s needs HOST:PORT\n", variable.name);
      // Goes on to the next variable, so one run reports each malformed address; main then exits
      // with 1 before starting the session.
      ok = false;
      continue;
    }
    // One variable feeds two options: PARLEY_GATEWAY=host:1234 sets gateway_host to host and
    // gateway_port to 1234.
    SetOption((std::string(variable.option) + "_host").c_str(), host.c_str());
    SetOption((std::string(variable.option) + "_port").c_str(), port.c_str());
  }
  return ok;
}

int main(int argc, char** argv) {
  std::vector<std::string> commands;
  // A separate first pass, so that --help and --version work even when an environment variable is
  // malformed, and before any option is set. It does not tell options from their values: a --help
  // anywhere among the arguments prints the text.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("parley-cli " PARLEY_VERSION);
      return 0;
    }
  }
  if (!ApplyEnvironment()) return 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index past the value, so the loop does not read that word again as an
    // option or command. Returns false when the option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v, host, port;
    if (arg == "--room-service" || arg == "--gateway") {
      if (!value(&v) || !SplitHostPort(v, &host, &port)) {
        std::fprintf(stderr, "parley-cli: %s needs HOST:PORT\n", arg.c_str());
        return 1;
      }
      const char* prefix = arg == "--gateway" ? "gateway" : "room_service";
      SetOption((std::string(prefix) + "_host").c_str(), host.c_str());
      SetOption((std::string(prefix) + "_port").c_str(), port.c_str());
    } else if (arg == "--audio-source" || arg == "--audio-sink" ||
               arg == "--log-level") {
      if (!value(&v)) {
        std::fprintf(stderr, "parley-cli: %s needs a value\n", arg.c_str());
        return 1;
      }
      std::string name = arg.substr(2);
      // Derives the library's option name from the flag: --audio-source becomes audio_source.
      for (char& c : name) c = c == '-' ? '_' : c;
      SetOption(name.c_str(), v.c_str());
    } else if (arg == "--option") {
      size_t eq;
      // Cuts at the first equals sign, so the value may contain others: audio_source=audiotestsrc
      // freq=440 sets audio_source to "audiotestsrc freq=440". An empty name is refused, an empty
      // value is allowed.
      if (!value(&v) || (eq = v.find('=')) == std::string::npos || eq == 0) {
        std::fprintf(stderr, "parley-cli: --option needs NAME=VALUE\n");
        return 1;
      }
      SetOption(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str());
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      std::fprintf(stderr, "parley-cli: unknown option %s (see --help)\n",
                   arg.c_str());
      return 1;
    } else {
      // Only collected here, so options written after a command still take effect before Start. A
      // word with a single dash also lands here and is reported by Run as a bad command.
      commands.push_back(arg);
    }
  }

  RegisterCallbacks();
  Start(nullptr);
  // Commands go out on the room link, so they wait for its first
  // connection attempt (the report of a failure lets them go on; they then
  // try to reconnect).
  {
    // The result is ignored on purpose: after ten seconds without a report the commands run
    // anyway. g_waited is not raised, so a script's own "wait ConnCallback" can still pick up this
    // first report.
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait_for(lock, std::chrono::seconds(10),
                       [] { return g_seen["ConnCallback"] > 0; });
  }

  int status = 0;
  bool closed = false;
  auto run = [&](const std::string& line) {
    Outcome outcome = Run(line);
    if (outcome == Outcome::kClosed) closed = true;
    // A bad line is reported and skipped (a typo at the terminal must not
    // end the visit); a time-out or close ends the run.
    if (outcome == Outcome::kBad && status == 0) status = 1;
    // Replaces an earlier 1, so a run with both a bad line and a time-out exits with 2. A close
    // leaves the status as it was.
    if (outcome == Outcome::kTimeout) status = 2;
    // Tells the loops below whether to take the next line.
    return outcome == Outcome::kOk || outcome == Outcome::kBad;
  };
  // Standard input is read only when no command was given as an argument.
  if (!commands.empty()) {
    for (const std::string& line : commands) {
      if (!run(line)) break;
    }
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!run(line)) break;
    }
  }
  // Covers the end of the commands, the end of input and a time-out; after a close command Close
  // has been called already and is not repeated.
  if (!closed) Close();
  return status;
}
