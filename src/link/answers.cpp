#include "link/answers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "base/modes.h"
#include "config/config.h"
#include "link/bike_state.h"
#include "link/bus.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "log/log.h"

namespace {

// --- the table: empty (every source reads as no data, every port as closed) until the wiring
// installs the unit's -------------------------------------------------------------------------

constexpr UnitLinks kEmpty{};
UnitLinks g_test{};
std::atomic<const UnitLinks*> g_links{&kEmpty};

// Loads the pointer anew on each use, so nothing in this code keeps a table reference from one
// frame to the next.
const UnitLinks& L() { return unit_links(); }

// --- common pieces -----------------------------------------------------------------------------

enum class Front : uint8_t { kBus, kMcu, kFactory };

using Port = int (*)(const uint8_t*, int);

// Maps a front-end to the port its answers leave by. The null after the switch covers a value
// outside the enum, and send_built() sends nothing for a null port.
Port answer_port(Front fe) {
  switch (fe) {
    case Front::kBus:
      return L().to_bus;
    case Front::kMcu:
      return L().to_app;
    case Front::kFactory:
      return L().to_factory;
  }
  return nullptr;
}

// Only the mode value 1 counts as a running update; any other value leaves the bus handlers open.
bool ota() { return get_ota_mode() == 1; }

uint16_t payload_len(const uint8_t* f) { return frame_payload_len(f); }

// Builds the answer from the query q, from which frame_build_reply() takes the header, and sends
// it on the front-end's port. A build result of 0 means no frame was made and gives -1. The port's
// own result is dropped, so 0 says the answer was built, not that it was delivered.
int reply(Front fe, const uint8_t* q, int len, const void* payload, int n) {
  uint8_t out[kMaxBuiltFrame];
  int m = frame_build_reply(q, len, static_cast<const uint8_t*>(payload), n, out, sizeof out);
  if (m == 0) {
    std::printf("%d/%s answer of %d bytes not sent\n", __LINE__, __func__, n + kFrameOverhead);
    return -1;
  }
  send_built(answer_port(fe), out, m);
  return 0;
}

// The query to the device that holds the data, on that device's port.
int relay(const uint8_t* q, int len, uint8_t holder) {
  // A relayed query has no payload, so the frame overhead is all the room it needs.
  uint8_t out[kFrameOverhead];
  int m = frame_build_relay(q, len, holder, out, sizeof out);
  if (m == 0) return -1;
  // The GD32 board is reached over the bike bus; any other holder is addressed on the MCU port.
  send_built(holder == ADDR_GD32 ? L().to_bus : L().to_mcu, out, m);
  return 0;
}

// A setting for the MCU with a payload (charging, key line): 12 bytes to the MCU, the asker kept
// as source, payload_len copied and payload bytes 0-1.
int forward_setting(const uint8_t* q, int len) {
  if (len < kFrameOverhead + 2) return -1;
  uint8_t out[kFrameOverhead + 2];
  std::memcpy(out, q, kOffPayload + 2);
  out[kOffTarget] = ADDR_MCU;
  put_le16(out + kOffPayload + 2, crc16_ccitt(out + 1, kOffPayload + 2 - 1));
  out[kOffPayload + 4] = kFrameEnd;
  send_built(L().to_mcu, out, sizeof out);
  return 0;
}

// An answer of the GD32 board to someone other than the unit: passed on from the unit (source
// 0x06), to the factory tool while factory mode is on, else back to the bike bus.
int resourced_copy(const uint8_t* f, int len) {
  uint8_t out[kMaxBuiltFrame];
  // The frame is built anew rather than patched, since the new source address also changes the
  // checksum. Target, message id and payload stay those of the board's answer.
  int m = frame_build(out, sizeof out, f[kOffTarget], ADDR_UNIT, frame_msg_id(f), frame_payload(f),
                      payload_len(f));
  if (m == 0) {
    std::printf("%d/%s frame of %d bytes not forwarded\n", __LINE__, __func__, len);
    return -1;
  }
  send_built(get_factory_mode() == 1 ? L().to_factory : L().to_bus, out, m);
  return 0;
}

// Degrees or sensor units to the wire's signed 32-bit integer, truncated toward zero; a value that
// is not a number (a record without data) or out of range gives 0 or the nearest limit.
int32_t scaled(double v, double factor) {
  // The tests below must come before the cast, because converting NaN or an out-of-range double to
  // int32_t is undefined. For example 1.5 with factor 1000000 gives 1500000, while 3000.0 gives
  // 3000000000, which is over the limit and becomes INT32_MAX.
  double x = std::trunc(v * factor);
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

// Fills the record with 0xFF before asking the source. A floating-point field the source leaves
// untouched then reads as NaN, which scaled() turns into 0. An empty slot gives 0, the same as no
// fix, so callers can use the record either way.
int gps_fix(iot_gps_info_t* info) {
  std::memset(info, 0xFF, sizeof *info);
  return L().iot_get_gps_info != nullptr ? L().iot_get_gps_info(info) : 0;
}

// --- answers shared by the front-ends, with their differences ------------------------------------

int answer_imei(Front fe, const uint8_t* f, int len) {
  char imei[kAnswerImeiBuf] = {};
  int n = L().get_imei != nullptr ? L().get_imei(imei) : 0;
  // A length outside the buffer is treated as no data, so reply() cannot read past imei.
  if (n < 0 || n >= kAnswerImeiBuf) n = 0;
  // Fewer than 10 characters count as a failed read. The factory and MCU front-ends then stay
  // silent but still return 0, while the bus gets an answer with whatever was read, possibly an
  // empty one.
  if (n < 10) {
    if (fe == Front::kFactory) {
      std::printf("[factory_mode] IMEI get failed,do not need to send \r");
      return 0;
    }
    std::printf("IMEI get failed \r");
    if (fe == Front::kMcu) return 0;
  }
  return reply(fe, f, len, imei, n);
}

int answer_sn(Front fe, const uint8_t* f, int len) {
  char sn[kAnswerSnBuf] = {};
  if (L().get_module_sn != nullptr) L().get_module_sn(sn);
  // The source reports no length, so the text is measured with strlen; the forced terminator keeps
  // that inside the buffer.
  sn[sizeof sn - 1] = '\0';
  int n = static_cast<int>(std::strlen(sn));
  if (fe == Front::kFactory) {
    // The minimum of 5 characters applies to the factory port alone. The other front-ends send a
    // shorter or empty serial number as it is.
    if (n < 5) {
      std::printf("get_sn failed ,do not need to send\r");
      return 0;
    }
  } else {
    std::printf("SN_buf %s\r\n", sn);
  }
  return reply(fe, f, len, sn, n);
}

int answer_iccid(Front fe, const uint8_t* f, int len) {
  char iccid[kAnswerIccidBuf] = {};
  int n = L().get_iccid != nullptr ? L().get_iccid(iccid) : 0;
  if (n < 0 || n >= kAnswerIccidBuf) n = 0;
  // On the bus an answer goes out even when the ICCID is missing; the other two front-ends need at
  // least 5 characters, and only the factory one logs the failure.
  if (fe != Front::kBus && n < 5) {
    if (fe == Front::kFactory) std::printf("get_iccid failed ,do not need to send\r");
    return 0;
  }
  return reply(fe, f, len, iccid, n);
}

int answer_lte_network(Front fe, const uint8_t* f, int len) {
  if (fe == Front::kFactory) {
    int mcc = 0, mnc = 0, cell = 0, lac = 0, rssi = 0;
    int ok = L().get_lte_cellinfo != nullptr ? L().get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rssi) : 0;
    std::printf("[factory_mode] cell_id   --  %d   --- \r\n", cell);
    std::printf("[factory_mode] lac_id    --  %d   --- \r\n", lac);
    if (ok != 1 || cell == 0) {
      std::printf("get cell_id failed ,do not need to send\r");
      return 0;
    }
    uint8_t p[12];
    put_le32(p, static_cast<uint32_t>(cell));
    put_le32(p + 4, static_cast<uint32_t>(lac));
    put_le32(p + 8, static_cast<uint32_t>(rssi));
    return reply(fe, f, len, p, sizeof p);
  }
  uint8_t p[2] = {static_cast<uint8_t>(L().get_lte_data_status != nullptr && L().get_lte_data_status() == 1),
                  0};
  return reply(fe, f, len, p, fe == Front::kBus ? 2 : 1);
}

int answer_4g_signal(Front fe, const uint8_t* f, int len) {
  int csq = L().get_lte_csq != nullptr ? L().get_lte_csq() : 0;
  if (fe == Front::kFactory) {
    std::printf("[factory_mode] 4g_signal   --  %d   --- \r\n", csq);
    // Only the factory port holds back a value of 32 or more. Elsewhere the low byte is sent as
    // read, so 99 goes out as 99, and an empty slot reads as 0.
    if (csq >= 32) {
      std::printf("get 4g_signal failed ,do not need to send\r");
      return 0;
    }
  } else {
    std::printf("4g_signal   --  %d   --- \r\n", csq);
  }
  uint8_t p = static_cast<uint8_t>(csq);
  return reply(fe, f, len, &p, 1);
}

int answer_gps_signal(Front fe, const uint8_t* f, int len) {
  iot_gps_info_t info;
  if (gps_fix(&info) != 1) std::printf("gps_info failed \r");
  auto snr = static_cast<uint16_t>(static_cast<uint32_t>(info.snr_sum) & 0xFFFF);
  if (fe == Front::kFactory) {
    std::printf("[factory_mode] gps_signal   --  %d   --- \r\n", snr);
  } else {
    std::printf("gps_signal   --  %d   --- \r\n", snr);
  }
  uint8_t p[2];
  put_le16(p, snr);
  return reply(fe, f, len, p, 2);
}

int answer_position(Front fe, const uint8_t* f, int len) {
  // the fix model's millionths as they are: a trip through the host's degrees loses one
  gps_position_t pos{};
  if ((L().get_gps_position != nullptr ? L().get_gps_position(&pos) : 0) != 1) {
    if (fe == Front::kFactory) {
      std::printf("[factory_mode] gps_info failed,do not need to send \r");
      return 0;
    }
    std::printf("gps_info failed \r");
  }
  uint8_t p[8];
  put_le32(p, static_cast<uint32_t>(pos.lon_udeg));
  put_le32(p + 4, static_cast<uint32_t>(pos.lat_udeg));
  return reply(fe, f, len, p, sizeof p);
}

int answer_satellites(Front fe, const uint8_t* f, int len) {
  uint8_t p[2] = {0, 0};
  if (fe == Front::kFactory) {
    // The factory query may carry a threshold in its first payload byte, which is handed to the
    // source; an empty query uses 0. The payload length is tested first so that the byte is read
    // only if it exists.
    unsigned threshold = payload_len(f) > 0 ? frame_payload(f)[0] : 0;
    int n = L().iot_get_gps_snr_num != nullptr ? L().iot_get_gps_snr_num(threshold) : 0;
    p[0] = static_cast<uint8_t>(n & 0xFF);
    std::printf("[factory_mode] satellites count:%d \n", p[0]);
  } else {
    iot_gps_info_t info;
    if (gps_fix(&info) != 1) {
      std::printf("gps_info failed \r");
    } else {
      // Taken only with a fix. Otherwise the count stays 0 and the prefilled 0xFF of the record
      // never reaches the wire.
      p[0] = static_cast<uint8_t>(info.satellites & 0xFF);
    }
  }
  return reply(fe, f, len, p, 2);
}

// Sensor values are scaled in single precision, as they are read (0.01 gives 100, not 99).
int32_t scaled_f(float v) { return scaled(static_cast<double>(v * 10000.0F), 1.0); }

void put_xyz(uint8_t* p, float x, float y, float z) {
  put_le32(p, static_cast<uint32_t>(scaled_f(x)));
  put_le32(p + 4, static_cast<uint32_t>(scaled_f(y)));
  put_le32(p + 8, static_cast<uint32_t>(scaled_f(z)));
}

int answer_gsensor(Front fe, const uint8_t* f, int len) {
  // Zeroed first, so an empty slot is answered with three zeros. The source's result r is only
  // logged and does not hold back the answer.
  iot_gsensor_info g{};
  int r = L().iot_get_gsensor_info != nullptr ? L().iot_get_gsensor_info(&g) : 0;
  std::printf(fe == Front::kFactory ? "[factory_mode] %d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n"
                                    : "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n",
              __LINE__, r, static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.z),
              static_cast<double>(g.t));
  uint8_t p[12];
  put_xyz(p, g.x, g.y, g.z);
  return reply(fe, f, len, p, sizeof p);
}

