#include "cloud/telemetry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/modes.h"
#include "cloud/cloud_frame.h"
#include "cloud/hex_text.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "cloud/offline.h"
#include "cloud/respond.h"
#include "cloud/sntp.h"
#include "config/config.h"
#include "devops/devops.h"
#include "gps/nmea.h"
#include "iotsvr.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

using namespace cloud::tel;
using cloud::put_le16;
using cloud::put_le32;

constexpr size_t kTopicSize = 96;

std::atomic<int> g_ticks{0};
std::atomic<unsigned> g_fix_records{0};  // records with a position accepted for sending
// The report thread's own transmit buffers: the receive thread's responders never touch them.
uint8_t g_bin[cloud::kMaxFrame];
char g_text[cloud::kMaxFrame];

void put_ff(uint8_t* p, size_t n) { std::memset(p, 0xFF, n); }

// Packs 2 and 3 carry one block layout each (pack 1's differs: see build_common_data).
struct PackBlock {
  int pack;
  size_t soc, voltage, current, filler, charging, temp;
};
constexpr PackBlock kPackBlocks[] = {
    {1, kBat2Soc, kBat2Voltage, kBat2Current, kFiller83, kBat2Charging, kBat2Temp},
    {2, kBat3Soc, kBat3Voltage, kBat3Current, kFiller94, kBat3Charging, kBat3Temp},
};

void print_value(const char* name, long v) { std::printf("%-22s--  %ld   --- \r\n", name, v); }

// The broker acknowledged a record (library thread): its alarm bits, carried in the context.
void on_record_delivered(void* context, MQTTAsync_successData* /*response*/) {
  const auto bits = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(context));
  const CloudLinks& l = cloud_links();
  if (l.clear_alarm_bits != nullptr) l.clear_alarm_bits(bits);
}

// Store-and-forward: records the library accepted that the broker has not acknowledged yet. A
// QoS 1 record in flight dies with its client when the session is lost (a broker or a cluster
// node gone), so with the store on each is kept with its time until its acknowledgement; at a
// pass without a usable session, or after kInFlightPasses passes without an acknowledgement, it
// goes to the offline file. At least once: an acknowledgement later still makes it a duplicate,
// which its time tells apart.
constexpr int kInFlightSlots = 8;  // a few seconds of records at the shortest interval
constexpr int kInFlightPasses = 3;
constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotTaking = 0xFFFFFFFFu;  // the report thread is storing it
constexpr uintptr_t kSlotBits = 3;             // the slot's index in the context's low bits
struct InFlight {
  // kSlotFree, kSlotTaking or the ticket of the record in it (the callback's context names it,
  // so a late callback of a record already stored cannot free the slot's next record)
  std::atomic<uint32_t> ticket{kSlotFree};
  std::atomic<uint8_t> alarm{0};
  uint8_t rec[cloud::kTelemetryLen] = {};
  uint32_t utc = 0;
  int passes = 0;  // report thread only
};
InFlight g_in_flight[kInFlightSlots];
uint32_t g_next_ticket = 0;  // report thread only
static_assert(kInFlightSlots <= (1 << kSlotBits));

void on_tracked_delivered(void* context, MQTTAsync_successData* /*response*/) {
  const auto c = reinterpret_cast<uintptr_t>(context);
  InFlight& slot = g_in_flight[c & ((1U << kSlotBits) - 1)];
  auto ticket = static_cast<uint32_t>(c >> kSlotBits);
  const uint8_t bits = slot.alarm.load(std::memory_order_acquire);
  if (!slot.ticket.compare_exchange_strong(ticket, kSlotFree, std::memory_order_acq_rel)) return;
  const CloudLinks& l = cloud_links();
  if (bits != 0 && l.clear_alarm_bits != nullptr) l.clear_alarm_bits(bits);
}

