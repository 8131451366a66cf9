// The modem's location engine: serves the LOC substitute of the library (platform/loc.h) on the
// platform socket and, while a positioning session runs, sends the GPS talker's NMEA sentences
// once a second: GGA, RMC, VTG, GSA, a GSV group and GLL for a position that travels along a
// route of way-points at a set speed. Or it replays a capture file, one GGA-led group a second.
//
// Scenarios ("iot-sim ctl model gnss scenario NAME"):
//   route    a fix that follows the route (the default)
//   nofix    no satellites, fix quality 0
//   fixlost  satellites in view but weak, fix quality 0
//   frozen   the engine repeats the last second's sentences unchanged
//   talkers  other talkers' sentences ($GNGGA, $GLGSV, $BDGSV) mixed in
//   badcrc   every other sentence with a corrupted checksum
// Further commands: "route KMH LAT,LON LAT,LON ...", "replay FILE", "status".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "base/le.h"
#include "platform/loc.h"
#include "simulator/model.h"
#include "simulator/platform_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 8;
constexpr int kMaxWaypoints = 16;
constexpr int kSatellites = 10;
constexpr int kSatsPerGsv = 4;
constexpr size_t kSentenceCap = kLocNmeaTextSize;
// The fullest generated second is the talkers one with 11 sentences: eight GPS sentences and three
// from other talkers. A replayed group stops at this limit and the rest of it follows in the next
// second.
constexpr int kMaxSentences = 16;  // in one second
constexpr double kEarthRadius = 6371000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr auto kPeriod = std::chrono::seconds(1);

enum Scenario { kRoute, kNoFix, kFixLost, kFrozen, kTalkers, kBadCrc };
// Indexed by Scenario and searched by control(), which casts the index back to the enum, so both
// lists must keep the same order.
constexpr const char* kScenarioNames[] = {"route", "nofix", "fixlost", "frozen", "talkers", "badcrc"};

// One session slot. A slot is taken by open, gets sentences only between start and stop, and is
// free again once used is false.
struct Client {
  bool used;
  bool started;
  uint32_t id;
};

struct Waypoint {
  double lat, lon;  // degrees
};

struct Satellite {
  int prn, elevation, azimuth, snr;
};

// All of it is touched on the event loop only. The position (lat, lon, course) is derived by
// place() from route, segment and along, so whoever changes those three must call place()
// afterwards.
struct State {
  Client clients[kMaxClients];
  uint32_t next_id = 1;
  Scenario scenario = kRoute;
  Waypoint route[kMaxWaypoints];
  int waypoints = 0;
  double speed_kmh = 18.0;
  // Index of the way-point the current leg starts from; the leg ends at the next one, wrapping to
  // 0 after the last.
  int segment = 0;
  double along = 0;  // metres along the current segment
  double lat = 0, lon = 0, course = 0;
  FILE* replay = nullptr;
  char pending_line[kSentenceCap];  // the replay's GGA that starts the next second
  bool have_pending = false;
  // When the next group of sentences is owed. It has a meaning only while some session is started,
  // which is why tick() and due() ask any_started() first.
  Clock::time_point next_emit{};
  uint64_t seconds_sent = 0;
  uint64_t sentences_sent = 0;
  // the last second, for the frozen engine
  char last[kMaxSentences][kSentenceCap];
  int last_count = 0;
};
State g;

// The fixed sky behind the GSV sentences: number, elevation and azimuth in degrees, and signal
// strength. The weak scenario divides the strengths by 3, so 45 is reported as 15.
constexpr Satellite kSky[kSatellites] = {
    {2, 67, 296, 45},  {5, 40, 246, 38},  {7, 57, 208, 33}, {9, 42, 67, 25},   {12, 25, 170, 19},
    {14, 14, 311, 21}, {17, 33, 102, 29}, {19, 8, 20, 12},  {24, 51, 150, 40}, {28, 18, 270, 24},
};

Client* client(uint32_t id) {
  for (Client& c : g.clients) {
    // A free slot has id 0, so without the used test a request carrying id 0 would find one.
    if (c.used && c.id == id) return &c;
  }
  return nullptr;
}

