// Sockets of this process, found by their peer. The MQTT library keeps its socket to itself;
// the session finds it here to set socket options the library never sets.
#pragma once

#include <sys/socket.h>

namespace platform {

// Stores in fds (at most max) the descriptors of this process's sockets whose peer is the given
// address and port (IPv4 or IPv6). Returns how many were found.
int sockets_to_peer(const sockaddr* peer, socklen_t peer_len, int* fds, int max);

}  // namespace platform