int answer_gyroscope(Front fe, const uint8_t* f, int len) {
  if (fe == Front::kMcu) return answer_gsensor(fe, f, len);  // the app reads the accelerometer here
  // Handled like the accelerometer record: zeros when the slot is empty, with the result logged
  // but not tested.
  iot_gyroscope_info g{};
  int r = L().iot_get_gyroscope_info != nullptr ? L().iot_get_gyroscope_info(&g) : 0;
  std::printf(fe == Front::kFactory ? "[factory_mode]%d.gyroscope:%d:%.5f/%.5f/%.5f\n"
                                    : "%d.gyroscope:%d:%.5f/%.5f/%.5f\n",
              __LINE__, r, static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.z));
  uint8_t p[12];
  put_xyz(p, g.x, g.y, g.z);
  return reply(fe, f, len, p, sizeof p);
}

int answer_model(Front fe, const uint8_t* f, int len) {
  if (fe == Front::kFactory) {
    std::printf("## model_data_len: %d \r\n", payload_len(f));
    // On the factory port a frame with a payload is not taken as a query and gets no answer. The
    // other front-ends reach the reply whatever the length.
    if (payload_len(f) != 0) return 0;
  }
  // The array size less one leaves out the terminator, so the six characters of the name are sent.
  return reply(fe, f, len, kUnitModel, static_cast<int>(sizeof kUnitModel - 1));
}

