// What the cloud console makes of any message a broker delivers: the JSON line (which must
// parse as one object), the telemetry it finds, and the GPX and CSV text of the topic (which
// must stay well-formed). Input: one byte choosing a topic prefix, one byte topic length, the
// rest of the topic, then the payload.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "iot-cloud/console.h"
#include "iot-cloud/export.h"

namespace {

constexpr const char* kPrefixes[] = {
    "",
    "ar/ebike/devices/861234567890123/common/data/",
    "ar/ebike/devices/861234567890123/cmd/response/",
    "ar/ebike/devices/861234567890123/extra_data/response/",
    "ar/ebike/devices/861234567890123/ota/response/",
    "ar/ebike/devices/",
    "/iotresp/",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  iotcloud::Message m;
  m.topic = kPrefixes[data[0] % std::size(kPrefixes)];
  const size_t n = data[1] < size - 2 ? data[1] : size - 2;
  m.topic.append(reinterpret_cast<const char*>(data + 2), n);
  m.payload.assign(reinterpret_cast<const char*>(data + 2 + n), size - 2 - n);
  m.received_utc = 1766000000u;

  const nlohmann::json j = nlohmann::json::parse(iotcloud::to_json(m), nullptr, false);
  if (!j.is_object() || !j.contains("kind")) __builtin_trap();

  iotcloud::TelemetryRecord r;
  if (iotcloud::telemetry_of(m, &r) && r.record.size() != 108) __builtin_trap();

  // XML text: no markup character left bare, every & the start of an entity
  const std::string x = iotcloud::xml_text(m.topic);
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == '<' || x[i] == '>' || x[i] == '"' || x[i] == '\'') __builtin_trap();
    if (static_cast<unsigned char>(x[i]) < 0x20 && x[i] != '\t' && x[i] != '\n' && x[i] != '\r')
      __builtin_trap();
    if (x[i] == '&' && x.compare(i, 5, "&amp;") != 0 && x.compare(i, 4, "&lt;") != 0 &&
        x.compare(i, 4, "&gt;") != 0 && x.compare(i, 6, "&quot;") != 0 && x.compare(i, 6, "&apos;") != 0)
      __builtin_trap();
  }
  // CSV field: either plain, or quoted with every inner quote doubled
  const std::string c = iotcloud::csv_field(m.topic);
  if (c.find_first_of(",\"\r\n") != std::string::npos) {
    if (c.size() < 2 || c.front() != '"' || c.back() != '"') __builtin_trap();
    for (size_t i = 1; i + 1 < c.size(); ++i) {
      if (c[i] != '"') continue;
      if (c[i + 1] != '"' || i + 2 >= c.size()) __builtin_trap();
      ++i;
    }
  }
  return 0;
}
