// The location engine client substitute over the platform socket.
#include "platform/loc.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "base/le.h"
#include "platform/simlink.h"

namespace {

constexpr auto kLocTimeout = std::chrono::milliseconds(2000);
constexpr int kMaxClients = 2;
constexpr size_t kStatusSize = 4;

struct Client {
  bool open = false;
  uint32_t id = 0;  // the engine's client id
  LocCallbacks cb{};
  void* cookie = nullptr;
};

// Held while a callback runs, so that a close never returns under a running callback.
std::mutex g_mu;
Client g_clients[kMaxClients];
// Indication records handed to the callbacks: fixed, owned by the indication thread.
uint8_t g_record[simlink::kMaxPayload + 1];

Client* client_of(LocHandle h) {
  for (Client& c : g_clients) {
    if (&c == h && c.open) return &c;
  }
  return nullptr;
}

// Sends a request; the engine's answer result (0 ok) or a failure status.
LocStatus exchange(uint16_t msg, const uint8_t* payload, size_t len, uint8_t* answer = nullptr,
                   size_t cap = 0, size_t* got = nullptr) {
  int32_t result = 0;
  size_t n = 0;
  const int rc =
      simlink::request(simlink::kServiceLoc, msg, payload, len, &result, answer, cap, &n, kLocTimeout);
  if (got != nullptr) *got = n;
  if (rc != 0) return kLocFailNoEngine;
  return result == 0 ? kLocSuccess : kLocFailGeneral;
}

// The platform socket's indication thread: one indication for one client.
void on_loc_indication(uint8_t /*service*/, uint16_t ind, const uint8_t* payload, size_t len, void* /*ctx*/) {
  if (len < kLocClientIdSize) return;
  const uint32_t id = get_le32(payload);
  const size_t body = len - kLocClientIdSize;
  std::lock_guard<std::mutex> lk(g_mu);
  for (Client& c : g_clients) {
    if (!c.open || c.id != id) continue;
    // The callee may read a whole record of the size it expects: hand it a zero-padded copy.
    std::memset(g_record, 0, sizeof g_record);
    std::memcpy(g_record, payload + kLocClientIdSize, body);
    const bool is_event = ind == kLocIndNmea || ind == kLocIndPositionReport;
    if (is_event) {
      if (c.cb.event_ind != nullptr) c.cb.event_ind(&c, ind, body > 0 ? g_record : nullptr, c.cookie);
    } else if (c.cb.resp_ind != nullptr) {
      c.cb.resp_ind(&c, ind, body >= kStatusSize ? g_record : nullptr, c.cookie);
    }
  }
}

}  // namespace

LocStatus locClientOpen(LocEventMask mask, const LocCallbacks* callbacks, LocHandle* handle,
                        const void* cookie) {
  if (handle == nullptr) return kLocFailParameter;
  *handle = nullptr;
  if (callbacks == nullptr || callbacks->event_ind == nullptr) return kLocFailParameter;
  if (simlink::connect() != 0) return kLocFailNoEngine;
  simlink::on_indication(simlink::kServiceLoc, on_loc_indication, nullptr);
  Client* slot = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (Client& c : g_clients) {
      if (!c.open) {
        slot = &c;
        break;
      }
    }
  }
  if (slot == nullptr) return kLocFailBusy;
  uint8_t req[8];
  put_le64(req, mask);
  uint8_t ans[4];
  size_t got = 0;
  const LocStatus st = exchange(kLocMsgOpen, req, sizeof req, ans, sizeof ans, &got);
  if (st != kLocSuccess) return st;
  if (got < sizeof ans) return kLocFailGeneral;
  std::lock_guard<std::mutex> lk(g_mu);
  slot->id = get_le32(ans);
  slot->cb = *callbacks;
  slot->cookie = const_cast<void*>(cookie);
  slot->open = true;
  *handle = slot;
  return kLocSuccess;
}

bool locClientRegisterEventMask(LocHandle handle, LocEventMask mask) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    const Client* c = client_of(handle);
    if (c == nullptr) return false;
    id = c->id;
  }
  uint8_t req[12];
  put_le32(req, id);
  put_le64(req + 4, mask);
  return exchange(kLocMsgRegisterMask, req, sizeof req) == kLocSuccess;
}

LocStatus locClientSendReq(LocHandle handle, uint32_t req_id, const void* record) {
  size_t size = 0;
  switch (req_id) {
    case kLocReqStart:
      size = kLocStartReqSize;
      break;
    case kLocReqStop:
      size = kLocStopReqSize;
      break;
    default:
      return kLocFailParameter;
  }
  if (record == nullptr) return kLocFailParameter;
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    const Client* c = client_of(handle);
    if (c == nullptr) return kLocFailHandle;
    id = c->id;
  }
  uint8_t req[8 + kLocStartReqSize];
  put_le32(req, id);
  put_le32(req + 4, req_id);
  std::memcpy(req + 8, record, size);
  return exchange(kLocMsgSendReq, req, 8 + size);
}

LocStatus locClientClose(LocHandle* handle) {
  if (handle == nullptr) return kLocFailParameter;
  uint32_t id = 0;
  {
    // Once the client is marked closed here no callback of it starts any more; a running one
    // holds g_mu, so this waits for it.
    std::lock_guard<std::mutex> lk(g_mu);
    Client* c = client_of(*handle);
    if (c == nullptr) return kLocFailHandle;
    id = c->id;
    *c = Client{};
  }
  *handle = nullptr;
  uint8_t req[4];
  put_le32(req, id);
  return exchange(kLocMsgClose, req, sizeof req);
}

bool loc_sync_process_ind(LocHandle /*handle*/, uint32_t /*resp_ind_id*/, const void* /*payload*/) {
  return true;
}

void loc_reset_for_test() {
  std::lock_guard<std::mutex> lk(g_mu);
  for (Client& c : g_clients) c = Client{};
}
