// The control interface: a Unix stream socket <root>/run/sim.sock through which tests, the demo
// and `iot-sim ctl` drive scenarios and read the world's state.
//
// A request is one line of text, words separated by blanks: "<command> [arg...]\n", at most
// kCtlMaxRequest bytes. The reply is "ok <n>\n" or "err <n>\n" followed by exactly n bytes of
// body (the result, or the error message). Requests on one connection are answered in order.
// The commands are listed in simulator/README.md and by "help".
#pragma once

#include <cstddef>

namespace sim {

inline constexpr size_t kCtlMaxRequest = 16384;
inline constexpr size_t kCtlMaxReply = 131072;  // body bytes
inline constexpr size_t kCtlMaxArgs = 16;
inline constexpr size_t kCtlMaxClients = 8;
// Most bytes one port-read or file-read returns; read again from where it stopped for more.
inline constexpr size_t kCtlMaxRead = 32768;

inline constexpr const char kCtlSocketUnitPath[] = "/run/sim.sock";

// Listens on <root>/run/sim.sock. 0, or -1.
int control_start(const char* root);
void control_stop();

}  // namespace sim