bool any_started() {
  for (const Client& c : g.clients) {
    if (c.used && c.started) return true;
  }
  return false;
}

// --- sending ---

// One sentence text to every started session (each client gets its own indication).
void indicate(const char* text) {
  uint8_t payload[kLocClientIdSize + kSentenceCap] = {};
  const size_t len = std::strlen(text);
  for (const Client& c : g.clients) {
    if (!c.used || !c.started) continue;
    put_le32(payload, c.id);
    std::memcpy(payload + kLocClientIdSize, text, len);
    sim::platform_indicate(simlink::kServiceLoc, kLocIndNmea, payload, kLocClientIdSize + len + 1);
  }
  ++g.sentences_sent;
  if (g.last_count < kMaxSentences) std::snprintf(g.last[g.last_count++], kSentenceCap, "%s", text);
}

// "$" + body + "*hh\r\n"; corrupt flips the checksum.
void sentence(bool corrupt, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sentence(bool corrupt, const char* fmt, ...) {
  // Framing adds six characters ($, *, two hex digits, CR, LF) and a terminating zero, so a body
  // cut to this size still fits into text with its checksum whole.
  char body[kSentenceCap - 8];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  unsigned sum = 0;
  // The NMEA checksum is the XOR of the characters between $ and *, both excluded. XOR with a
  // non-zero value changes it every time, so a corrupted sentence cannot match by chance.
  for (const char* p = body; *p != '\0'; ++p) sum ^= static_cast<uint8_t>(*p);
  if (corrupt) sum ^= 0x5A;
  char text[kSentenceCap];
  std::snprintf(text, sizeof text, "$%s*%02X\r\n", body, sum);
  indicate(text);
}

// ddmm.mmmm / dddmm.mmmm and the hemisphere.
void coordinate(double deg, int degree_digits, char* out, size_t cap) {
  // The sign is dropped here and the caller supplies the hemisphere letter. 48.1173 becomes 48 and
  // 0.1173 * 60 = 7.038, printed as 4807.0380; the zero-padded width of 7 keeps the minutes at two
  // digits before the point. Longitude 11.5167 gives 01131.0020.
  const double a = std::fabs(deg);
  const int whole = static_cast<int>(a);
  const double minutes = (a - whole) * 60.0;
  std::snprintf(out, cap, degree_digits == 2 ? "%02d%07.4f" : "%03d%07.4f", whole, minutes);
}

// --- the route ---

double distance(const Waypoint& a, const Waypoint& b) {
  // Treats the short leg as flat: a degree of longitude shrinks with the cosine of the mean
  // latitude. The first default leg has 0.0030 degrees of latitude (334 m) and 0.0035 of longitude
  // (260 m), so it is about 423 m long.
  const double x = (b.lon - a.lon) * kPi / 180.0 * std::cos((a.lat + b.lat) / 2 * kPi / 180.0);
  const double y = (b.lat - a.lat) * kPi / 180.0;
  return std::sqrt(x * x + y * y) * kEarthRadius;
}

void place() {
  if (g.waypoints == 0) return;
  // A single way-point has no leg, so the position is fixed there and the course keeps its last
  // value.
  if (g.waypoints == 1) {
    g.lat = g.route[0].lat;
    g.lon = g.route[0].lon;
    return;
  }
  const Waypoint& a = g.route[g.segment];
  const Waypoint& b = g.route[(g.segment + 1) % g.waypoints];
  const double len = distance(a, b);
  // Two equal way-points make a leg of length 0; the test avoids dividing by it.
  const double f = len > 0 ? g.along / len : 0;
  g.lat = a.lat + (b.lat - a.lat) * f;
  g.lon = a.lon + (b.lon - a.lon) * f;
  const double dx = (b.lon - a.lon) * std::cos(a.lat * kPi / 180.0);
  const double dy = b.lat - a.lat;
  // With east as the first argument and north as the second, atan2 gives the angle clockwise from
  // north. Its range is -180 to 180, so due west comes out as -90 and the added 360 and fmod turn
  // it into 270.
  g.course = std::fmod(std::atan2(dx, dy) * 180.0 / kPi + 360.0, 360.0);
}

// The route is a closed loop: after the last way-point the rider heads back to the first.
void advance(double seconds) {
  if (g.waypoints < 2) return;
  double step = g.speed_kmh / 3.6 * seconds;
  // One step may cross several way-points. At 98 m of a 100 m leg, a 5 m step uses 2 m, moves to
  // the next leg and goes 3 m into it. Legs of length 0 use up nothing, so the guard ends the loop
  // when all way-points are the same.
  for (int guard = 0; guard < 4 * kMaxWaypoints && step > 0; ++guard) {
    const double len = distance(g.route[g.segment], g.route[(g.segment + 1) % g.waypoints]);
    if (g.along + step < len) {
      g.along += step;
      break;
    }
    step -= len - g.along;
    g.along = 0;
    g.segment = (g.segment + 1) % g.waypoints;
  }
  place();
}

void default_route() {
  // a loop through the old town, from the receiver manual's example position
  const Waypoint r[] = {{48.1173, 11.5167}, {48.1203, 11.5202}, {48.1221, 11.5150}, {48.1190, 11.5101}};
  g.waypoints = 4;
  for (int i = 0; i < 4; ++i) g.route[i] = r[i];
  g.segment = 0;
  g.along = 0;
  // 18 km/h is 5 m per emitted second.
  g.speed_kmh = 18.0;
  place();
}

// --- one second of sentences ---

void emit_route_second(bool fix, bool weak, bool talkers, bool badcrc) {
  // Time and date come from the wall clock in UTC, while the pace of the seconds comes from the
  // steady clock.
  const time_t now = std::time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  char hms[40];
  char dmy[40];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", t.tm_hour, t.tm_min, t.tm_sec);
  std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
  char lat[20];
  char lon[20];
  coordinate(g.lat, 2, lat, sizeof lat);
  coordinate(g.lon, 3, lon, sizeof lon);
  const char ns = g.lat < 0 ? 'S' : 'N';
  const char ew = g.lon < 0 ? 'W' : 'E';
  const double knots = g.speed_kmh / 1.852;
  int n = 0;
  // Counts only the sentences that ask it, starting at 0 each second. With badcrc and a fix, GGA,
  // VTG and the first and third GSV are therefore corrupted, and RMC, GSA, the second GSV and GLL
  // stay intact.
  auto bad = [&] { return badcrc && (n++ % 2 == 0); };

  if (talkers)
    sentence(false, "GNGGA,%s,%s,%c,%s,%c,1,12,0.6,520.0,M,47.0,M,,", hms, "0000.0000", 'N', "00000.0000",
             'E');
  if (fix) {
    sentence(bad(), "GPGGA,%s,%s,%c,%s,%c,1,08,0.9,519.4,M,47.0,M,,", hms, lat, ns, lon, ew);
    sentence(bad(), "GPRMC,%s,A,%s,%c,%s,%c,%.1f,%.1f,%s,,,A", hms, lat, ns, lon, ew, knots, g.course, dmy);
    sentence(bad(), "GPVTG,%.1f,T,,M,%.1f,N,%.1f,K,A", g.course, knots, g.speed_kmh);
    sentence(bad(), "GPGSA,A,3,02,05,07,09,14,17,24,28,,,,,1.6,0.9,1.3");
  } else {
    sentence(bad(), "GPGGA,%s,,,,,0,00,99.9,,M,,M,,", hms);
    sentence(bad(), "GPRMC,%s,V,,,,,,,%s,,,N", hms, dmy);
    sentence(bad(), "GPVTG,,T,,M,,N,,K,N");
    sentence(bad(), "GPGSA,A,1,,,,,,,,,,,,,99.9,99.9,99.9");
  }
  if (talkers) sentence(false, "GLGSV,1,1,02,65,40,100,45,66,20,200,44");
  // Satellites can be listed without a fix: fixlost passes weak alone and gets the empty GGA and
  // RMC above together with the full list.
  const int sats = fix || weak ? kSatellites : 0;
  if (sats == 0) {
    sentence(bad(), "GPGSV,1,1,00");
  } else {
    // Rounds up: 10 satellites at 4 a sentence give (10 + 3) / 4 = 3 sentences with 4, 4 and 2
    // entries.
    const int groups = (sats + kSatsPerGsv - 1) / kSatsPerGsv;
    for (int k = 0; k < groups; ++k) {
      char body[kSentenceCap];
      int len = std::snprintf(body, sizeof body, "GPGSV,%d,%d,%02d", groups, k + 1, sats);
      for (int j = k * kSatsPerGsv; j < sats && j < (k + 1) * kSatsPerGsv; ++j) {
        const Satellite& s = kSky[j];
        const int snr = weak ? s.snr / 3 : s.snr;
        len += std::snprintf(body + len, sizeof body - static_cast<size_t>(len), ",%02d,%02d,%03d,%02d",
                             s.prn, s.elevation, s.azimuth, snr);
      }
      sentence(bad(), "%s", body);
    }
  }
  if (talkers) sentence(false, "BDGSV,1,1,01,201,45,120,47");
  if (fix) {
    sentence(bad(), "GPGLL,%s,%c,%s,%c,%s,A,A", lat, ns, lon, ew, hms);
  } else {
    sentence(bad(), "GPGLL,,,,,%s,V,N", hms);
  }
}

// Lines of the capture up to (not including) the next GGA; the capture loops at its end.
void emit_replay_second() {
  int lines = 0;
  // The GGA that ended the previous group was already read from the file, so it is sent first.
  if (g.have_pending) {
    indicate(g.pending_line);
    g.have_pending = false;
    ++lines;
  }
  char line[kSentenceCap];
  // Two rewinds at most, so a capture without a single sentence ends the loop. Reaching the end
  // after some lines closes this second, and the next one starts at the top of the file.
  for (int rewinds = 0; rewinds < 2 && lines < kMaxSentences;) {
    if (std::fgets(line, sizeof line, g.replay) == nullptr) {
      std::rewind(g.replay);
      ++rewinds;
      if (lines > 0) break;
      continue;
    }
    if (line[0] != '$') continue;  // comments and the capture's header
    // Skipping $ and the two talker letters matches the GGA of any talker. The lines > 0 test lets
    // a GGA open a group instead of ending it.
    if (std::strncmp(line + 3, "GGA", 3) == 0 && lines > 0) {
      std::snprintf(g.pending_line, sizeof g.pending_line, "%s", line);
      g.have_pending = true;
      break;
    }
    indicate(line);
    ++lines;
  }
}

void emit_second() {
  // Repeats the recorded second, old time stamps included. Neither the route nor the replay file
  // moves on, so both continue from where they stood when another scenario is chosen.
  if (g.scenario == kFrozen && g.last_count > 0) {
    char copy[kMaxSentences][kSentenceCap];
    const int n = g.last_count;
    // indicate() writes to g.last while it sends, so the sentences are sent from a copy and
    // recorded again for the next repeat.
    std::memcpy(copy, g.last, sizeof copy);
    g.last_count = 0;
    for (int i = 0; i < n; ++i) indicate(copy[i]);
    ++g.seconds_sent;
    return;
  }
  g.last_count = 0;
  // An open capture takes the place of the generated route.
  if (g.replay != nullptr) {
    emit_replay_second();
  } else {
    advance(1.0);
    emit_route_second(g.scenario == kRoute || g.scenario == kTalkers || g.scenario == kBadCrc,
                      g.scenario == kFixLost, g.scenario == kTalkers, g.scenario == kBadCrc);
  }
  ++g.seconds_sent;
}

// --- the service ---

int32_t serve_loc(const sim::PlatformRequest& req, const uint8_t* p, size_t len, uint8_t* answer,
                  size_t* answer_len, void*) {
  switch (req.message) {
    case kLocMsgOpen: {
      if (len < 8) return simlink::kResultBadRequest;
      for (Client& c : g.clients) {
        if (c.used) continue;
        c = Client{true, false, g.next_id++};
        put_le32(answer, c.id);
        *answer_len = 4;
        return simlink::kResultOk;
      }
      return kLocFailBusy;
    }
    case kLocMsgRegisterMask:
      if (len < 12) return simlink::kResultBadRequest;
      return client(get_le32(p)) != nullptr ? simlink::kResultOk : kLocFailHandle;
    case kLocMsgSendReq: {
      if (len < 8) return simlink::kResultBadRequest;
      Client* c = client(get_le32(p));
      if (c == nullptr) return kLocFailHandle;
      const uint32_t id = get_le32(p + 4);
      if (id == kLocReqStart && len == 8 + kLocStartReqSize) {
        if (!any_started()) g.next_emit = Clock::now() + kPeriod;
        c->started = true;
      } else if (id == kLocReqStop && len == 8 + kLocStopReqSize) {
        c->started = false;
      } else {
        return kLocFailParameter;
      }
      // the engine's response indication: client id, status 0
      uint8_t ind[kLocClientIdSize + 4] = {};
      put_le32(ind, c->id);
      sim::platform_indicate(simlink::kServiceLoc, static_cast<uint16_t>(id), ind, sizeof ind);
      return simlink::kResultOk;
    }
    case kLocMsgClose: {
      if (len < 4) return simlink::kResultBadRequest;
      Client* c = client(get_le32(p));
      if (c == nullptr) return kLocFailHandle;
      *c = Client{};
      return simlink::kResultOk;
    }
    default:
      return simlink::kResultUnknownMessage;
  }
}

// --- the model ---

bool start(const sim::World&) {
  default_route();
  return sim::platform_register(simlink::kServiceLoc, serve_loc, nullptr) == 0;
}

void tick(Clock::time_point now) {
  if (!any_started() || now < g.next_emit) return;
  // Adding to the due time, not to now, keeps the beat from drifting: due at 10.00 and run at
  // 10.01, the next is 11.00. Run at 12.50 instead, 11.00 is already past, so the next is 13.50
  // and the missed seconds are not made up.
  g.next_emit += kPeriod;
  if (g.next_emit < now) g.next_emit = now + kPeriod;
  emit_second();
}

Clock::time_point due() { return any_started() ? g.next_emit : sim::kNotDue; }

void unit_started(int) {
  // Sessions do not outlive the unit's restart, but next_id, the scenario, the route and the
  // replay do.
  for (Client& c : g.clients) c = Client{};
}

// Whether a file to replay is an NMEA log: its first lines (up to kNmeaProbeLines that are not
// empty) are all sentences ("$" or "!", printable text, "*" and two hex digits at the end), and
// at least one has the right checksum (a log may hold a damaged sentence, not only damaged
// ones). The file is rewound; false with the reason in why.
constexpr int kNmeaProbeLines = 20;
bool looks_like_nmea(FILE* f, char* why, size_t cap) {
  char line[256];
  int lines = 0, good = 0;
  bool ok = true;
  while (ok && lines < kNmeaProbeLines && std::fgets(line, sizeof line, f) != nullptr) {
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (n == 0) continue;
    ++lines;
    bool text = line[0] == '$' || line[0] == '!';
    for (size_t i = 0; text && i < n; ++i) text = line[i] >= 0x20 && line[i] < 0x7F;
    const char* star = std::strrchr(line, '*');
    if (!text || star == nullptr || star + 3 != line + n ||
        !std::isxdigit(static_cast<unsigned char>(star[1])) ||
        !std::isxdigit(static_cast<unsigned char>(star[2]))) {
      std::snprintf(why, cap, "line %d is not a sentence", lines);
      ok = false;
      break;
    }
    unsigned sum = 0;
    for (const char* c = line + 1; c < star; ++c) sum ^= static_cast<unsigned char>(*c);
    if (sum == std::strtoul(star + 1, nullptr, 16)) ++good;
  }
  if (ok && lines == 0) {
    std::snprintf(why, cap, "no sentence in it");
    ok = false;
  } else if (ok && good == 0) {
    std::snprintf(why, cap, "no sentence with a right checksum in its first %d", lines);
    ok = false;
  }
  std::rewind(f);
  return ok;
}

int control(int argc, char** argv, char* out, size_t cap, size_t* len) {
  if (argc >= 1 && std::strcmp(argv[0], "status") == 0) {
    int sessions = 0;
    for (const Client& c : g.clients) sessions += c.used && c.started ? 1 : 0;
    return sim::model_reply(
        out, cap, len, 0,
        "sessions=%d scenario=%s replay=%d lat=%.6f lon=%.6f course=%.1f speed=%.1f seconds=%llu "
        "sentences=%llu\n",
        sessions, kScenarioNames[g.scenario], g.replay != nullptr ? 1 : 0, g.lat, g.lon, g.course,
        g.speed_kmh, static_cast<unsigned long long>(g.seconds_sent),
        static_cast<unsigned long long>(g.sentences_sent));
  }
  if (argc == 2 && std::strcmp(argv[0], "scenario") == 0) {
    for (int i = 0; i < static_cast<int>(std::size(kScenarioNames)); ++i) {
      if (std::strcmp(argv[1], kScenarioNames[i]) == 0) {
        g.scenario = static_cast<Scenario>(i);
        return sim::model_reply(out, cap, len, 0, "scenario %s\n", kScenarioNames[i]);
      }
    }
    return sim::model_reply(out, cap, len, -1, "unknown scenario %s\n", argv[1]);
  }
  if (argc >= 3 && std::strcmp(argv[0], "route") == 0) {
    char* end = nullptr;
    const double kmh = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(kmh >= 0 && kmh < 300))
      return sim::model_reply(out, cap, len, -1,
                              "route speed: '%s' is not a number of km/h from 0 to below 300\n", argv[1]);
    if (argc - 2 > kMaxWaypoints)
      return sim::model_reply(out, cap, len, -1, "route: %d way-points, at most %d\n", argc - 2,
                              kMaxWaypoints);
    Waypoint r[kMaxWaypoints];
    int n = 0;
    for (int i = 2; i < argc && n < kMaxWaypoints; ++i) {
      char tail = '\0';
      if (std::sscanf(argv[i], "%lf,%lf%c", &r[n].lat, &r[n].lon, &tail) != 2 ||
          !(std::fabs(r[n].lat) <= 90) || !(std::fabs(r[n].lon) <= 180)) {
        return sim::model_reply(
            out, cap, len, -1,
            "route way-point: '%s' is not LAT,LON (latitude -90 to 90, longitude -180 to 180 degrees)\n",
            argv[i]);
      }
      ++n;
    }
    std::memcpy(g.route, r, sizeof r);
    g.waypoints = n;
    g.segment = 0;
    g.along = 0;
    g.speed_kmh = kmh;
    place();
    return sim::model_reply(out, cap, len, 0, "route %d way-points at %.1f km/h\n", n, kmh);
  }
  if (argc == 2 && std::strcmp(argv[0], "replay") == 0) {
    FILE* f = std::fopen(argv[1], "r");
    if (f == nullptr)
      return sim::model_reply(out, cap, len, -1, "cannot open %s: %s\n", argv[1], std::strerror(errno));
    char why[96];
    if (!looks_like_nmea(f, why, sizeof why)) {
      std::fclose(f);
      return sim::model_reply(out, cap, len, -1, "%s is not an NMEA log: %s\n", argv[1], why);
    }
    if (g.replay != nullptr) std::fclose(g.replay);
    g.replay = f;
    g.have_pending = false;
    return sim::model_reply(out, cap, len, 0, "replaying %s\n", argv[1]);
  }
  return sim::model_reply(
      out, cap, len, -1,
      "usage: status | scenario route|nofix|fixlost|frozen|talkers|badcrc | route KMH LAT,LON... | "
      "replay FILE\n");
}

void stop() {
  if (g.replay != nullptr) std::fclose(g.replay);
  g.replay = nullptr;
}

const sim::Model kGnss = {"gnss", start, tick, unit_started, control, stop, nullptr, due};

}  // namespace

SIM_MODEL(kGnss)