int answer_app_version(Front fe, const uint8_t* f, int len) {
  return reply(fe, f, len, kUnitAppVersion, sizeof kUnitAppVersion);
}

// --- relays ---------------------------------------------------------------------------------

// Queries answered by the MCU: relayed when empty, a payload ignored.
int relay_to_mcu(const uint8_t* f, int len) {
  if (payload_len(f) == 0) return relay(f, len, ADDR_MCU);
  return 0;
}

// 0xF41A, 0xF403 on B and F: relayed when empty, a setting forwarded to the MCU.
int relay_or_forward_to_mcu(const uint8_t* f, int len) {
  if (payload_len(f) == 0) return relay(f, len, ADDR_MCU);
  return forward_setting(f, len);
}

// 0xF40D, 0xF40E on B.
int gd_version_on_bus(const uint8_t* f, int len) {
  if (payload_len(f) == 0) return relay(f, len, ADDR_GD32);
  // A payload marks the frame as the board's answer. Addressed to the unit it completes the unit's
  // own request; for any other target it is passed on by resourced_copy().
  if (f[kOffTarget] == ADDR_UNIT) {
    lock_request_complete(f, len);
    return 0;
  }
  return resourced_copy(f, len);
}

// --- server selection and address --------------------------------------------------------------

void url_text(const mqtt_conf& c, char* out, int cap, int* n) {
  *n = std::snprintf(out, static_cast<size_t>(cap), "%s:%u", c.hostip, static_cast<unsigned>(c.port));
  // snprintf returns the length the full text would have had, or a negative value on error. Both
  // are brought back to what the buffer really holds: with room for 70 bytes, n is at most 69.
  if (*n < 0) *n = 0;
  if (*n >= cap) *n = cap - 1;
}

