// Loopback ports for the tests' peers (mosquitto, chronyd), safe with many tests at once.
#pragma once

#include <sys/types.h>

namespace iottest {

// A 127.0.0.1 port free for this socket type (SOCK_STREAM, SOCK_DGRAM) right now. It is chosen
// at random below the kernel's ephemeral range, so no connect() or bind to port 0 anywhere takes
// it before the peer binds it; two tests choosing the same one are caught by listens_on.
int pick_loopback_port(int sock_type);

// True when process pid itself holds a TCP socket listening on 127.0.0.1:port (or any
// address): a listener there that belongs to someone else does not count.
bool listens_on(pid_t pid, int port);

}  // namespace iottest
