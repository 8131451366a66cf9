// Client of iot-sim's control interface (simulator/control.h), for tests, the demo and
// `iot-sim ctl`. Each call opens a connection, sends one request line and reads the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace simctl {

inline constexpr int kOk = 0;
inline constexpr int kErrReply = 1;      // iot-sim answered "err": the body says why
inline constexpr int kUnreachable = -1;  // no iot-sim on that root, or a broken reply

// A reply body of exactly "again REQUEST\n" means: the answer is not there yet (a model waits
// on the unit without holding up iot-sim's loop); ask REQUEST after kAgainPause.
inline const std::string kAgain = "again ";
inline constexpr std::chrono::milliseconds kAgainPause{20};

// Sends `request` (one line, no line end) to <root>/run/sim.sock and follows "again" replies
// until the timeout. kOk with the body, kErrReply with the error text, or kUnreachable.
int call(const std::string& root, const std::string& request, std::string* body,
         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// "key=value" lines (the status reply) as a map.
std::map<std::string, std::string> parse_kv(const std::string& body);

// The status reply as a map; empty when iot-sim cannot be reached.
std::map<std::string, std::string> status(const std::string& root);

// Bytes the unit wrote on a port from stream offset `from` on; *next (when given) is the offset
// after the last byte returned. Empty when none or on failure.
std::string port_read(const std::string& root, const std::string& port, uint64_t from,
                      uint64_t* next = nullptr);

std::string to_hex(const std::string& bytes);

}  // namespace simctl
