#include "iot-cloud/export.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "cloud/cloud_frame.h"

namespace iotcloud {

// A replayed record counts at the time it was made, not when it arrived; a live one has no time of
// its own.
uint32_t record_time(const TelemetryRecord& r, uint32_t received_utc) {
  return r.stored ? r.made_utc : received_utc;
}

std::string iso_utc(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  tm utc{};
  gmtime_r(&tt, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

namespace {

// The length of the UTF-8 sequence starting at s[i], or 0 when the bytes there are not a
// well-formed sequence.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

}  // namespace

std::string xml_text(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = utf8_sequence(s, i);
    if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      out += "\xEF\xBF\xBD";  // U+FFFD: a byte XML 1.0 cannot carry
      ++i;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string csv_field(const std::string& s) {
  std::string text;  // UTF-8 text: a byte that is not becomes U+FFFD
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(s, i, n);
      i += n;
    }
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

CsvExport::CsvExport(const std::string& path) {
  f_ = std::fopen(path.c_str(), "w");
  if (f_ == nullptr) return;
  std::fprintf(f_, "received_utc,imei,kind,record_utc");
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (fl.type != cloud::FieldType::kFiller) std::fprintf(f_, ",%s", fl.name);
  }
  std::fprintf(f_, "\r\n");
  std::fflush(f_);
}

CsvExport::~CsvExport() {
  if (f_ != nullptr) std::fclose(f_);
}

void CsvExport::add(const TelemetryRecord& r, uint32_t received_utc) {
  if (f_ == nullptr) return;
  std::fprintf(f_, "%s,%s,%s,%s", iso_utc(received_utc).c_str(), csv_field(r.imei).c_str(),
               r.stored ? "stored" : "live", iso_utc(record_time(r, received_utc)).c_str());
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (fl.type == cloud::FieldType::kFiller) continue;
    int64_t v = 0;
    if (field_value(r.record, fl.name, &v)) {
      std::fprintf(f_, ",%lld", static_cast<long long>(v));
    } else {
      std::fprintf(f_, ",");
    }
  }
  std::fprintf(f_, "\r\n");
  std::fflush(f_);
}

bool GpxExport::add(const TelemetryRecord& r, uint32_t received_utc) {
  int64_t lat = 0, lon = 0;
  if (!field_value(r.record, "latitude_udeg", &lat) || !field_value(r.record, "longitude_udeg", &lon)) {
    return true;  // no fix: nothing to draw
  }
  Point p{};
  p.time = record_time(r, received_utc);
  p.received = received_utc;
  p.stored = r.stored;
  p.lat_udeg = static_cast<int32_t>(lat);
  p.lon_udeg = static_cast<int32_t>(lon);
  p.has_ele = field_value(r.record, "altitude_m", &p.ele_m);
  if (!field_value(r.record, "bike_speed_0p1kmh", &p.speed)) p.speed = -1;
  if (!field_value(r.record, "motion_alarm", &p.alarm)) p.alarm = 0;
  if (!field_value(r.record, "bits_field8", &p.bits)) p.bits = -1;
  auto& track = tracks_[r.imei];
  auto at = std::upper_bound(track.begin(), track.end(), p.time,
                             [](uint32_t t, const Point& q) { return t < q.time; });
  track.insert(at, p);
  return write();
}

bool GpxExport::write() const {
  const std::string tmp = path_ + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<gpx version=\"1.1\" creator=\"iot-cloud\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
               "xmlns:iot=\"urn:iotsvr:telemetry\">\n");
  for (const auto& [imei, points] : tracks_) {
    std::fprintf(f, " <trk><name>%s</name><trkseg>\n", xml_text(imei).c_str());
    for (const Point& p : points) {
      std::fprintf(f, "  <trkpt lat=\"%.6f\" lon=\"%.6f\">", p.lat_udeg / 1e6, p.lon_udeg / 1e6);
      if (p.has_ele) std::fprintf(f, "<ele>%lld</ele>", static_cast<long long>(p.ele_m));
      // one time base: the record's own; when it reached the console beside it
      std::fprintf(f, "<time>%s</time><extensions><iot:received>%s</iot:received><iot:kind>%s</iot:kind>",
                   iso_utc(p.time).c_str(), iso_utc(p.received).c_str(), p.stored ? "stored" : "live");
      // the drive unit's speed field counts tenths of a km/h
      if (p.speed >= 0)
        std::fprintf(f, "<iot:speed_kmh>%.1f</iot:speed_kmh>", static_cast<double>(p.speed) / 10.0);
      std::fprintf(f, "<iot:motion_alarm>%lld</iot:motion_alarm>", static_cast<long long>(p.alarm));
      if (p.bits >= 0)
        std::fprintf(f, "<iot:status_bits>%lld</iot:status_bits>", static_cast<long long>(p.bits));
      std::fprintf(f, "</extensions></trkpt>\n");
    }
    std::fprintf(f, " </trkseg></trk>\n");
  }
  std::fprintf(f, "</gpx>\n");
  bool ok = std::fflush(f) == 0;
  ok = std::fclose(f) == 0 && ok;
  // Replaced whole: a reader opening it meanwhile sees the previous complete file.
  return ok && std::rename(tmp.c_str(), path_.c_str()) == 0;
}

}  // namespace iotcloud
