/* A small Parley host in plain C: enters (or creates) a room, prints what
 * happens, and leaves after a while.
 *
 *   enter_room UID ROOM_ID KEY [SECONDS]    enter an existing room
 *   enter_room UID create KEY [SECONDS]     create a room and enter it
 *
 * Settings come from the environment for convenience: PARLEY_ROOM_SERVICE
 * and PARLEY_GATEWAY as HOST:PORT, PARLEY_AUDIO_SOURCE and PARLEY_AUDIO_SINK
 * as GStreamer bin descriptions, PARLEY_ICE_ADDRESSES.
 */
/* nanosleep is POSIX, not C99. */
#define _POSIX_C_SOURCE 200809L

#include <parley.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile int entered = 0; /* 1 entered, -1 refused */
static volatile int visit_over = 0;
static volatile int connection = 1; /* 1 until the first report, then 0 or -1 */

static void OnConn(int status) {
  printf("connection %d\n", status);
  connection = status;
}
static void OnCreate(const char* room_id) { printf("created %s\n", room_id); }
static void OnEnter(const EnterRoomResult* r) {
  if (r->result != 0) {
    printf("entry refused: %d\n", r->result);
    entered = -1;
    return;
  }
  printf("entered: theme \"%s\", admin %s, %d participant(s), meeting %d\n",
         r->room_theme, r->room_admin, r->nums_of_participants,
         r->is_meeting);
  entered = 1;
}
static void OnEnterEvent(const char* uid) { printf("%s joined audio\n", uid); }
static void OnLeaveEvent(const char* uid) { printf("%s left\n", uid); }
static void OnKickEvent(const char* uid) { printf("%s was kicked\n", uid); }
static void OnMuted(const char* uid) { printf("%s muted by admin\n", uid); }
static void OnSpeaks(const char* uid) { printf("%s speaks\n", uid); }
static void OnSilent(const char* uid) { printf("%s fell silent\n", uid); }
static void OnMeetingStart(void) { printf("meeting started\n"); }
static void OnMeetingEnd(void) { printf("meeting ended\n"); }
static void OnLeft(void) {
  printf("left the room\n");
  visit_over = 1;
}
static void OnDestroyed(void) {
  printf("room destroyed\n");
  visit_over = 1;
}

static void SetHostPort(const char* env, const char* host_opt,
                        const char* port_opt) {
  const char* value = getenv(env);
  char host[256];
  const char* colon;
  if (value == NULL || (colon = strrchr(value, ':')) == NULL) return;
  if ((size_t)(colon - value) >= sizeof host) return;
  memcpy(host, value, (size_t)(colon - value));
  host[colon - value] = '\0';
  SetOption(host_opt, host);
  SetOption(port_opt, colon + 1);
}

static void SetFromEnv(const char* env, const char* option) {
  const char* value = getenv(env);
  if (value != NULL) SetOption(option, value);
}

static void SleepMs(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  long seconds = 10;
  long waited = 0;
  if (argc < 4) {
    fprintf(stderr, "usage: %s UID ROOM_ID|create KEY [SECONDS]\n", argv[0]);
    return 2;
  }
  if (argc > 4) seconds = atol(argv[4]);
  /* One line per event, also when the output is a pipe or a file. */
  setvbuf(stdout, NULL, _IOLBF, 0);

  SetHostPort("PARLEY_ROOM_SERVICE", "room_service_host", "room_service_port");
  SetHostPort("PARLEY_GATEWAY", "gateway_host", "gateway_port");
  SetFromEnv("PARLEY_AUDIO_SOURCE", "audio_source");
  SetFromEnv("PARLEY_AUDIO_SINK", "audio_sink");
  SetFromEnv("PARLEY_ICE_ADDRESSES", "ice_addresses");

  SetConnCallback(OnConn);
  SetCreateRoomCallback(OnCreate);
  SetEnterRoomCallback(OnEnter);
  SetEnterEventCallback(OnEnterEvent);
  SetLeaveEventCallback(OnLeaveEvent);
  SetKickEventCallback(OnKickEvent);
  SetMutedByAdminEventCallback(OnMuted);
  SetUnMutedByUserEventCallback(OnSpeaks);
  SetMutedByUserEventCallback(OnSilent);
  SetMeetingStartEventCallback(OnMeetingStart);
  SetMeetingEndEventCallback(OnMeetingEnd);
  SetLeaveRoomCallback(OnLeft);
  SetRoomDestroyedEventCallback(OnDestroyed);

  Start(NULL);
  /* Requests go out on the room link: wait until it reports its connection
   * (a failure is reported too; the library then keeps reconnecting). */
  while (connection == 1 && waited < 10000) {
    SleepMs(50);
    waited += 50;
  }
  waited = 0;

  if (strcmp(argv[2], "create") == 0) {
    RoomSettings settings;
    memset(&settings, 0, sizeof settings);
    snprintf(settings.room_theme, sizeof settings.room_theme, "%s's room",
             argv[1]);
    snprintf(settings.room_key, sizeof settings.room_key, "%s", argv[3]);
    settings.allow_join_in_meeting = 1;
    CreateRoom(argv[1], 0, &settings);
  } else {
    EnterRoom(argv[1], argv[2], argv[3], false);
  }

  while (entered == 0 && waited < 10000) {
    SleepMs(50);
    waited += 50;
  }
  if (entered != 1) {
    fprintf(stderr, "could not enter the room\n");
    Close();
    return 1;
  }
  Speak();
  SleepMs(seconds * 1000);
  LeaveRoom();
  for (waited = 0; !visit_over && waited < 5000; waited += 50) SleepMs(50);
  Close();
  return 0;
}
