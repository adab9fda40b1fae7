// Platform layer: the small set of operating-system facilities the library
// leans on (thread message queues, timer queues, blocking TCP sockets,
// logging, reference counting, settings, random ids), written for POSIX.
// Every facility here is safe to use from any thread unless its header says
// otherwise.
#ifndef PARLEY_PLATFORM_PLATFORM_H_
#define PARLEY_PLATFORM_PLATFORM_H_

#include "platform/log.h"
#include "platform/message_queue.h"
#include "platform/ref_counted.h"
#include "platform/tcp_socket.h"
#include "platform/timer_queue.h"

#endif  // PARLEY_PLATFORM_PLATFORM_H_
