// NMEA evaluation, satellite-view groups and the GPS loop.
#include "gps/nmea.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/bike_state.h"
#include "log/log.h"
#include "motion/attitude.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// The fix values. Written by the loop thread (and the reset), read by any thread.
std::atomic<uint8_t> satellites_countV{0};
std::atomic<uint32_t> latitudeV{0};
std::atomic<char> lat_pV{0};
std::atomic<uint32_t> longitudeV{0};
std::atomic<char> longi_pV{0};
std::atomic<int32_t> altitudeV{0};
std::atomic<int32_t> azimuthV{0};
std::atomic<uint8_t> gps_rateV{0};
std::atomic<uint16_t> gps_snr_num{0};
// Counts accepted GGA sentences in a row whose coordinates equal the previous ones; gps_loop_pass
// treats 300 of them as a frozen position. A new position, an off pass and a forced stop set it
// back to 0.
std::atomic<int32_t> gps_update_count{0};
// Only the loop thread uses these; atomics keep a test's reset race-free.
std::atomic<uint32_t> latitudeVB{0};
std::atomic<uint32_t> longitudeVB{0};
// The wanted state of the engine, not proof of a session: it stays 1 after a failed start, so the
// loop keeps counting passes without a fix until it forces a stop.
std::atomic<int32_t> gps_enable_flag{0};

// Serialises gps_module_ctl: a stop must never release the engine store under a running copy.
std::mutex g_ctl_mut;

// Under gps_nmea_mut.
gpgsv_group_t gpgsv_data;
// The last completed group, copied from gpgsv_data when the closing sentence arrives. Readers use
// this copy, so they don't see a group that is still being assembled.
gpgsv_group_t gpgsv_info;

constexpr auto kLoopPeriod = std::chrono::seconds(1);
// The signal figure adds the four largest SNR bytes; at most 4 x 255 = 1020, which fits its
// uint16_t.
constexpr int kSnrSumPlaces = 4;
constexpr size_t kNumTextSize = 64;

template <typename T>
void put(std::atomic<T>& v, T x) {
  v.store(x, std::memory_order_relaxed);
}
template <typename T>
T get(const std::atomic<T>& v) {
  return v.load(std::memory_order_relaxed);
}

// The comma is left out on purpose: it separates fields, while these characters end the sentence
// data. Stopping at '*' keeps checksum digits out of the last field.
bool field_end(char c) { return c == '*' || c == '\r' || c == '\n' || c == '\0'; }

