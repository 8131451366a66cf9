// The modem substitutes' connection to the modem's services: requests through the platform socket
// (platform/simlink.h) and indications delivered on a thread of the substitutes, as the modem
// platform's own libraries deliver them on theirs. A callback may therefore make requests of its
// own (the socket's reader thread could not: it reads the answers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace modem_link {

// Indication id that every service uses to announce that it went down.
inline constexpr uint16_t kIndServiceDown = 0xFFFF;
// Largest indication payload kept; longer ones are dropped (none of the modem's is near it).
inline constexpr size_t kMaxIndication = 512;
// Indications waiting for delivery; more are dropped with a log line.
inline constexpr size_t kQueueDepth = 32;

// Same contract as simlink::request: 0 when answered (*result is the answer's result), a negative
// simlink::kErr* otherwise.
using RequestFn = int (*)(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result,
                          void* answer, size_t answer_cap, size_t* answer_len,
                          std::chrono::milliseconds timeout);
int request(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result, void* answer,
            size_t answer_cap, size_t* answer_len, std::chrono::milliseconds timeout);
// True when the modem's services can be reached (connects on first use).
bool available();

// Indication handler of a service (one per service), run on the delivery thread.
using IndicationFn = void (*)(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len);
void subscribe(uint8_t service, IndicationFn fn);

// Tests: a transport in place of the socket (null restores it), and indications pushed as the
// modem would send them; drain waits until everything pushed so far has been delivered.
void set_transport_for_test(RequestFn fn);
void inject(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len);
void drain();

}  // namespace modem_link