// A free slot with the record in it, and its context for the delivery callback; null when all
// are in flight (the record then goes out unwatched, as without the store).
InFlight* track(const uint8_t* rec, uint8_t alarm, void** context) {
  for (int i = 0; i < kInFlightSlots; ++i) {
    InFlight& slot = g_in_flight[i];
    if (slot.ticket.load(std::memory_order_acquire) != kSlotFree) continue;
    std::memcpy(slot.rec, rec, sizeof slot.rec);
    slot.utc = static_cast<uint32_t>(platform::wall_seconds());
    slot.passes = 0;
    slot.alarm.store(alarm, std::memory_order_relaxed);
    uint32_t t = 0;
    do {
      t = ++g_next_ticket & (0xFFFFFFFFu >> kSlotBits);
    } while (t == kSlotFree);
    slot.ticket.store(t, std::memory_order_release);
    *context = reinterpret_cast<void*>((static_cast<uintptr_t>(t) << kSlotBits) | static_cast<uintptr_t>(i));
    return &slot;
  }
  return nullptr;
}

void untrack(InFlight* slot) { slot->ticket.store(kSlotFree, std::memory_order_release); }

// Each pass: records still unacknowledged when the session is gone, or for kInFlightPasses
// passes, into the offline file, oldest first.
void store_lost_in_flight(bool online) {
  for (;;) {
    InFlight* oldest = nullptr;
    uint32_t oldest_ticket = 0;
    for (InFlight& slot : g_in_flight) {
      const uint32_t t = slot.ticket.load(std::memory_order_acquire);
      if (t == kSlotFree || t == kSlotTaking) continue;
      if (online && slot.passes + 1 < kInFlightPasses) continue;
      if (oldest == nullptr || slot.utc < oldest->utc) {
        oldest = &slot;
        oldest_ticket = t;
      }
    }
    if (oldest == nullptr) break;
    uint32_t t = oldest_ticket;
    if (!oldest->ticket.compare_exchange_strong(t, kSlotTaking, std::memory_order_acq_rel))
      continue;  // delivered
    if (offline_store(oldest->rec, oldest->utc) == 1) {
      const uint8_t bits = oldest->alarm.load(std::memory_order_relaxed);
      const CloudLinks& l = cloud_links();
      if (bits != 0 && l.clear_alarm_bits != nullptr) l.clear_alarm_bits(bits);
    }
    oldest->ticket.store(kSlotFree, std::memory_order_release);
  }
  for (InFlight& slot : g_in_flight) {
    if (slot.ticket.load(std::memory_order_acquire) != kSlotFree) ++slot.passes;
  }
}

void qp410s_handle_loop() {
  platform::set_timer_slack(platform::kLoopTimerSlackNs);
  platform::sleep_for(std::chrono::seconds(kReportStartDelayS));
  if (get_mqtt_report_interval() < kMinReportInterval) set_mqtt_report_interval(kMinReportInterval);
  // Reports keep their cadence: the time a post takes and the timer slack do not add up.
  platform::Steady::time_point next = platform::steady_now();
  for (;;) {
    if (get_factory_mode() != 1) check_loop();
    platform::sleep_period(&next, std::chrono::seconds(1));
  }
}

}  // namespace

