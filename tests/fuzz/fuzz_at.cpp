// AT replies from the modem: every reader of them over arbitrary bytes, as the channel stores
// them (a terminated text of at most the reply room).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lte/lte.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kRoom = 687;  // the largest reply room the service gives
  char reply[kRoom + 1];
  size_t n = size < kRoom ? size : kRoom;
  std::memcpy(reply, data, n);
  reply[n] = '\0';
  int rssi = 0;
  int ber = 0;
  at_parse_csq(reply, &rssi, &ber);
  char sn[kSnBufSize];
  at_parse_lctsn(reply, sn, sizeof sn);
  char tiny[1];
  at_parse_lctsn(reply, tiny, sizeof tiny);
  at_cgdcont_duplicate(reply);
  at_psrat_standard(reply);
  return 0;
}