// Host and port as the current and the official broker; 1 when all four settings were stored.
int store_server(const char* host, int port) {
  // The &= does not short-circuit, so all four settings are attempted even after one has failed. A
  // result of 0 can therefore leave some of them already changed.
  int ok = set_domain_name(host);
  ok &= set_port_number(port);
  ok &= set_official_domain_name(host);
  ok &= set_official_port_number(port);
  return ok == 1 ? 1 : 0;
}

// Entry wrapper that binds a front-end and an answer function at compile time. The frame check
// comes first because the answer functions read header and payload without further tests; the
// update check applies to the bus only.
template <Front FE, int (*Fn)(Front, const uint8_t*, int)>
int guarded(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  if (FE == Front::kBus && ota()) return -1;
  return Fn(FE, f, len);
}

// The same entry without the update check, for answers that must also go out during an update.
template <Front FE, int (*Fn)(Front, const uint8_t*, int)>
int unguarded(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  return Fn(FE, f, len);
}

// Frame check alone, for relay functions that need no front-end because the port follows from the
// holder.
template <int (*Fn)(const uint8_t*, int)>
int checked(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  return Fn(f, len);
}

// Frame check plus update check, for relays asked for on the bike bus.
template <int (*Fn)(const uint8_t*, int)>
int bus_guarded(const uint8_t* f, int len) {
  if (!well_formed(f, len) || ota()) return -1;
  return Fn(f, len);
}

}  // namespace