void build_common_data(const telemetry_values& v, uint8_t* out) {
  std::memset(out, 0, cloud::kTelemetryLen);
  std::memcpy(out + cloud::kOffVersion, cloud::kIoTVersion, sizeof cloud::kIoTVersion);
  put_ff(out + cloud::kOffMessageId, 4);
  put_le16(out + cloud::kOffRestLen, cloud::kTelemetryRestLen);
  if (v.has_fix) {
    put_le32(out + kLat, static_cast<uint32_t>(v.lat_udeg));
    put_le32(out + kLon, static_cast<uint32_t>(v.lon_udeg));
    put_le16(out + kAlt, static_cast<uint16_t>(v.alt_m));
    put_le16(out + kSnr, static_cast<uint16_t>(v.snr_sum));
    put_ff(out + kMcc, 16);
  } else {
    put_ff(out + kLat, 12);
    if (v.has_cell) {
      put_le32(out + kMcc, static_cast<uint32_t>(v.mcc));
      put_le32(out + kMnc, static_cast<uint32_t>(v.mnc));
      put_le32(out + kCellId, static_cast<uint32_t>(v.cell_id));
      put_le32(out + kTac, static_cast<uint32_t>(v.lac));
    } else {
      put_ff(out + kMcc, 16);
    }
  }
  out[kCsq] = v.csq;
  put_le32(out + kOdo, v.odo);
  put_le16(out + kOdoRange, v.odorange);
  put_le32(out + kErrorStatus, v.error_status);
  put_le16(out + kMotorPowerOut, v.motor_power_out);
  put_le16(out + kHumanPower, v.human_power);
  put_le16(out + kBikeSpeed, v.bike_speed);
  put_le16(out + kCadence, v.cadence);
  out[kSupportLevel] = v.support_level;
  put_le16(out + kConstA, 1);
  put_le16(out + kConstB, 1);
  put_le16(out + kUnitBattery, v.unit_battery_voltage);
  // The first battery's block differs from the other two: its temperature follows the current
  // and its charging state sits apart at 76.
  out[kBat1Soc] = v.bat[0].soc;
  put_le16(out + kBat1Voltage, v.bat[0].voltage);
  put_le16(out + kBat1Current, v.bat[0].current);
  out[kBat1Temp] = v.bat[0].temperature;
  put_ff(out + kFiller54, 4);
  out[kField8] = v.field8;
  out[kAlarm] = v.alarm;
  out[kBat1Charging] = v.bat[0].charging;
  out[kBatNumber] = v.battery_number;
  for (const PackBlock& b : kPackBlocks) {
    const auto& bat = v.bat[b.pack];
    out[b.soc] = bat.soc;
    put_le16(out + b.voltage, bat.voltage);
    put_le16(out + b.current, bat.current);
    put_ff(out + b.filler, 4);
    out[b.charging] = bat.charging;
    out[b.temp] = bat.temperature;
  }
  put_le16(out + kBat1Error, v.bat[0].error);
  put_le16(out + kBat2Error, v.bat[1].error);
  put_le16(out + kBat3Error, v.bat[2].error);
  put_le16(out + kInterval, v.interval_s);
}

void collect_telemetry(telemetry_values* v) {
  const CloudLinks& l = cloud_links();
  // Whatever no module supplies stays FF, the bike state's own "no data".
  std::memset(v, 0xFF, sizeof *v);
  gps_position_t pos{};
  v->has_fix = l.get_gps_fix != nullptr && l.get_gps_fix(&pos) == 1;
  if (v->has_fix) {
    v->lat_udeg = pos.lat_udeg;
    v->lon_udeg = pos.lon_udeg;
    v->alt_m = pos.altitude_m;
    v->snr_sum = pos.snr_sum;
  }
  v->has_cell = false;
  if (!v->has_fix) {
    std::printf("gps_info failed \r");
    int signal = 0;
    v->has_cell = l.get_lte_cellinfo != nullptr &&
                  l.get_lte_cellinfo(&v->mcc, &v->mnc, &v->cell_id, &v->lac, &signal) == 1;
    if (v->has_cell) {
      std::printf("Base station: mcc       --  %d   --- \r\n", v->mcc);
      std::printf("Base station: mnc       --  %d   --- \r\n", v->mnc);
      std::printf("Base station: cell_id   --  %d   --- \r\n", v->cell_id);
      std::printf("Base station: lac       --  %d   --- \r\n", v->lac);
    }
  }
  if (l.get_lte_csq != nullptr) v->csq = static_cast<uint8_t>(l.get_lte_csq());
  if (l.get_bike_values != nullptr) l.get_bike_values(v);
  print_value("mc_info.BikeSpeed", v->bike_speed);
  print_value("mc_info.Candence", v->cadence);
  print_value("odo", static_cast<long>(v->odo));
  print_value("BatterySoC", v->bat[0].soc);
  v->alarm = l.get_alarm_info_t != nullptr ? static_cast<uint8_t>(l.get_alarm_info_t()) : 0;
  std::printf("gyro_alarm                   --  %d   --- \r\n", v->alarm);
  std::printf("Field8                   --  %d   --- \r\n", v->field8);
  v->interval_s = static_cast<uint16_t>(get_mqtt_report_interval());
}

