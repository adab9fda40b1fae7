/* Prints the layout of the records of parley.h as the C compiler sees it,
 * one line per field: "Record field offset size", then "Record - 0 size"
 * for the whole record. The Python package's ctypes twins are checked
 * against this output. */
#include <stddef.h>
#include <stdio.h>

#include "api/parley.h"

#define FIELD(Record, field)                                          \
  printf("%s %s %zu %zu\n", #Record, #field, offsetof(Record, field), \
         sizeof(((Record*)0)->field))
#define WHOLE(Record) printf("%s - 0 %zu\n", #Record, sizeof(Record))

int main(void) {
  FIELD(RoomSettings, room_theme);
  FIELD(RoomSettings, room_key);
  FIELD(RoomSettings, allow_join_in_meeting);
  WHOLE(RoomSettings);
  FIELD(EnterRoomResult, result);
  FIELD(EnterRoomResult, room_theme);
  FIELD(EnterRoomResult, is_meeting);
  FIELD(EnterRoomResult, allow_join_in_meeting);
  FIELD(EnterRoomResult, nums_of_participants);
  FIELD(EnterRoomResult, room_admin);
  FIELD(EnterRoomResult, participants);
  WHOLE(EnterRoomResult);
  return 0;
}