// --- table and sending -------------------------------------------------------------------------

const UnitLinks& unit_links() { return *g_links.load(std::memory_order_acquire); }

void unit_links_set(const UnitLinks* links) {
  if (links == nullptr) {
    g_links.store(&kEmpty, std::memory_order_release);
    return;
  }
  g_test = *links;
  g_links.store(&g_test, std::memory_order_release);
}

// The common way out for frames sent here. An empty port slot, a null frame or a length of 0 or
// less gives 0 without a log line; otherwise the port's own result is returned.
int send_built(int (*port)(const uint8_t*, int), const uint8_t* frame, int len) {
  if (port == nullptr || frame == nullptr || len <= 0) return 0;
  if (len > kMaxBuiltFrame) {
    std::printf("%d/%s frame of %d bytes over %d not sent\n", __LINE__, __func__, len, kMaxBuiltFrame);
    return 0;
  }
  return port(frame, len);
}

// Splits at the first colon. For "broker:1883" the length is 11, the host takes 6 characters,
// leaving 11 - 6 - 1 = 4 for the port, which grows as 1, 18, 188, 1883. A second colon falls into
// the port part and is refused there as a non-digit.
int split_server_address(const uint8_t* text, int len, char* host, int host_cap, int* port) {
  if (text == nullptr || host == nullptr || port == nullptr || len <= 0) return 0;
  const void* colon_ptr = std::memchr(text, ':', static_cast<size_t>(len));
  if (colon_ptr == nullptr) return 0;
  int hl = static_cast<int>(static_cast<const uint8_t*>(colon_ptr) - text);
  // The host must be shorter than both the caller's buffer and the configuration record, which
  // leaves room for the terminator.
  if (hl == 0 || hl >= host_cap || hl >= static_cast<int>(sizeof(mqtt_conf{}.hostip))) return 0;
  for (int i = 0; i < hl; ++i) {
    if (text[i] < 32 || text[i] > 122 || text[i] == '*') return 0;
  }
  int pl = len - hl - 1;
  // Limiting the port to five digits keeps p at 99999 or less, so the sum cannot overflow before
  // the range test. Leading zeros count as digits: "00080" gives 80.
  if (pl < 1 || pl > 5) return 0;
  long p = 0;
  for (int i = hl + 1; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    p = p * 10 + (text[i] - '0');
  }
  if (p < 1 || p > 65535) return 0;
  // The host is collected in a local buffer, so the caller's host and port stay untouched if the
  // storage test below refuses it.
  char h[sizeof(mqtt_conf{}.hostip)];
  std::memcpy(h, text, static_cast<size_t>(hl));
  h[hl] = '\0';
  // stored under both keys; each line must read back whole
  if (broker_settings_storable(h, nullptr, nullptr) != 1 ||
      ini_value_storable(kIniSection, "MqttOfficialHost", h, static_cast<int>(sizeof h)) != 1) {
    return 0;
  }
  std::memcpy(host, h, static_cast<size_t>(hl) + 1);
  *port = static_cast<int>(p);
  return 1;
}

// --- B ---------------------------------------------------------------------------------------------

int handle_cmd_imei_msg(const uint8_t* f, int len) { return guarded<Front::kBus, answer_imei>(f, len); }
// Has no update check, so it works during an update too, and a payload is forwarded to the MCU as
// a setting.
int handle_cmd_acc_io_status(const uint8_t* f, int len) { return checked<relay_or_forward_to_mcu>(f, len); }

// Frames with a payload return 0 whether or not they complete a request; those from other senders
// or for other targets are simply dropped.
int handle_cmd_model_msg(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  if (payload_len(f) == 0) return answer_model(Front::kBus, f, len);
  // the display's or the motor's answer to the unit's own model request
  if (f[kOffTarget] == ADDR_UNIT && (f[kOffSource] == ADDR_MOTOR || f[kOffSource] == ADDR_DISPLAY)) {
    lock_request_complete(f, len);
  }
  return 0;
}