namespace {

// The record the last post built (its alarm bits in g_bin_alarm), for the offline store.
uint8_t g_bin_alarm = 0;
bool g_bin_built = false;

// Into the offline file: the record of this interval with the time it was made. Its alarm bits
// are on their way once the record is stored, so they are cleared then (only those bits).
int store_built_record() {
  if (offline_store(g_bin, static_cast<uint32_t>(platform::wall_seconds())) != 1) return 0;
  const CloudLinks& l = cloud_links();
  if (g_bin_alarm != 0 && l.clear_alarm_bits != nullptr) l.clear_alarm_bits(g_bin_alarm);
  return 1;
}

void build_record_now() {
  std::memset(g_bin, 0, sizeof g_bin);
  telemetry_values v;
  collect_telemetry(&v);
  build_common_data(v, g_bin);
  g_bin_alarm = v.alarm;
  g_bin_built = true;
}

}  // namespace

int post_iot_common_data_message() {
  std::memset(g_bin, 0, sizeof g_bin);
  g_bin_built = false;
  telemetry_values v;
  collect_telemetry(&v);
  // Built before the IMEI is read: the offline store keeps a record the session could not take.
  build_common_data(v, g_bin);
  g_bin_alarm = v.alarm;
  g_bin_built = true;
  char imei[cloud::kImeiSize];
  if (cloud_imei(imei) == 0) return 0;
  char topic[kTopicSize];
  cloud::format_topic(topic, sizeof topic, cloud::kTopicCommonData, imei);
  std::printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic);
  int n =
      at_hex_to_chars(g_bin, static_cast<int>(cloud::kTelemetryLen), g_text, static_cast<int>(sizeof g_text));
  std::printf(" \r\n mqtt_post: %.*s \r\n", n, g_text);
  // The alarm bits a record carries are cleared once the broker acknowledged that record, and
  // only those bits: accepted for sending is not delivered (a QoS 1 record in flight dies with
  // its client), and a bit raised meanwhile belongs to the next record. A transport of the
  // host's own (another table in the slot) confirms nothing, so the bits stay raised.
  const auto* text = reinterpret_cast<const uint8_t*>(g_text);
  void* watched = nullptr;
  InFlight* slot = nullptr;
  if (mqtt_post_slot_is_ours() && get_offline_store() == 1) slot = track(g_bin, v.alarm, &watched);
  int rc = 0;
  if (slot != nullptr) {
    rc = opencpu_mqtt_post_confirmed(topic, text, n, on_tracked_delivered, watched);
    if (rc != 1) untrack(slot);  // not taken: the caller stores it
  } else {
    rc = mqtt_post_slot_is_ours()
             ? opencpu_mqtt_post_confirmed(topic, text, n, v.alarm != 0 ? on_record_delivered : nullptr,
                                           reinterpret_cast<void*>(static_cast<uintptr_t>(v.alarm)))
             : dev_mqtt_post(topic, text, n);
  }
  if (rc == 1 && v.has_fix) g_fix_records.fetch_add(1);
  return rc;
}

unsigned telemetry_fix_records() { return g_fix_records.load(); }

void check_loop() {
  int ticks = g_ticks.fetch_add(1) + 1;
  int interval = get_mqtt_report_interval();
  if (ticks < interval) return;
  g_ticks.store(0);
  const bool store = get_offline_store() == 1;
  const bool online = get_iot_online_status() == 1;
  if (store) store_lost_in_flight(online);
  if (!online) {
    // Store-and-forward: the record of an interval without a session waits in the offline file.
    if (store) {
      build_record_now();
      store_built_record();
    }
    return;
  }
  if (post_iot_common_data_message() != 1 && store && g_bin_built) store_built_record();
  if (store) offline_kick();
  const CloudLinks& l = cloud_links();
  if (l.set_net_led != nullptr) l.set_net_led();
  std::printf("\r\n mqtt_report_interval = %d \r\n", interval);
}

void init_report_thread() {
  g_ticks.store(0);
  init_offline_store();
  int rc = platform::start_thread("iot-report", qp410s_handle_loop);
  if (rc != 0) mlog(0, "%d/%s report thread not started: %d\n", __LINE__, __func__, rc);
}

void telemetry_reset_for_test() { g_ticks.store(0); }
