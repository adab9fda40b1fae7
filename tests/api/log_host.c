/* A host in plain C for the log test: sets a log callback that writes
 * every line to a file, enters a room it creates with the audio source
 * given, so that the media engine complains, closes and returns. Anything
 * it finds on its own standard output or error was written by the library
 * past the callback. Exit 0 when the room was entered and, with EXPECT
 * "gst", a line of GStreamer's (not from one of the library's .cc files)
 * mentioning MARK reached the callback. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "api/parley.h"

/* All guarded by g_mutex: written by library threads, read by main. */
static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static FILE* g_log_file;
static const char* g_mark;
static int g_gst_line_seen;
static int g_enter_result = 1; /* 1: no answer yet */
static int g_connected = -2;   /* -2: no connection attempt yet */

static int EndsWith(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  return n >= m && strcmp(text + n - m, tail) == 0;
}

static void OnLog(int severity, const char* file, int line,
                  const char* message) {
  pthread_mutex_lock(&g_mutex);
  fprintf(g_log_file, "%d %s:%d %s\n", severity, file, line, message);
  fflush(g_log_file);
  if (!EndsWith(file, ".cc") && strstr(message, g_mark) != NULL) {
    g_gst_line_seen = 1;
  }
  pthread_mutex_unlock(&g_mutex);
}

static void OnEnter(const EnterRoomResult* result) {
  pthread_mutex_lock(&g_mutex);
  g_enter_result = result->result;
  pthread_mutex_unlock(&g_mutex);
}

static void OnConn(int status) {
  pthread_mutex_lock(&g_mutex);
  g_connected = status;
  pthread_mutex_unlock(&g_mutex);
}

static void Pause(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static int Read(int* value) {
  pthread_mutex_lock(&g_mutex);
  int v = *value;
  pthread_mutex_unlock(&g_mutex);
  return v;
}

int main(int argc, char** argv) {
  if (argc != 8) {
    fprintf(stderr,
            "usage: %s ROOM_PORT GATEWAY_PORT LOG_FILE LOG_LEVEL SOURCE MARK "
            "EXPECT\n",
            argv[0]);
    return 2;
  }
  g_log_file = fopen(argv[3], "w");
  if (g_log_file == NULL) return 2;
  g_mark = argv[6];
  const int expect_gst = strcmp(argv[7], "gst") == 0;
  SetLogCallback(OnLog);
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", argv[1]);
  SetOption("gateway_host", "127.0.0.1");
  SetOption("gateway_port", argv[2]);
  SetOption("log_level", argv[4]);
  SetOption("audio_source", argv[5]);
  SetOption("audio_sink", "fakesink");
  SetOption("ice_addresses", "127.0.0.2");
  SetEnterRoomCallback(OnEnter);
  SetConnCallback(OnConn);
  Start(NULL);
  /* A request made before the room link is up is lost. */
  for (int i = 0; i < 1000 && Read(&g_connected) != 0; ++i) Pause(10);

  RoomSettings settings;
  memset(&settings, 0, sizeof(settings));
  strcpy(settings.room_theme, "log test");
  strcpy(settings.room_key, "1234");
  /* The room is refused with -6 until the gateway session is up. */
  for (int attempt = 0; attempt < 100; ++attempt) {
    pthread_mutex_lock(&g_mutex);
    g_enter_result = 1;
    pthread_mutex_unlock(&g_mutex);
    CreateRoom("alice", 0, &settings);
    for (int i = 0; i < 500 && Read(&g_enter_result) == 1; ++i) Pause(10);
    if (Read(&g_enter_result) != -6) break;
    Pause(100);
  }
  int status = Read(&g_enter_result) == 0 ? 0 : 3;
  if (status == 0 && expect_gst) {
    for (int i = 0; i < 1500 && !Read(&g_gst_line_seen); ++i) Pause(10);
    if (!Read(&g_gst_line_seen)) status = 4;
  }
  Close();
  /* Returning unloads the library, which waits for the session's end:
   * whatever it writes on the way out is in the files too. */
  return status;
}