int handle_cmd_url(const uint8_t* f, int len) {
  if (!well_formed(f, len) || ota()) return -1;
  mqtt_conf cur{};
  bool readable = get_mqttinfo(&cur) == 1;
  cur.hostip[sizeof cur.hostip - 1] = '\0';
  int kind = readable ? (std::strlen(cur.hostip) >= kOfficialHostMinLen ? 1 : 0) : 255;
  uint8_t p[2] = {2, 0};
  if (payload_len(f) == 0) {
    if (readable) p[0] = static_cast<uint8_t>(kind);
    return reply(Front::kBus, f, len, p, 2);
  }
  uint8_t want = frame_payload(f)[0];
  if (readable && want == kind) {
    p[0] = static_cast<uint8_t>(kind);
    return reply(Front::kBus, f, len, p, 2);
  }
  std::printf("ready_to_update_profile \r");
  mqtt_conf next{};
  int got = want != 0 ? get_official_mqttinfo(&next) : get_test_mqttinfo(&next);
  next.hostip[sizeof next.hostip - 1] = '\0';
  // The app's frames reach the bike bus unchecked through the unit: it may pick only a broker the
  // owner listed. The bus's own devices are wired into the bike.
  if (got == 1 && f[kOffSource] == ADDR_APP && mqtt_host_allowed(next.hostip) != 1) {
    mlog(1, "%d/%s server selection refused: %s is not an allowed broker\n", __LINE__, __func__, next.hostip);
    return reply(Front::kBus, f, len, p, 2);
  }
  // a stored server that cannot be read back whole is no server to switch to
  if (got == 1 && broker_settings_storable(next.hostip, nullptr, nullptr) == 1 &&
      set_domain_name(next.hostip) == 1 && set_port_number(next.port) == 1) {
    p[0] = want;
  }
  return reply(Front::kBus, f, len, p, 2);
}

int handle_cmd_sn_msg(const uint8_t* f, int len) { return guarded<Front::kBus, answer_sn>(f, len); }
int handle_cmd_app_version(const uint8_t* f, int len) {
  return unguarded<Front::kBus, answer_app_version>(f, len);
}
int handle_cmd_iccid_msg(const uint8_t* f, int len) { return guarded<Front::kBus, answer_iccid>(f, len); }
int handle_cmd_lte_network(const uint8_t* f, int len) {
  return guarded<Front::kBus, answer_lte_network>(f, len);
}
int handle_cmd_4g_signal(const uint8_t* f, int len) { return guarded<Front::kBus, answer_4g_signal>(f, len); }
int handle_cmd_gps_signal(const uint8_t* f, int len) {
  return guarded<Front::kBus, answer_gps_signal>(f, len);
}
int handle_cmd_gps_longitude_latitude(const uint8_t* f, int len) {
  return guarded<Front::kBus, answer_position>(f, len);
}
int handle_cmd_gyroscope(const uint8_t* f, int len) { return guarded<Front::kBus, answer_gyroscope>(f, len); }
int handle_cmd_gsensor(const uint8_t* f, int len) { return guarded<Front::kBus, answer_gsensor>(f, len); }
int handle_cmd_ble_app_version(const uint8_t* f, int len) { return bus_guarded<relay_to_mcu>(f, len); }
int handle_cmd_ble_mac(const uint8_t* f, int len) { return bus_guarded<relay_to_mcu>(f, len); }
int handle_cmd_ble_connect(const uint8_t* f, int len) { return bus_guarded<relay_to_mcu>(f, len); }
int handle_cmd_ble_eeprom(const uint8_t* f, int len) { return bus_guarded<relay_to_mcu>(f, len); }
int handle_cmd_gd_app_version(const uint8_t* f, int len) { return bus_guarded<gd_version_on_bus>(f, len); }
int handle_cmd_gd_boot_version(const uint8_t* f, int len) { return bus_guarded<gd_version_on_bus>(f, len); }

// Works during an update as well, and completes requests for the updater's address as well as the
// unit's. An empty query is relayed only when addressed to the unit, otherwise refused with -1.
int handle_bootVersion(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  uint8_t t = f[kOffTarget];
  if (payload_len(f) == 0) return t == ADDR_UNIT ? relay(f, len, ADDR_GD32) : -1;
  if (t == ADDR_UNIT || t == ADDR_UPDATER) {
    lock_request_complete(f, len);
    return 0;
  }
  return resourced_copy(f, len);
}

