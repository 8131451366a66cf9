// Files for people rather than for programs, written by `iot-cloud watch` while it runs: a GPX
// track per unit and a CSV table of every telemetry record. Each is complete after every record
// (the GPX file is replaced whole, the CSV file gets one flushed row), so it can be opened at
// any time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "iot-cloud/console.h"

namespace iotcloud {

// The time a record stands for: its own for a stored record, the arrival for a live one.
uint32_t record_time(const TelemetryRecord& r, uint32_t received_utc);
// "2026-12-18T20:01:10Z"
std::string iso_utc(uint32_t t);

// Text for XML character data and attribute values: & < > " ' escaped, bytes that are not
// well-formed UTF-8 or not allowed in XML 1.0 replaced by U+FFFD.
std::string xml_text(const std::string& s);
// One CSV field as RFC 4180 has it: quoted (quotes doubled) when it holds , " CR or LF; bytes
// that are not well-formed UTF-8 replaced by U+FFFD.
std::string csv_field(const std::string& s);

// One row per telemetry record (RFC 4180: CRLF line ends, fields quoted where needed): arrival
// time, unit, kind, the record's time, then every field of the record by its name (with its
// unit), empty where the record holds no data.
class CsvExport {
 public:
  explicit CsvExport(const std::string& path);
  ~CsvExport();
  CsvExport(const CsvExport&) = delete;
  CsvExport& operator=(const CsvExport&) = delete;
  bool ok() const { return f_ != nullptr; }
  void add(const TelemetryRecord& r, uint32_t received_utc);

 private:
  FILE* f_ = nullptr;
};

// A GPX 1.1 file with one track per unit: a point for every record with a position (latitude,
// longitude, elevation, time), the arrival time, the kind (live or stored), the speed, the motion
// alarm bits and the status bits as point extensions (namespace urn:iotsvr:telemetry). One time
// base: a point's time is the record's own (a stored record's time of making; a live record has
// none but its arrival), so points are in the order they were made, replayed records among the
// live ones.
class GpxExport {
 public:
  explicit GpxExport(const std::string& path) : path_(path) {}
  // False when the file could not be written.
  bool add(const TelemetryRecord& r, uint32_t received_utc);
  bool write() const;

 private:
  struct Point {
    uint32_t time;
    uint32_t received;
    bool stored;
    int32_t lat_udeg, lon_udeg;
    bool has_ele;
    int64_t ele_m;
    int64_t speed, alarm, bits;
  };
  std::string path_;
  std::map<std::string, std::vector<Point>> tracks_;
};

}  // namespace iotcloud
