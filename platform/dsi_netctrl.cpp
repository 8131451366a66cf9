// The DSI netctrl substitute: handles in a fixed pool, each standing for one call on the modem.
#include "platform/dsi_netctrl.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/le.h"
#include "platform/modem_link.h"
#include "platform/simlink.h"

namespace {

// The address of a pool entry is the dsi_hndl_t the caller holds, while remote is the modem's own
// id for the same call. Entries therefore must not move while in use.
struct Handle {
  bool in_use;
  uint32_t remote;
  dsi_net_ev_cb cb;
  void* user;
};

// Guards the pool only; it is held neither across a modem request nor while a user callback runs.
std::mutex g_lock;
Handle g_handles[kDsiMaxHandles];
std::atomic<bool> g_ready{false};

constexpr auto kTimeout = std::chrono::milliseconds(6000);

// Turns a caller's handle into the modem's id. The pointer is compared with the pool's bounds
// before in_use is read, so a null or foreign pointer is refused without being dereferenced.
bool remote_of(dsi_hndl_t h, uint32_t* remote) {
  std::lock_guard<std::mutex> l(g_lock);
  auto* p = static_cast<Handle*>(h);
  if (p == nullptr || p < g_handles || p >= g_handles + kDsiMaxHandles || !p->in_use) return false;
  *remote = p->remote;
  return true;
}

// A request whose answer must be a success; answer bytes in ans.
int call(uint16_t message, const uint8_t* req, size_t len, uint8_t* ans, size_t cap, size_t* got) {
  int32_t result = 0;
  size_t n = 0;
  int r = modem_link::request(simlink::kServiceDsi, message, req, len, &result, ans, cap, &n, kTimeout);
  // Set on failure too, so callers look at the return value before they trust the count.
  if (got != nullptr) *got = n;
  // Two things must hold: the exchange itself worked (r) and the modem accepted the request
  // (result).
  return r == 0 && result == 0 ? DSI_SUCCESS : DSI_ERROR;
}

int simple(dsi_hndl_t hndl, uint16_t message) {
  uint32_t remote = 0;
  if (!remote_of(hndl, &remote)) return DSI_ERROR;
  uint8_t req[4];
  put_le32(req, remote);
  return call(message, req, sizeof req, nullptr, 0, nullptr);
}

// "u32 handle, i32 event, u8 qos, u32 flow, i32 status"
void on_event(uint8_t, uint16_t indication, const uint8_t* p, size_t len) {
  if (indication != dsi_wire::kEvent) return;
  LeReader r(p, len);
  uint32_t remote = 0;
  int32_t event = 0;
  uint8_t qos = 0;
  uint32_t flow = 0;
  int32_t status = 0;
  if (!(r.u32(&remote) && r.i32(&event) && r.u8(&qos) && r.u32(&flow) && r.i32(&status))) return;
  Handle found{};
  Handle* self = nullptr;
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (Handle& h : g_handles) {
      if (h.in_use && h.remote == remote) {
        found = h;
        self = &h;
        break;
      }
    }
  }
  if (self == nullptr || found.cb == nullptr) return;
  dsi_evt_payload_t payload{};
  payload.qos_info.flow_id = flow;
  payload.qos_info.status_evt = static_cast<dsi_qos_status_t>(status);
  found.cb(self, found.user, static_cast<dsi_net_evt_t>(event), qos != 0 ? &payload : nullptr);
}

void fill_addr(dsi_addr_t* a, const uint8_t* w) {
  std::memset(a, 0, sizeof *a);
  a->valid_addr = static_cast<char>(w[0] != 0);
  uint16_t family = get_le16(w + 1);
  a->addr.ss_family = family;
  auto* raw = reinterpret_cast<uint8_t*>(&a->addr);
  std::memcpy(raw + kDsiAddrOffset, w + 3, family == AF_INET ? 4 : 16);
}

}  // namespace

int dsi_init(int) {
  if (!modem_link::available()) return DSI_ERROR;
  // Subscribed before g_ready is set, so no handle can be given out before its events have a
  // receiver.
  modem_link::subscribe(simlink::kServiceDsi, on_event);
  g_ready = true;
  return DSI_SUCCESS;
}

dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void* user_data) {
  if (!g_ready) return nullptr;
  uint8_t ans[4];
  size_t got = 0;
  if (call(dsi_wire::kGetHandle, nullptr, 0, ans, sizeof ans, &got) != DSI_SUCCESS || got < 4) return nullptr;
  std::lock_guard<std::mutex> l(g_lock);
  for (Handle& h : g_handles) {
    if (!h.in_use) {
      h = Handle{true, get_le32(ans), user_cb_fn, user_data};
      return &h;
    }
  }
  return nullptr;
}

int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_info_enum_t identifier, dsi_call_param_value_t* info) {
  uint32_t remote = 0;
  if (info == nullptr || !remote_of(hndl, &remote)) return DSI_ERROR;
  constexpr size_t kMaxText = 255;
  uint8_t req[4 + 4 + 4 + 2 + kMaxText];
  size_t text = info->buf_val != nullptr ? ::strnlen(info->buf_val, kMaxText) : 0;
  put_le32(req, remote);
  put_le32(req + 4, static_cast<uint32_t>(identifier));
  put_le32(req + 8, static_cast<uint32_t>(info->num_val));
  put_le16(req + 12, static_cast<uint16_t>(text));
  if (text > 0) std::memcpy(req + 14, info->buf_val, text);
  return call(dsi_wire::kSetParam, req, 14 + text, nullptr, 0, nullptr);
}

int dsi_start_data_call(dsi_hndl_t hndl) { return simple(hndl, dsi_wire::kStartCall); }
int dsi_stop_data_call(dsi_hndl_t hndl) { return simple(hndl, dsi_wire::kStopCall); }

int dsi_get_device_name(dsi_hndl_t hndl, char* buf, int len) {
  uint32_t remote = 0;
  if (buf == nullptr || len <= 0 || !remote_of(hndl, &remote)) return DSI_ERROR;
  uint8_t req[4];
  put_le32(req, remote);
  uint8_t ans[2 + dsi_wire::kMaxDeviceName];
  size_t got = 0;
  if (call(dsi_wire::kDeviceName, req, sizeof req, ans, sizeof ans, &got) != DSI_SUCCESS) return DSI_ERROR;
  // "u16 length, the name's bytes"
  LeReader r(ans, got);
  uint16_t n = 0;
  if (!r.u16(&n) || n > r.remaining()) return DSI_ERROR;
  size_t keep = n < static_cast<size_t>(len) - 1 ? n : static_cast<size_t>(len) - 1;
  r.bytes(reinterpret_cast<uint8_t*>(buf), keep);
  buf[keep] = '\0';
  return DSI_SUCCESS;
}

int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info_ptr, int len) {
  uint32_t remote = 0;
  if (info_ptr == nullptr || len <= 0 || !remote_of(hndl, &remote)) return DSI_ERROR;
  constexpr int kMaxRecords = 2;
  int want = len < kMaxRecords ? len : kMaxRecords;
  uint8_t req[8];
  put_le32(req, remote);
  put_le32(req + 4, static_cast<uint32_t>(want));
  uint8_t ans[4 + kMaxRecords * dsi_wire::kRecordWire];
  size_t got = 0;
  if (call(dsi_wire::kIpAddr, req, sizeof req, ans, sizeof ans, &got) != DSI_SUCCESS || got < 4)
    return DSI_ERROR;
  uint32_t n = get_le32(ans);
  if (n > static_cast<uint32_t>(want) || got < 4 + n * dsi_wire::kRecordWire) return DSI_ERROR;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = ans + 4 + i * dsi_wire::kRecordWire;
    dsi_addr_info_t& out = info_ptr[i];
    std::memset(&out, 0, sizeof out);
    fill_addr(&out.iface_addr_s, r);
    fill_addr(&out.gtwy_addr_s, r + dsi_wire::kAddrWire);
    fill_addr(&out.dnsp_addr_s, r + 2 * dsi_wire::kAddrWire);
    fill_addr(&out.dnss_addr_s, r + 3 * dsi_wire::kAddrWire);
  }
  return DSI_SUCCESS;
}

// The subscription made by dsi_init stays, but with an empty pool on_event matches no handle and
// drops what arrives.
void dsi_reset_for_test() {
  std::lock_guard<std::mutex> l(g_lock);
  for (Handle& h : g_handles) h = Handle{};
  g_ready = false;
}
