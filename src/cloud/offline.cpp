#include "cloud/offline.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/crc.h"
#include "cloud/links.h"
#include "iotsvr.h"
#include "log/log.h"
#include "platform/os.h"

namespace {

std::atomic<int> g_replaying{0};
uint8_t g_record[kOfflineMaxRecord];

size_t read_fd(void* ctx, uint8_t* dst, size_t n) {
  int fd = *static_cast<int*>(ctx);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, dst + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

size_t offline_read_record(offline_read_fn read, void* ctx, uint8_t* buf) {
  if (read(ctx, buf, kOfflineHeaderLen) != kOfflineHeaderLen || buf[0] != kOfflineStart) return 0;
  size_t len = buf[2];
  if (buf[2] == kOfflineLongLength) len = (static_cast<size_t>(buf[4]) << 8) | buf[5];
  // Shorter than its own header and CRC, or longer than the record buffer: damaged.
  if (len < kOfflineMinRecord || len > kOfflineMaxRecord) {
    mlog(0, "%d/%s offline record length %u rejected\n", __LINE__, __func__, static_cast<unsigned>(len));
    return 0;
  }
  size_t rest = len - kOfflineHeaderLen;
  if (read(ctx, buf + kOfflineHeaderLen, rest) != rest) return 0;
  uint16_t want = static_cast<uint16_t>((buf[len - 2] << 8) | buf[len - 1]);
  if (crc16_IBM(buf, static_cast<int>(len - 2)) != want) return 0;
  return len;
}

extern "C" int check_offline_mqtt_data() {
  platform::Path p = platform::path(kOfflinePath);
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  g_replaying.store(1);
  const CloudLinks& l = cloud_links();
  for (;;) {
    size_t len = offline_read_record(read_fd, &fd, g_record);
    if (len == 0) break;
    dev_mqtt_pub(g_record, static_cast<int>(len));
    l.sleep_ms(kOfflinePauseMs);
  }
  ::close(fd);
  int rc = ::unlink(p.c_str()) == 0 ? 0 : -1;
  g_replaying.store(0);
  return rc;
}

int save_offline_mqtt_data() { return 0; }
void mqtt_offline_data_loop() {}
void offline_data_handle() {}
int offline_replay_in_progress() { return g_replaying.load(); }
