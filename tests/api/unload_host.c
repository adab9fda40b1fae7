/* A host in plain C for the unload test: starts a session on the room
 * service and gateway given as arguments, waits for the room link, then
 * waits for its standard input to close and returns from main with the
 * session still running, so the library is unloaded under it. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "api/parley.h"

/* Written on the library thread that connects, read by main. */
static atomic_int g_connected = -2;

static void OnConn(int status) { g_connected = status; }

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROOM_SERVICE_PORT GATEWAY_PORT\n", argv[0]);
    return 2;
  }
  SetOption("room_service_host", "127.0.0.1");
  SetOption("room_service_port", argv[1]);
  SetOption("gateway_host", "127.0.0.1");
  SetOption("gateway_port", argv[2]);
  SetConnCallback(OnConn);
  Start(NULL);
  for (int i = 0; i < 1000 && g_connected == -2; ++i) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (g_connected != 0) return 3;
  while (getchar() != EOF) {
  }
  return 0; /* no Close: the library's unload ends the session */
}
