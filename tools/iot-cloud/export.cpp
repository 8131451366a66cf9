/*
 * Writes telemetry records to a CSV table and to GPX tracks. The CSV side appends and flushes one
 * row per record, while the GPX side keeps its points in memory by imei and rewrites the whole
 * file for each new point. Both read values through field_value, so a field without data is left
 * out or blank rather than shown as a number.
 */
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

// Opening with "w" empties an existing file. If that fails f_ stays null, and add() and the
// destructor do nothing.
CsvExport::CsvExport(const std::string& path) {
  f_ = std::fopen(path.c_str(), "w");
  if (f_ == nullptr) return;
  std::fprintf(f_, "received_utc,imei,kind,record_utc");
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    // Skips the same filler fields as add(), in the same table order; the two loops must stay in
    // step or values land under the wrong headings.
    if (fl.type != cloud::FieldType::kFiller) std::fprintf(f_, ",%s", fl.name);
  }
  std::fprintf(f_, "\n");
  std::fflush(f_);
}

CsvExport::~CsvExport() {
  if (f_ != nullptr) std::fclose(f_);
}

void CsvExport::add(const TelemetryRecord& r, uint32_t received_utc) {
  if (f_ == nullptr) return;
  std::fprintf(f_, "%s,%s,%s,%s", iso_utc(received_utc).c_str(), r.imei.c_str(), r.stored ? "stored" : "live",
               iso_utc(record_time(r, received_utc)).c_str());
  for (const cloud::Field& fl : cloud::kTelemetryFields) {
    if (fl.type == cloud::FieldType::kFiller) continue;
    int64_t v = 0;
    if (field_value(r.record, fl.name, &v)) {
      std::fprintf(f_, ",%lld", static_cast<long long>(v));
    } else {
      // An empty cell keeps the later columns in place.
      std::fprintf(f_, ",");
    }
  }
  std::fprintf(f_, "\n");
  std::fflush(f_);
}

// False means the file could not be written; a record without a position returns true.
bool GpxExport::add(const TelemetryRecord& r, uint32_t received_utc) {
  int64_t lat = 0, lon = 0;
  if (!field_value(r.record, "latitude_udeg", &lat) || !field_value(r.record, "longitude_udeg", &lon)) {
    return true;  // no fix: nothing to draw
  }
  Point p{};
  p.time = record_time(r, received_utc);
  p.lat_udeg = static_cast<int32_t>(lat);
  p.lon_udeg = static_cast<int32_t>(lon);
  p.has_ele = field_value(r.record, "altitude_m", &p.ele_m);
  // -1 marks a missing speed, and likewise missing bits, which write() then omits. A missing alarm
  // counts as 0 and is written.
  if (!field_value(r.record, "bike_speed", &p.speed)) p.speed = -1;
  if (!field_value(r.record, "motion_alarm", &p.alarm)) p.alarm = 0;
  if (!field_value(r.record, "bits_field8", &p.bits)) p.bits = -1;
  auto& track = tracks_[r.imei];
  // Keeps each track sorted by time although replayed records arrive late: 15 goes between 10 and
  // 20, and a second 20 goes after the first.
  auto at = std::upper_bound(track.begin(), track.end(), p.time,
                             [](uint32_t t, const Point& q) { return t < q.time; });
  track.insert(at, p);
  return write();
}

bool GpxExport::write() const {
  // Placed beside the target so that the rename stays within one file system.
  const std::string tmp = path_ + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<gpx version=\"1.1\" creator=\"iot-cloud\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
               "xmlns:iot=\"urn:iotsvr:telemetry\">\n");
  for (const auto& [imei, points] : tracks_) {
    std::fprintf(f, " <trk><name>%s</name><trkseg>\n", imei.c_str());
    for (const Point& p : points) {
      // Stored in millionths of a degree: 1500000 prints as 1.500000.
      std::fprintf(f, "  <trkpt lat=\"%.6f\" lon=\"%.6f\">", p.lat_udeg / 1e6, p.lon_udeg / 1e6);
      if (p.has_ele) std::fprintf(f, "<ele>%lld</ele>", static_cast<long long>(p.ele_m));
      std::fprintf(f, "<time>%s</time><extensions>", iso_utc(p.time).c_str());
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
  // fclose stands first so that it runs even after a failed flush. On failure the previous file is
  // left in place.
  ok = std::fclose(f) == 0 && ok;
  // Replaced whole: a reader opening it meanwhile sees the previous complete file.
  return ok && std::rename(tmp.c_str(), path_.c_str()) == 0;
}

}  // namespace iotcloud