int handle_cmd_battery_voltage(const uint8_t* f, int len) { return bus_guarded<relay_to_mcu>(f, len); }
int handle_cmd_battery_charging(const uint8_t* f, int len) {
  return bus_guarded<relay_or_forward_to_mcu>(f, len);
}
int handle_satellites_count(const uint8_t* f, int len) {
  return guarded<Front::kBus, answer_satellites>(f, len);
}

int handle_pcba_can_test(const uint8_t* f, int len) {
  if (!well_formed(f, len) || len < kFrameOverhead + 2) return -1;
  // the board's answer travels back to the tool with the addresses of a reply
  uint8_t out[kMaxBuiltFrame];
  int n = len < kMaxBuiltFrame ? len : kMaxBuiltFrame;
  if (n < kFrameOverhead + 2) return -1;
  std::memset(out, 0, sizeof out);
  out[0] = f[0];
  out[kOffTarget] = f[kOffSource];
  out[kOffSource] = f[kOffTarget];
  out[3] = f[3];
  out[4] = f[4];
  out[5] = f[5];
  out[6] = f[6];
  out[kOffPayload] = frame_payload(f)[0];
  out[kOffPayload + 1] = frame_payload(f)[1];
  put_le16(out + kOffPayload + 2, crc16_ccitt(out + 1, kOffPayload + 2 - 1));
  out[kOffPayload + 4] = kFrameEnd;
  send_built(L().to_factory, out, n);
  return 0;
}

// Returns 0 in every case, even for a malformed frame, so the result does not tell the caller
// whether an answer was sent. It must not refuse during an update, as that is one of the two
// states it reports.
int answer_update_state(const uint8_t* f, int len) {
  if (!well_formed(f, len) || payload_len(f) != 0 || f[kOffTarget] != ADDR_UNIT) return 0;
  uint8_t p[2] = {static_cast<uint8_t>(ota() ? 0 : 1), 0};
  reply(Front::kBus, f, len, p, 2);
  return 0;
}

// --- M ---------------------------------------------------------------------------------------------

int handle_acc_io_status(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  std::printf("## handle_acc_io_status  \r");
  return relay_to_mcu(f, len);
}

int handle_imei_msg(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_imei>(f, len); }
int handle_model_msg(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_model>(f, len); }

int handle_url_msg(const uint8_t* f, int len) {
  if (!well_formed(f, len) || ota()) return -1;
  mqtt_conf cur{};
  if (get_mqttinfo(&cur) != 1) {
    const uint8_t p[2] = {2, 0};
    return reply(Front::kMcu, f, len, p, 2);
  }
  cur.hostip[sizeof cur.hostip - 1] = '\0';
  char text[kUrlTextMax + 1];
  int n = 0;
  url_text(cur, text, sizeof text, &n);
  int pl = payload_len(f);
  const uint8_t* recv = frame_payload(f);
  if (pl == 0) {
    dhex("--->>> url_info <<<---", reinterpret_cast<const uint8_t*>(text), n);
    return reply(Front::kMcu, f, len, text, n);
  }
  dhex("--->>> cur_url <<<---", reinterpret_cast<const uint8_t*>(text), n);
  dhex("--->>> recv_url <<<---", recv, pl);
  if (pl <= n && std::memcmp(recv, text, static_cast<size_t>(pl)) == 0) {
    std::printf("No_need_to_switch \r");
    return reply(Front::kMcu, f, len, recv, pl);
  }
  std::printf("ready_to_switch \r");
  char host[sizeof cur.hostip];
  int port = 0;
  if (split_server_address(recv, pl, host, sizeof host, &port) != 1) {
    // nothing the unit could connect to: the settings stay as they are
    std::printf("%d/%s server address refused\n", __LINE__, __func__);
    const uint8_t p[2] = {2, 0};
    return reply(Front::kMcu, f, len, p, 2);
  }
  // Anyone within BLE range can send this frame, and whatever source byte they like: the unit
  // would hand the new broker its IMEI and credentials, so only a broker the owner listed is taken.
  if (mqtt_host_allowed(host) != 1) {
    mlog(1, "%d/%s server address refused: %s is not an allowed broker\n", __LINE__, __func__, host);
    const uint8_t p[2] = {2, 0};
    return reply(Front::kMcu, f, len, p, 2);
  }
  std::printf("domain_info-> %s \r\n", host);
  std::printf("port-> %d \r\n", port);
  if (store_server(host, port) != 1) {
    std::printf("%d/%s server address not stored\n", __LINE__, __func__);
    const uint8_t p[2] = {2, 0};
    return reply(Front::kMcu, f, len, p, 2);
  }
  reply(Front::kMcu, f, len, recv, pl);
  std::printf("ready to restart \r");
  if (L().reboot_system_now != nullptr) L().reboot_system_now();
  return 0;
}

