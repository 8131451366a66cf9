// The location engine client: session start/stop and the sentence store.
#include "gps/gps_engine.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "gps/nmea.h"
#include "log/log.h"
#include "platform/loc.h"

std::mutex gps_nmea_mut;

namespace {

// Engine client record; g_priv points at it while a session runs. One record for the life of
// the process (zero-filled at every start) instead of an allocation per start.
struct qx410_loc_priv_t {
  uint32_t reserved;
  LocHandle client;
  gps_nmea_set_t nmea;
};

constexpr LocEventMask kAllEvents = ~LocEventMask{0};
constexpr uint8_t kSessionId = 1;
constexpr uint32_t kCallbacksSize = 16;

// Response ids that carry no status word worth a complaint.
constexpr uint32_t kQuietResponses[] = {0x4A, 0x4C, 0x4D, 0x4E, 0x4F, 0x56, 0x57,
                                        0x58, 0x59, 0x5A, 0x5B, 0x68, 0x6F};

qx410_loc_priv_t g_record;
// Under gps_nmea_mut. Start and stop are serialised by gps_module_ctl.
qx410_loc_priv_t* g_priv = nullptr;
std::atomic<uint8_t> gps_start_flag{0};

const LocCallbacks qx410_loc_api_callbacks = {kCallbacksSize, qx410_loc_api_event_ind_callback,
                                              qx410_loc_api_resp_ind_callback, nullptr};

// Periodic fixes, intermediate reports on, minimum interval present (0), altitude assumption on.
void build_start_request(uint8_t (&r)[kLocStartReqSize]) {
  std::memset(r, 0, sizeof r);
  r[0] = kSessionId;
  r[1] = 1;
  put_le32(r + 4, 1);
  r[16] = 1;
  put_le32(r + 20, 1);
  r[24] = 1;
  r[101] = 1;
  put_le32(r + 104, 1);
}

// Closes the client of a start that failed half-way and forgets the record.
void abandon_start() {
  LocHandle h = nullptr;
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    if (g_priv != nullptr) h = g_priv->client;
    g_priv = nullptr;
  }
  if (h != nullptr) locClientClose(&h);
}

}  // namespace

int qx410_loc_start_navigation() {
  if (gps_start_flag.load() == 1) {
    kesto_log(0, "%d/%s gps has been started.\n", __LINE__, __func__);
    return -1;
  }
  LocHandle h = nullptr;
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    std::memset(&g_record, 0, sizeof g_record);
    g_priv = &g_record;
  }
  if (locClientOpen(kAllEvents, &qx410_loc_api_callbacks, &h, nullptr) != kLocSuccess) {
    kesto_log(0, "%d/%s Could not initialize Loc Api Client.\n", __LINE__, __func__);
    kesto_log(0, "%d/%s qx410_gps_open failed.\n", __LINE__, __func__);
    abandon_start();
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    g_priv->client = h;
  }
  if (!locClientRegisterEventMask(h, kAllEvents)) {
    kesto_log(0, "%d/%s locClientRegisterEventMask failed.\n", __LINE__, __func__);
  }
  uint8_t req[kLocStartReqSize];
  build_start_request(req);
  if (locClientSendReq(h, kLocReqStart, req) != kLocSuccess) {
    kesto_log(0, "%d/%s locClientSendReq error.\n", __LINE__, __func__);
    abandon_start();
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    gps_start_flag.store(1);
  }
  kesto_log(2, "%d/%s success.\n", __LINE__, __func__);
  return 0;
}

int qx410_loc_stop_navigation() {
  if (gps_start_flag.load() == 0) {
    kesto_log(0, "%d/%s gps not start.\n", __LINE__, __func__);
    return -1;
  }
  LocHandle h = nullptr;
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    if (g_priv != nullptr) h = g_priv->client;
  }
  const uint8_t stop[kLocStopReqSize] = {kSessionId};
  if (locClientSendReq(h, kLocReqStop, stop) != kLocSuccess) {
    kesto_log(0, "%d/%s locClientSendReq error.\n", __LINE__, __func__);
  }
  // Closed outside the store's mutex: the engine's callback thread takes that mutex while the
  // client layer holds its own, and close waits for a running callback.
  if (locClientClose(&h) != kLocSuccess) {
    kesto_log(0, "%d/%s locClientClose error.\n", __LINE__, __func__);
  }
  {
    std::lock_guard<std::mutex> lk(gps_nmea_mut);
    g_priv = nullptr;
    gps_start_flag.store(0);
  }
  kesto_log(2, "%d/%s success.\n", __LINE__, __func__);
  return 0;
}

int qx410_loc_get_nmea_info(gps_nmea_set_t* out) {
  if (out == nullptr || gps_start_flag.load() == 0) return -1;
  std::memset(out, 0, sizeof *out);
  std::lock_guard<std::mutex> lk(gps_nmea_mut);
  if (gps_start_flag.load() == 0 || g_priv == nullptr) return 0;
  std::memcpy(out, &g_priv->nmea, sizeof *out);
  return 0;
}

int qx410_loc_started() { return gps_start_flag.load(); }

void qx410_loc_api_event_ind_callback(void* /*client*/, uint32_t id, const void* payload, void* /*cookie*/) {
  std::lock_guard<std::mutex> lk(gps_nmea_mut);
  if (id == kLocIndPositionReport) {
    if (payload == nullptr) {
      kesto_log(0, "%d/%s PositionReportEvent is NULL when it shouldn't be.\n", __LINE__, __func__);
    }
    return;
  }
  if (id != kLocIndNmea || payload == nullptr || g_priv == nullptr) return;
  const char* text = static_cast<const char*>(payload);
  // The record holds kLocNmeaTextSize bytes; never search beyond them.
  char sentence[kNmeaSlotSize];
  std::memcpy(sentence, text, kNmeaSlotSize);
  sentence[kNmeaTextMax] = '\0';
  for (int k = 0; k < kNmeaSlots; ++k) {
    if (std::strstr(sentence, kNmeaIds[k]) == nullptr) continue;
    std::memcpy(g_priv->nmea.slot[k], sentence, kNmeaSlotSize);
    if (k == kSlotGsv) qx410_get_all_gpgsv_data(g_priv->nmea.slot[k]);
    return;
  }
}

void qx410_loc_api_resp_ind_callback(void* client, uint32_t id, const void* payload, void* /*cookie*/) {
  loc_sync_process_ind(client, id, payload);
  uint32_t status = 0;
  if (payload != nullptr) std::memcpy(&status, payload, sizeof status);
  if (payload != nullptr && status != 0) return;
  for (uint32_t quiet : kQuietResponses) {
    if (id == quiet) return;
  }
  std::printf("%d/%s Error - invalid msg type in cb: %u.\n", __LINE__, __func__, id);
}
