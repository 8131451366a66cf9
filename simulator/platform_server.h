// Server side of the platform socket (wire format in platform/simlink.h): the simulator's modem,
// data-call and location models register one handler per service id and answer the library's
// substitutes through it. Runs on the event loop (simulator/loop.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/simlink.h"

namespace sim {

// Connections served at the same time (the unit opens one; tests may open more).
inline constexpr size_t kMaxPlatformClients = 8;
// Bytes queued towards one client before it counts as stuck and is dropped.
inline constexpr size_t kPlatformTxBuffer = 4 * simlink::kMaxFrame;

// Identifies a request for a deferred answer; stays valid until answered or the client leaves.
struct PlatformRequest {
  uint16_t conn = 0;        // connection slot
  uint32_t generation = 0;  // of that slot, so an answer never reaches a later client
  uint32_t id = 0;          // transaction id
  uint8_t service = 0;
  uint16_t message = 0;
};

// Result a handler returns to answer later with platform_answer().
inline constexpr int32_t kAnswerLater = INT32_MIN;

// A service handler: answers with up to simlink::kMaxPayload bytes written to answer and their
// count in *answer_len (0 on entry), and returns the answer's result (simlink::kResultOk, a
// framework kResult*, or the service's own code), or kAnswerLater.
using ServiceFn = int32_t (*)(const PlatformRequest& req, const uint8_t* payload, size_t len, uint8_t* answer,
                              size_t* answer_len, void* ctx);

// One handler per service id below simlink::kServiceCount; a later registration replaces the
// earlier one, fn null removes it. kServiceSim is served by the framework (ping). 0, or -1.
int platform_register(uint8_t service, ServiceFn fn, void* ctx);

// Listens on machine_path (an old socket file there is replaced). 0, or -1.
int platform_start(const char* machine_path);
// Closes every connection and the socket, removes the socket file, forgets the handlers.
void platform_stop();

// Deferred answer. 0, or -1 when the client has gone or cannot take more.
int platform_answer(const PlatformRequest& req, int32_t result, const void* payload, size_t len);
// Indication to every connected client; the number of clients it was queued for.
int platform_indicate(uint8_t service, uint16_t indication, const void* payload, size_t len);

int platform_client_count();
// Requests served since platform_start (for the control interface).
uint64_t platform_request_count();

}  // namespace sim
