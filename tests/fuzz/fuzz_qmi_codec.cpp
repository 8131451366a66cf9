// QMI records arriving on the platform socket: every codec's decoder over arbitrary payloads, and
// the decoded record packed again (a decoded text or array must fit its field).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "platform/qmi_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  alignas(8) static uint8_t record[8192];
  static uint8_t packed[8192];
  for (uint8_t service = 0; service < 8; ++service) {
    for (uint16_t msg = 0; msg < 0x50; ++msg) {
      for (auto kind : {qmi_codec::kRequest, qmi_codec::kResponse, qmi_codec::kIndication}) {
        const qmi_codec::Codec* c = qmi_codec::find(service, msg, kind);
        if (c == nullptr || c->size > sizeof record) continue;
        if (c->decode(data, size, record) == 0) c->encode(record, packed, sizeof packed);
      }
    }
  }
  return 0;
}