int handle_sn_msg(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_sn>(f, len); }
int handle_app_version(const uint8_t* f, int len) {
  return unguarded<Front::kMcu, answer_app_version>(f, len);
}
int handle_iccid_msg(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_iccid>(f, len); }
int handle_lte_network(const uint8_t* f, int len) {
  return unguarded<Front::kMcu, answer_lte_network>(f, len);
}
int handle_4g_signal(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_4g_signal>(f, len); }
int handle_gps_signal(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_gps_signal>(f, len); }
int handle_gps_longitude_latitude(const uint8_t* f, int len) {
  return unguarded<Front::kMcu, answer_position>(f, len);
}
int handle_gyroscope(const uint8_t* f, int len) { return unguarded<Front::kMcu, answer_gyroscope>(f, len); }

int handle_ble_app_version(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  if (payload_len(f) == 0) return relay(f, len, ADDR_MCU);
  // A payload means the MCU is answering the unit, so the frame goes to the pending request and is
  // not relayed again.
  mcu_request_complete(f, len);
  return 0;
}

int handle_ble_mac(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int handle_ble_connect(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int handle_battery_charging(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int handle_ble_eeprom(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }

// Only an empty query is relayed to the board; a frame with a payload is accepted with 0 and
// dropped.
int handle_gd_app_version(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  if (payload_len(f) == 0) return relay(f, len, ADDR_GD32);
  return 0;
}

// --- F ---------------------------------------------------------------------------------------------

int opencpu_app_version(const uint8_t* f, int len) {
  return unguarded<Front::kFactory, answer_app_version>(f, len);
}

int gd_app_version(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  if (payload_len(f) == 0) return relay(f, len, ADDR_GD32);
  return 0;
}

// Shares the application version's code, which does not look at the message id.
int gd_boot_version(const uint8_t* f, int len) { return gd_app_version(f, len); }
int ble_app_version(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int sn_msg(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_sn>(f, len); }
int imei_msg(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_imei>(f, len); }
int ble_mac(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int ble_connect(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
int ble_eeprom(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }
// Forwards a payload to the MCU as a setting, as battery_charging() does, while the Bluetooth
// queries of this port ignore one.
int acc_io_status(const uint8_t* f, int len) { return checked<relay_or_forward_to_mcu>(f, len); }
int gps_longitude_latitude(const uint8_t* f, int len) {
  return unguarded<Front::kFactory, answer_position>(f, len);
}
int satellites_count(const uint8_t* f, int len) {
  return unguarded<Front::kFactory, answer_satellites>(f, len);
}
int gps_signal(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_gps_signal>(f, len); }
int iccid_msg(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_iccid>(f, len); }
int get_4g_signal(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_4g_signal>(f, len); }
int lte_network(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_lte_network>(f, len); }
int get_gyroscope(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_gyroscope>(f, len); }
int get_gsensor(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_gsensor>(f, len); }
int battery_charging(const uint8_t* f, int len) { return checked<relay_or_forward_to_mcu>(f, len); }
int backup_battery_voltage(const uint8_t* f, int len) { return checked<relay_to_mcu>(f, len); }

// First half of the CAN test: the tool's frame goes onto the bike bus with its addresses and
// checksum untouched, and handle_pcba_can_test() carries the board's answer back. The result of
// send_built() is dropped, so 0 does not confirm delivery.
int pcba_can_test(const uint8_t* f, int len) {
  if (!well_formed(f, len)) return -1;
  send_built(L().to_bus, f, len);
  return 0;
}

int model_msg(const uint8_t* f, int len) { return unguarded<Front::kFactory, answer_model>(f, len); }