// Decimal value of a field text; out-of-range numbers saturate instead of overflowing.
int32_t field_int(const char* s) {
  // Parsing stops at the first character that is not part of the number, so "545.4" gives 545, and
  // an empty field gives 0.
  long long v = std::strtoll(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Checksum value of the (up to) two characters after the "*".
unsigned received_checksum(const char* star) {
  char hex[3] = {0, 0, 0};
  // Stops at the terminator, so a text cut off right after the "*" is not read past its end; it
  // then yields 0.
  for (int i = 0; i < 2 && star[1 + i] != '\0'; ++i) hex[i] = star[1 + i];
  return static_cast<unsigned>(std::strtoul(hex, nullptr, 16));
}

// Strong-satellite list of *g. Caller holds gps_nmea_mut (or owns the group).
int excellent_of(const gpgsv_group_t& g, gps_snr_list_t* list) {
  list->count = 0;
  char total[kNmeaFieldSize] = {};
  char in_view[kNmeaFieldSize] = {};
  if (g.count <= 0) return 0;
  if (get_offset_value_list(g.slot[0], 1, total, nullptr, in_view, nullptr) == 0) return 0;
  // 64-bit: a header with absurd numbers must not overflow the arithmetic.
  const long long t = field_int(total);
  const long long v = field_int(in_view);
  const int stored = g.count < kGsvGroupSlots ? g.count : kGsvGroupSlots;
  for (int i = 1; i <= stored; ++i) {
    // All sentences but the last carry four satellites, the last the remainder: with t = 3 and v =
    // 11 the counts are 4, 4 and 11 - 8 = 3. If the second of these was lost, the third sits in
    // its place, is expected to hold four, and the missing fields make the whole list fail.
    const long long sats = i < t ? 4 : v - 4 * (t - 1);
    if (sats <= 0) continue;
    const char* s = g.slot[i - 1];
    // Satellite j starts at field 4j: the first takes fields 4 to 7, the fourth 16 to 19. The SNR
    // is the last of the four; a satellite with an empty SNR reads as 0 and is passed over.
    for (long long j = 1; j <= sats; ++j) {
      // The extraction ends at the sentence end long before the field number could overflow.
      const int n = static_cast<int>(4 * j);
      char prn[kNmeaFieldSize] = {};
      char snr[kNmeaFieldSize] = {};
      if (get_offset_value_list(s, n, prn, nullptr, nullptr, snr) == 0) return 0;
      if (field_int(snr) <= kStrongSnr) continue;
      if (list->count >= kSnrListMax) continue;  // no room: further strong satellites not listed
      gps_snr_item_t& it = list->item[list->count];
      std::memcpy(it.prn, prn, sizeof it.prn);
      std::memcpy(it.snr, snr, sizeof it.snr);
      ++list->count;
    }
  }
  return 1;
}

// What a stop and a reset both clear: the satellites and the position.
void clear_position() {
  put<uint8_t>(satellites_countV, 0);
  put<int32_t>(azimuthV, 0);
  put<int32_t>(altitudeV, 0);
  put<uint32_t>(latitudeV, 0);
  put<uint32_t>(longitudeV, 0);
}

void clear_fix_for_stop() {
  clear_position();
  put<int32_t>(gps_update_count, 0);
}

void reset_fix() {
  clear_position();
  put<uint8_t>(gps_rateV, 0);
  put<char>(lat_pV, 0);
  put<char>(longi_pV, 0);
  put<uint32_t>(latitudeVB, 0);
  put<uint32_t>(longitudeVB, 0);
}

}  // namespace

// --- checksum and fields ------------------------------------------------------------------------

int check_data_invalid(const char* text) {
  // Returns 1 for a good sentence, despite the name. The checksum is the XOR of the bytes between
  // "$" and "*", both excluded: "$A*41" passes because 'A' is 0x41. The "*" is searched from the
  // "$" on, so one in a leading fragment is not taken.
  if (text == nullptr) return 0;
  const char* dollar = std::strchr(text, '$');
  if (dollar == nullptr) return 0;
  const char* star = std::strchr(dollar, '*');
  if (star == nullptr) return 0;
  unsigned sum = 0;
  for (const char* p = dollar + 1; p < star; ++p) sum ^= static_cast<uint8_t>(*p);
  const unsigned received = received_checksum(star);
  if (sum == received) return 1;
  kesto_log(0, "%d:%s .. crc:%02x/%02x\n", __LINE__, __func__, sum, received);
  return 0;
}

int get_offset_value_list(const char* text, int n, char* f0, char* f1, char* f2, char* f3) {
  if (text == nullptr || text[0] == '\0' || n < 1) return 0;
  // Fields count from the sentence the checksum covers: the first "$" (a text may begin with the
  // tail of another sentence). A text without one counts from its start.
  const char* dollar = std::strchr(text, '$');
  const char* p = dollar != nullptr ? dollar : text;
  // Field n starts right after the n-th comma: in the GGA example n = 2 passes the commas after
  // "$GPGGA" and "123519" and lands on "4807.038".
  for (int commas = 0; commas < n; ++commas) {
    p = std::strchr(p, ',');
    if (p == nullptr) return 0;
    ++p;
  }
  if (field_end(*p)) return 0;  // also: the n-th comma is the last character
  char* outs[4] = {f0, f1, f2, f3};
  size_t len[4] = {0, 0, 0, 0};
  bool stored = false;
  for (int f = 0; f < 4; ++f) {
    while (!field_end(*p) && *p != ',') {
      // Fields with a null output are stepped over without a length check, so an overlong field
      // nobody asked for doesn't reject the sentence.
      if (outs[f] != nullptr) {
        if (len[f] >= kNmeaFieldMax) {
          // The field does not fit its buffer: the sentence is not usable.
          for (int k = 0; k < 4; ++k) {
            if (outs[k] != nullptr) std::memset(outs[k], 0, kNmeaFieldSize);
          }
          return 0;
        }
        outs[f][len[f]++] = *p;
        stored = true;
      }
      ++p;
    }
    if (outs[f] != nullptr) outs[f][len[f]] = '\0';
    // The sentence may end before four fields were read; outputs not reached keep the caller's
    // zero fill and so read as empty text.
    if (*p != ',') break;
    ++p;
  }
  return stored ? 1 : 0;
}

// Splits the text after the degree digits and adds minutes / 60. "4807.038" with 2 digits is 48 +
// 7.038 / 60 = 48.1173, giving 48117300; "01131.000" with 3 is 11 + 31 / 60, giving 11516667.
int32_t name_text_2_float(const char* text, int degree_digits) {
  if (text == nullptr) return 0;
  char deg[kNmeaFieldSize] = {};
  const size_t len = std::strlen(text);
  size_t d = degree_digits < 0 ? 0 : static_cast<size_t>(degree_digits);
  // A text shorter than its degree digits is all degrees with 0 minutes; this clamp keeps text + d
  // inside the string, and the next one leaves room for the terminator in deg.
  if (d > len) d = len;
  if (d > kNmeaFieldMax) d = kNmeaFieldMax;
  std::memcpy(deg, text, d);
  const double degrees = std::strtod(deg, nullptr);
  const double minutes = std::strtod(text + d, nullptr);
  // Printed without decimals and read back, as the fix model has always rounded.
  char num[kNumTextSize];
  std::snprintf(num, sizeof num, "%.0lf", (degrees + minutes / 60.0) * 1000000.0);
  return field_int(num);
}

// --- sentences ----------------------------------------------------------------------------------

// $GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47
// time, latitude, N/S, longitude, E/W, fix quality, satellites used, HDOP, altitude, M, ...
int check_gps_gga(const char* text) {
  if (text == nullptr || check_data_invalid(text) == 0) return 0;
  char quality[kNmeaFieldSize] = {};
  char used[kNmeaFieldSize] = {};
  char hdop[kNmeaFieldSize] = {};
  char alt[kNmeaFieldSize] = {};
  if (get_offset_value_list(text, 6, quality, used, hdop, alt) == 0) return 0;
  // Quality 0 means no fix. Zeroing the satellite count also makes the RMC and VTG checks of the
  // same pass refuse their sentences; the last coordinates stay as they were.
  if (field_int(quality) == 0) {
    put<uint8_t>(satellites_countV, 0);
    return 0;
  }
  put<uint8_t>(satellites_countV, static_cast<uint8_t>(field_int(used) & 0xFF));
  put<int32_t>(altitudeV, field_int(alt));

  char lat[kNmeaFieldSize] = {};
  char ns[kNmeaFieldSize] = {};
  char lon[kNmeaFieldSize] = {};
  char ew[kNmeaFieldSize] = {};
  if (get_offset_value_list(text, 2, lat, ns, lon, ew) == 0) return 0;
  const uint32_t la = static_cast<uint32_t>(name_text_2_float(lat, 2));
  const uint32_t lo = static_cast<uint32_t>(name_text_2_float(lon, 3));
  put<uint32_t>(latitudeV, la);
  put<char>(lat_pV, ns[0]);
  put<uint32_t>(longitudeV, lo);
  put<char>(longi_pV, ew[0]);
  // The engine store keeps its last sentence, so an engine that falls silent delivers the same GGA
  // text on each pass and is counted here just like one repeating a position. Both coordinates
  // must match; a change in either restarts the count.
  if (lo == get(longitudeVB) && la == get(latitudeVB)) {
    gps_update_count.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  put<uint32_t>(longitudeVB, lo);
  put<uint32_t>(latitudeVB, la);
  put<int32_t>(gps_update_count, 0);
  std::printf("%s:lat_pV:%c/latitudeV:%u/longi_pV:%c/longitudeV:%u/satellites_countV:%u/altitudeV:%d\n",
              __func__, ns[0], la, ew[0], lo, static_cast<unsigned>(get(satellites_countV)), get(altitudeV));
  return 1;
}

// $GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A  (field 8: course)
int check_gps_rmc(const char* text) {
  // Relies on check_gps_gga having run earlier in the pass, since the satellite count is the gate.
  // The course loses its decimals: "084.4" is stored as 84.
  if (text == nullptr || check_data_invalid(text) == 0 || get(satellites_countV) == 0) return 0;
  char course[kNmeaFieldSize] = {};
  if (get_offset_value_list(text, 8, course, nullptr, nullptr, nullptr) == 0) return 0;
  put<int32_t>(azimuthV, field_int(course));
  return 1;
}

// $GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48  (field 7: speed in km/h)
int check_gps_vtg(const char* text) {
  if (text == nullptr || check_data_invalid(text) == 0 || get(satellites_countV) == 0) return 0;
  char speed[kNmeaFieldSize] = {};
  if (get_offset_value_list(text, 7, speed, nullptr, nullptr, nullptr) == 0) return 0;
  put<uint8_t>(gps_rateV, static_cast<uint8_t>(field_int(speed) & 0xFF));
  return 1;
}

// The text is ignored, because one GSV sentence is only part of a group; the data comes from the
// group the callback thread completed. With an unusable group the previous figure stays.
int check_gps_gsv(const char* /*text*/) {
  gps_snr_list_t list;
  if (qx410_get_excellent_gpgsv_data(&list) == 0) return 1;
  // The zero fill matters when fewer than four satellites are strong: 40, 35 and 22 sum to 97,
  // with the fourth place adding 0.
  uint8_t snr[kSnrListMax] = {};
  for (int i = 0; i < list.count; ++i) snr[i] = static_cast<uint8_t>(field_int(list.item[i].snr) & 0xFF);
  ar_quicksort(snr, list.count);
  unsigned sum = 0;
  for (int i = 0; i < kSnrSumPlaces; ++i) sum += snr[i];
  put<uint16_t>(gps_snr_num, static_cast<uint16_t>(sum));
  return 1;
}

int check_gps_nmea_data(const gps_nmea_set_t* set) {
  if (set == nullptr) return 0;
  // GGA first: course and speed are taken only while it reports a fix.
  check_gps_gga(set->slot[kSlotGga]);
  check_gps_rmc(set->slot[kSlotRmc]);
  check_gps_vtg(set->slot[kSlotVtg]);
  check_gps_gsv(set->slot[kSlotGsv]);
  return 0;
}

// --- satellite view -----------------------------------------------------------------------------

// $GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00*74
// sentences in the group, this sentence's number, satellites in view, then 4 x {PRN, el, az, SNR}
int qx410_get_all_gpgsv_data(const char* text) {
  // Must not lock gps_nmea_mut itself: the indication handler already holds it, and std::mutex is
  // not recursive.
  if (text == nullptr || check_data_invalid(text) == 0) return 0;
  char total[kNmeaFieldSize] = {};
  char number[kNmeaFieldSize] = {};
  if (get_offset_value_list(text, 1, total, number, nullptr, nullptr) == 0) return 0;
  const int32_t t = field_int(total);
  const int32_t k = field_int(number);
  // Sentence 1 opens a new group and drops whatever was collected before, including a group whose
  // last sentence never came.
  if (k == 1) gpgsv_data.count = 0;
  int result = 0;
  if (gpgsv_data.count >= 0 && gpgsv_data.count < kGsvGroupSlots) {
    char* slot = gpgsv_data.slot[gpgsv_data.count];
    std::memset(slot, 0, kNmeaSlotSize);
    // Copies at most 200 characters into a cleared slot of 201 bytes, so the text stays
    // terminated.
    std::strncpy(slot, text, kNmeaTextMax);
    ++gpgsv_data.count;
    result = 1;
  }
  if (k == t) {
    std::memset(&gpgsv_info, 0, sizeof gpgsv_info);
    std::memcpy(&gpgsv_info, &gpgsv_data, sizeof gpgsv_info);
  }
  return result;
}

// Takes gps_nmea_mut, so callers must not hold it. The list is a copy and can be used after the
// lock is gone.
int qx410_get_excellent_gpgsv_data(gps_snr_list_t* list) {
  if (list == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gps_nmea_mut);
  return excellent_of(gpgsv_info, list);
}

// A bubble sort in place: each outer pass moves the smallest remaining byte to the end. {22, 40,
// 35} becomes {40, 35, 22} in the first pass. The quadratic cost is small for the at most 32
// entries check_gps_gsv passes.
void ar_quicksort(uint8_t* bytes, int count) {
  if (bytes == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < count - i - 1; ++j) {
      if (bytes[j] < bytes[j + 1]) {
        const uint8_t x = bytes[j];
        bytes[j] = bytes[j + 1];
        bytes[j + 1] = x;
      }
    }
  }
}

// Counts satellites, unlike gps_snr_num, which is a sum. The list already leaves out SNR values up
// to kStrongSnr, so a threshold below 20 gives the same result as 20.
int iot_get_gps_snr_num(unsigned threshold) {
  gps_snr_list_t list;
  if (qx410_get_excellent_gpgsv_data(&list) == 0 || list.count == 0) return 0;
  int n = 0;
  for (int i = 0; i < list.count; ++i) {
    if (static_cast<uint8_t>(field_int(list.item[i].snr) & 0xFF) > threshold) ++n;
  }
  return n;
}

// --- the fix ------------------------------------------------------------------------------------

int get_gps_list(char* longi_p, int32_t* longitude, char* lat_p, uint32_t* latitude, uint8_t* rate,
                 uint16_t* snr_sum, int32_t* altitude, int32_t* azimuth) {
  if (longi_p) *longi_p = get(longi_pV);
  if (longitude) *longitude = static_cast<int32_t>(get(longitudeV));
  if (lat_p) *lat_p = get(lat_pV);
  if (latitude) *latitude = get(latitudeV);
  if (rate) *rate = get(gps_rateV);
  if (snr_sum) *snr_sum = get(gps_snr_num);
  if (altitude) *altitude = get(altitudeV);
  if (azimuth) *azimuth = get(azimuthV);
  const uint8_t sats = get(satellites_countV);
  // The outputs above are filled either way, so callers must use the result to tell a valid fix: 2
  // satellites return 0, 3 return 3.
  if (get(gps_enable_flag) == 0 || sats < kMinFixSatellites) return 0;
  return sats;
}

namespace {
// A magnitude and its hemisphere letter as one signed value; the negation is done on the unsigned
// value, so a magnitude beyond INT32_MAX (a nonsense sentence) wraps instead of overflowing.
int32_t signed_udeg(uint32_t magnitude, char hemisphere, char negative) {
  return static_cast<int32_t>(hemisphere == negative ? 0U - magnitude : magnitude);
}
}  // namespace

int get_gps_position(gps_position_t* pos) {
  if (pos == nullptr) return 0;
  char lon_p = 0;
  int32_t lon = 0;
  char lat_p = 0;
  uint32_t lat = 0;
  const int sats = get_gps_list(&lon_p, &lon, &lat_p, &lat, &pos->speed, &pos->snr_sum, &pos->altitude_m,
                                &pos->course_deg);
  pos->lat_udeg = signed_udeg(lat, lat_p, 'S');
  pos->lon_udeg = signed_udeg(static_cast<uint32_t>(lon), lon_p, 'W');
  pos->satellites = static_cast<uint8_t>(sats);
  return sats >= kMinFixSatellites ? 1 : 0;
}

// --- engine switch and loop ---------------------------------------------------------------------

int gps_module_ctl(int flag) {
  // Held across the whole engine start or stop, which take gps_nmea_mut inside. A caller must
  // therefore not hold gps_nmea_mut.
  std::lock_guard<std::mutex> lock(g_ctl_mut);
  if (flag == 1) {
    if (get(gps_enable_flag) != 0) return 1;
    std::printf(" --- Start GPS --- \n");
    // Set before the start: a failed start is retried through the loop's no-fix rule.
    put<int32_t>(gps_enable_flag, 1);
    return qx410_loc_start_navigation();
  }
  const int32_t on = get(gps_enable_flag);
  if (on != 1) return on;
  std::printf(" --- Stop GPS --- \n");
  // Cleared whatever the stop returns. After a failed start there is no session and the stop gives
  // -1, yet the next gps_module_ctl(1) must be able to try again.
  put<int32_t>(gps_enable_flag, 0);
  return qx410_loc_stop_navigation();
}

int get_gps_enable_flag() { return get(gps_enable_flag); }

void gps_loop_pass(GpsLoopCounters* c) {
  // Activity: the bike switched on or moved.
  if (get_system_status() == 1 || get_ebike_move_status() == 1) {
    // Consumes the movement report, so one movement counts as activity once. Activity also drops
    // the back-off to 300 and, if the engine was just forced off, starts it again on this pass.
    set_ebike_move_status(0);
    c->restart_threshold = kGpsRestartStep;
    gps_module_ctl(1);
    c->stop_interval_count = 0;
  } else if (c->stop_interval_count > c->restart_threshold) {
    // Back-off retry without activity. The first forced stop raises the threshold from 300 to 600,
    // so the start comes once the off count reaches 601; the next stall makes it 900.
    gps_module_ctl(1);
    c->stop_interval_count = 0;
  }

  if (get(gps_enable_flag) != 1) {
    ++c->stop_interval_count;
    put<int32_t>(gps_update_count, 0);
    c->low_sat_count = 0;
    std::printf("gps_stop_interval_cnt %d...\r\n", static_cast<int>(c->stop_interval_count));
    return;
  }

  gps_nmea_set_t set;
  std::memset(&set, 0, sizeof set);
  // The result can be ignored: with no session the set stays zeroed, the sentence checks reject
  // the empty texts, and the satellite count left at 0 by the last clearing lets low_sat_count
  // grow.
  qx410_loc_get_nmea_info(&set);
  check_gps_nmea_data(&set);

  if (get(satellites_countV) > 2) {
    c->low_sat_count = 0;
  } else {
    ++c->low_sat_count;
  }
  if (c->low_sat_count < kGpsStallPasses && static_cast<uint32_t>(get(gps_update_count)) < kGpsStallPasses) {
    return;
  }

  std::printf("satellites_countV_3_cnt %d...\r\n", static_cast<int>(c->low_sat_count));
  std::printf("gps_update_count %d...\r\n", static_cast<int>(get(gps_update_count)));
  c->restart_threshold += kGpsRestartStep;
  gps_module_ctl(0);
  // Both stall counters must go back to 0 here. With the bike on, the next pass restarts the
  // engine without going through the off branch, and a leftover 300 could stop it again at once.
  c->low_sat_count = 0;
  clear_fix_for_stop();
  std::printf(" --- Stop GPS ,Preparing to reload GPS \n");
}

void gps_handle_loop() {
  platform::set_timer_slack(platform::kLoopTimerSlackNs);
  // The engine is switched on once at thread start, whatever the bike's state; later switching is
  // up to gps_loop_pass.
  gps_module_ctl(1);
  GpsLoopCounters c;
  platform::Steady::time_point next = platform::steady_now();
  for (;;) {
    platform::sleep_period(&next, kLoopPeriod);
    gps_loop_pass(&c);
  }
}

int init_gps() {
  // Done before the thread exists, so the reset cannot overwrite values of a running loop. The
  // result is 0 when the thread cannot be started.
  reset_fix();
  if (platform::start_thread("gps", gps_handle_loop) != 0) {
    mlog(0, "%d/%s gps thread not started\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

void nmea_reset_for_test() {
  reset_fix();
  put<uint16_t>(gps_snr_num, 0);
  put<int32_t>(gps_update_count, 0);
  put<int32_t>(gps_enable_flag, 0);
  std::lock_guard<std::mutex> lock(gps_nmea_mut);
  std::memset(&gpgsv_data, 0, sizeof gpgsv_data);
  std::memset(&gpgsv_info, 0, sizeof gpgsv_info);
}

int32_t gps_update_count_for_test() { return get(gps_update_count); }
