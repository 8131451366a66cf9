// Restart control, the CRC-16/ARC of the offline store and the byte-order helpers.
#include "sys/sys.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "lte/lte.h"
#include "platform/os.h"

namespace {

// Lets the caller finish its reply to the cloud or its log line before the unit goes down.
constexpr auto kRebootDelay = std::chrono::seconds(5);
constexpr int kResetReplyBuf = 320;

void* delayed_reboot(void*) {
  std::this_thread::sleep_for(kRebootDelay);
  reboot_system_now();
  std::printf("......at+RESET........\r");
  return nullptr;
}

// Reflected form of polynomial 0x8005: shifting right with 0xA001 is the same CRC as reflecting
// every byte in, shifting left with 0x8005 and reflecting the result out.
constexpr std::array<uint16_t, 256> make_arc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 1U) != 0 ? (c >> 1) ^ 0xA001U : c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kArcTable = make_arc_table();

}  // namespace

int reboot_system() {
  // pthread rather than std::thread: a failure to start is a result here, not an exception
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int r = pthread_create(&tid, &attr, delayed_reboot, nullptr);
  pthread_attr_destroy(&attr);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
  if (r != 0) mlog(0, "%d/%s reboot thread not started: %s\n", __LINE__, __func__, std::strerror(r));
  return r;
}

int reboot_system_now() {
  platform::reboot_now();
  // The kernel refused: the modem resets the whole module instead.
  mlog(0, "%d/%s restart refused\n", __LINE__, __func__);
  char reply[kResetReplyBuf] = {};
  return exec_at("at+RESET\r\n", reply, kResetReplyBuf - 1);
}

uint16_t crc16_IBM(const uint8_t* data, int len) {
  uint16_t crc = 0;
  if (data == nullptr) return crc;
  for (int i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kArcTable[(crc ^ data[i]) & 0xffU]);
  return crc;
}

uint16_t m_ntohS(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

int checkCPUenDian() {
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1 ? 0 : 1;
}
