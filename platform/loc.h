// Our substitute for the modem's location engine client library: the calls, request ids, record
// layouts and indication ids the GPS engine client (src/gps/gps_engine.h) relies on, carried to
// the simulator's location engine over the platform socket (platform/simlink.h, kServiceLoc).
//
// Indications (NMEA sentences, position reports, request responses) are delivered on the
// platform socket's indication thread, the way the platform library calls back on its own thread.
// Once locClientClose has returned, no callback of that client runs any more.
#pragma once

#include <cstddef>
#include <cstdint>

// --- client API ---------------------------------------------------------------------------------
using LocHandle = void*;
using LocEventMask = uint64_t;
using LocStatus = int32_t;

inline constexpr LocStatus kLocSuccess = 0;
inline constexpr LocStatus kLocFailGeneral = 1;
inline constexpr LocStatus kLocFailParameter = 2;
inline constexpr LocStatus kLocFailBusy = 3;
inline constexpr LocStatus kLocFailNoEngine = 4;
inline constexpr LocStatus kLocFailHandle = 5;

using LocEventIndFn = void (*)(LocHandle handle, uint32_t event_ind_id, const void* payload, void* cookie);
using LocRespIndFn = void (*)(LocHandle handle, uint32_t resp_ind_id, const void* payload, void* cookie);
using LocErrorFn = void (*)(LocHandle handle, int32_t error, void* cookie);

struct LocCallbacks {
  uint32_t size;  // as the platform library's callers fill it; not checked here
  LocEventIndFn event_ind;
  LocRespIndFn resp_ind;
  LocErrorFn error;  // may be null
};

// Request ids and their record sizes.
inline constexpr uint32_t kLocReqStart = 0x22;
inline constexpr uint32_t kLocReqStop = 0x23;
inline constexpr size_t kLocStartReqSize = 108;
inline constexpr size_t kLocStopReqSize = 1;
// Event indication ids.
inline constexpr uint32_t kLocIndPositionReport = 0x24;
inline constexpr uint32_t kLocIndNmea = 0x26;
// The NMEA indication's record: the sentence text, NUL-terminated, in this many bytes.
inline constexpr size_t kLocNmeaTextSize = 201;

// Opens a client; status kLocSuccess and *handle set, or a failure and *handle null.
LocStatus locClientOpen(LocEventMask mask, const LocCallbacks* callbacks, LocHandle* handle,
                        const void* cookie);
// True when the engine took the mask.
bool locClientRegisterEventMask(LocHandle handle, LocEventMask mask);
// Sends a request record (its size follows from the id: kLocReqStart, kLocReqStop).
// The engine's response comes as a response indication with the request's id.
LocStatus locClientSendReq(LocHandle handle, uint32_t req_id, const void* req);
// Closes *handle and sets it to null.
LocStatus locClientClose(LocHandle* handle);
// Completes a synchronous request waiting for this response; none wait in this substitute.
bool loc_sync_process_ind(LocHandle handle, uint32_t resp_ind_id, const void* payload);

// --- wire messages of kServiceLoc (shared with the simulator's engine) ------------------------
// Requests; every payload starts with the 32-bit client id the open answered (except open).
inline constexpr uint16_t kLocMsgOpen = 1;          // u64 event mask -> answer: u32 client id
inline constexpr uint16_t kLocMsgRegisterMask = 2;  // u32 client, u64 mask
inline constexpr uint16_t kLocMsgSendReq = 3;       // u32 client, u32 request id, record
inline constexpr uint16_t kLocMsgClose = 4;         // u32 client
// Indications carry the LOC indication id (event id, or the request id for its response) and the
// payload: u32 client id, then the record (NMEA: text; response: i32 status).
inline constexpr size_t kLocClientIdSize = 4;

// Test hook: forgets every client without talking to the engine.
void loc_reset_for_test();
