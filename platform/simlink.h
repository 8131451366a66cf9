// The platform socket: how the library's modem substitutes (QMI client, DSI netctrl, LOC client)
// reach the simulator, which plays the modem's services on a PC.
//
// One Unix stream socket, <root>/run/platform.sock, carries length-prefixed binary frames. Every
// frame is a 16-byte header and a payload of at most kMaxPayload bytes; all fields little-endian:
//
//   offset size field
//   0      2    magic 'S' 'L'
//   2      1    kind: 1 request, 2 answer, 3 indication
//   3      1    service id (kService*)
//   4      2    message id (requests and answers) or indication id
//   6      2    payload length, 0..kMaxPayload
//   8      4    transaction id: chosen by the client for a request, echoed in its answer, 0 in
//               an indication
//   12     4    result (signed): 0 in requests and indications; in an answer kResultOk or a
//               kResult* error of the framework, or the service's own (positive) error code
//   16     n    payload, the service's own layout
//
// A request gets exactly one answer with the same transaction id; indications arrive at any time.
// A frame with a wrong magic, an unknown kind or a length above kMaxPayload breaks the stream:
// the receiver closes the connection (there is no way to find the next frame boundary).
//
// This header is shared by both ends: the client below lives in the library, the server in
// simulator/platform_server.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace simlink {

// --- wire format --------------------------------------------------------------------------------
inline constexpr uint8_t kMagic0 = 'S';
inline constexpr uint8_t kMagic1 = 'L';
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;

// Unit path of the socket (mapped through the platform root).
inline constexpr const char kSocketUnitPath[] = "/run/platform.sock";

enum Kind : uint8_t { kKindRequest = 1, kKindAnswer = 2, kKindIndication = 3 };

// Service ids. Ids below kServiceCount can carry handlers and indication callbacks.
enum Service : uint8_t {
  kServiceSim = 0,  // the framework's own (kSimPing)
  kServiceDms = 1,  // QMI device management: identity, firmware, power mode
  kServiceNas = 2,  // QMI network access: registration, serving cell, signal
  kServiceUim = 3,  // QMI SIM card
  kServiceWds = 4,  // QMI wireless data
  kServiceDsi = 5,  // data-call control (DSI netctrl) and its events
  kServiceLoc = 6,  // location engine: NMEA and fix events
  kServiceCount = 16,
};

// kServiceSim messages.
inline constexpr uint16_t kSimPing = 1;  // answer: kResultOk and the request's payload echoed

// Answer results of the framework itself; services use 0 and their own positive codes.
inline constexpr int32_t kResultOk = 0;
inline constexpr int32_t kResultUnknownService = -1;  // no handler for the service id
inline constexpr int32_t kResultUnknownMessage = -2;  // the service does not know the message
inline constexpr int32_t kResultBadRequest = -3;      // payload too short or malformed

struct Header {
  uint8_t kind = 0;
  uint8_t service = 0;
  uint16_t message = 0;
  uint16_t length = 0;  // payload bytes
  uint32_t id = 0;
  int32_t result = 0;
};

void encode_header(const Header& h, uint8_t out[kHeaderSize]);
// False when the magic, the kind or the length is invalid.
bool decode_header(const uint8_t* in, Header* out);

// Byte-fed frame assembler with a fixed buffer: feed it whatever a read() gave, in any chunking.
struct Assembler {
  uint8_t buf[kMaxFrame];
  size_t fill;
  bool broken;
};
// Called for each complete frame; payload points into the assembler (valid during the call).
using FrameFn = void (*)(const Header& h, const uint8_t* payload, void* ctx);
void assembler_reset(Assembler* a);
// Feeds len bytes; complete frames go to fn in order. False once the stream is broken: the bytes
// after the bad header are not looked at and every later call returns false until a reset.
bool assembler_feed(Assembler* a, const uint8_t* data, size_t len, FrameFn fn, void* ctx);

// --- client (one connection per process, shared by all substitutes) -----------------------------
// Errors of request() and connect(); they never collide with an answer's result, which is
// returned through *result.
inline constexpr int kErrNotConnected = -10;
inline constexpr int kErrTimeout = -11;
inline constexpr int kErrTooLarge = -12;   // request payload above kMaxPayload
inline constexpr int kErrBusy = -13;       // kMaxPending requests already waiting
inline constexpr int kErrIo = -14;         // socket error, connection closed
inline constexpr int kErrTruncated = -15;  // answer longer than the caller's buffer (first bytes kept)

// Requests that may wait at the same time (one per calling thread).
inline constexpr size_t kMaxPending = 8;

// Connects to machine_path, or to the mapped kSocketUnitPath when null, and starts the
// indication thread. 0 when connected (also when it already was), kErrNotConnected otherwise.
int connect(const char* machine_path = nullptr);
// Closes the connection; waiting requests end with kErrIo. Returns after the indication thread
// has let go of the socket.
void disconnect();
bool connected();

// Sends a request and waits for its answer until timeout. 0 when answered: *result holds the
// answer's result, answer[0..*answer_len) its payload (answer may be null when cap is 0).
// A negative kErr* otherwise.
int request(uint8_t service, uint16_t message, const void* payload, size_t len, int32_t* result, void* answer,
            size_t answer_cap, size_t* answer_len, std::chrono::milliseconds timeout);

// Indication callback of a service, run on the indication thread; the payload is valid during the
// call only. The same thread reads the answers, so a callback must not call request() (it would
// wait for its timeout): hand the work to another thread. fn null removes the callback.
// 0, or -1 for a service id at or above kServiceCount.
using IndicationFn = void (*)(uint8_t service, uint16_t indication, const uint8_t* payload, size_t len,
                              void* ctx);
int on_indication(uint8_t service, IndicationFn fn, void* ctx);

}  // namespace simlink
