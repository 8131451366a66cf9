// Datagrams as the simulator's time responder receives them: an answer is 48 bytes that echo the
// request's transmit stamp and version, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simulator/ntp_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t out[sim::kNtpPacketSize];
  const size_t n = sim::ntp_answer(data, size, sim::NtpStamp{1, 2}, sim::NtpStamp{3, 4}, out);
  if (n == 0) return 0;
  if (n != sim::kNtpPacketSize || size != sim::kNtpPacketSize) std::abort();
  if ((out[0] & 0x07) != sim::kNtpModeServer || (out[0] & 0x38) != (data[0] & 0x38)) std::abort();
  if (std::memcmp(out + sim::kNtpOffOrigin, data + sim::kNtpOffTransmit, 8) != 0) std::abort();
  return 0;
}
