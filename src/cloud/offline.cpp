#include "cloud/offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/crc.h"
#include "cloud/links.h"
#include "cloud/mqtt.h"
#include "config/config.h"
#include "devops/devops.h"
#include "iotsvr.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

constexpr size_t kCopyChunk = 4096;
constexpr auto kReplayIdleWake = std::chrono::seconds(60);

std::atomic<int> g_replaying{0};
std::atomic<bool> g_has_records{false};
// The file: appends, compaction, the replay's reads and its removal.
std::mutex g_file_mutex;
uint8_t g_record[kOfflineMaxRecord];  // the replay's record (one replay at a time)
std::mutex g_replay_mutex;            // one replay at a time (host call and thread)

// Acknowledgements of replayed records, in the order they were sent.
std::mutex g_ack_mutex;
Forever<std::condition_variable> g_ack_cv;
uint32_t g_acked = 0;  // under g_ack_mutex
std::atomic<uint32_t> g_sent{0};

std::mutex g_kick_mutex;
Forever<std::condition_variable> g_kick_cv;
bool g_kicked = false;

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

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

off_t file_size(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_size : -1;
}

void sync_dir_of(const char* path) {
  char dir[platform::kMaxPath];
  std::snprintf(dir, sizeof dir, "%s", path);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  int fd = ::open(dir[0] != '\0' ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Where the last whole record of the file ends, reading from `from`: records are walked until
// the end or a damaged one. *damaged when it stopped before the end.
off_t end_of_whole_records(const char* path, off_t from, off_t stop_at, bool* damaged) {
  *damaged = false;
  uint8_t rec[kOfflineMaxRecord];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  off_t size = ::lseek(fd, 0, SEEK_END);
  off_t pos = ::lseek(fd, from, SEEK_SET);
  while (pos >= 0 && pos < size && (stop_at < 0 || pos < stop_at)) {
    size_t len = offline_read_record(read_fd, &fd, rec);
    if (len == 0) {
      *damaged = true;
      break;
    }
    pos += static_cast<off_t>(len);
  }
  ::close(fd);
  return pos < 0 ? 0 : pos;
}

// Keeps the file from byte `from` on: a new file with the rest, flushed and renamed over the old
// one (a power cut leaves the old or the new file). Caller holds g_file_mutex.
bool keep_from(const char* path, off_t from) {
  if (from <= 0) return true;
  off_t size = file_size(path);
  if (size <= from) {
    g_has_records.store(false);
    return ::unlink(path) == 0 || errno == ENOENT;
  }
  char tmp[platform::kMaxPath];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  int out = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = in >= 0 && out >= 0 && ::lseek(in, from, SEEK_SET) == from;
  uint8_t chunk[kCopyChunk];
  while (ok) {
    ssize_t r = ::read(in, chunk, sizeof chunk);
    if (r < 0) ok = false;
    if (r <= 0) break;
    ok = write_all(out, chunk, static_cast<size_t>(r));
  }
  ok = ok && ::fdatasync(out) == 0;
  if (in >= 0) ::close(in);
  if (out >= 0) ok = ::close(out) == 0 && ok;
  ok = ok && ::rename(tmp, path) == 0;
  if (!ok) {
    ::unlink(tmp);
    mlog(0, "%d/%s offline file not rewritten\n", __LINE__, __func__);
    return false;
  }
  sync_dir_of(path);
  return true;
}

void on_replay_acknowledged(void* context, MQTTAsync_successData* /*response*/) {
  const auto seq = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
  std::lock_guard<std::mutex> lk(g_ack_mutex);
  if (static_cast<int32_t>(seq - g_acked) > 0) g_acked = seq;
  g_ack_cv->notify_all();
}

// Publishes one record on the response topic; true once the broker acknowledged it. Through a
// transport of the host's own (another table in slot 4) acceptance is all there is to know.
bool publish_acknowledged(const uint8_t* rec, size_t len) {
  if (!mqtt_pub_slot_is_ours()) return dev_mqtt_pub(rec, static_cast<int>(len)) == 1;
  const uint32_t seq = g_sent.fetch_add(1) + 1;
  if (opencpu_mqtt_pub_confirmed(rec, static_cast<int>(len), on_replay_acknowledged,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(seq))) != 1) {
    return false;
  }
  std::unique_lock<std::mutex> lk(g_ack_mutex);
  return platform::wait_for(*g_ack_cv, lk, std::chrono::milliseconds(kReplayDeliveryWaitMs),
                            [&] { return static_cast<int32_t>(g_acked - seq) >= 0; });
}

void replay_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g_kick_mutex);
      platform::wait_for(*g_kick_cv, lk, kReplayIdleWake, [] { return g_kicked; });
      g_kicked = false;
    }
    if (offline_has_records() && get_mqqt_connected() == 1) offline_replay();
  }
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

void offline_make_record(const uint8_t* telemetry, uint32_t utc, uint8_t* out) {
  std::memset(out, 0, kOfflineHeaderLen);
  out[0] = kOfflineStart;
  out[2] = static_cast<uint8_t>(kStoredRecordLen);
  // Also the long form's big-endian length, for readers that take it from there.
  out[4] = static_cast<uint8_t>(kStoredRecordLen >> 8);
  out[5] = static_cast<uint8_t>(kStoredRecordLen);
  cloud::put_le32(out + kOffStoredTime, utc);
  std::memcpy(out + kOffStoredRecord, telemetry, cloud::kTelemetryLen);
  uint16_t crc = crc16_IBM(out, static_cast<int>(kStoredRecordLen - 2));
  out[kStoredRecordLen - 2] = static_cast<uint8_t>(crc >> 8);
  out[kStoredRecordLen - 1] = static_cast<uint8_t>(crc);
}

int offline_store(const uint8_t* telemetry, uint32_t utc) {
  if (telemetry == nullptr) return 0;
  uint8_t rec[kStoredRecordLen];
  offline_make_record(telemetry, utc, rec);
  platform::Path p = platform::path(kOfflinePath);
  std::lock_guard<std::mutex> lk(g_file_mutex);
  off_t max = get_offline_max();
  if (max < static_cast<off_t>(kStoredRecordLen)) max = static_cast<off_t>(kStoredRecordLen);
  off_t size = file_size(p.c_str());
  if (size < 0) size = 0;
  if (size + static_cast<off_t>(kStoredRecordLen) > max) {
    // The oldest records go, an eighth of the bound at least, cut at a record's end.
    off_t need = size + static_cast<off_t>(kStoredRecordLen) - max;
    if (need < max / 8) need = max / 8;
    bool damaged = false;
    off_t cut = end_of_whole_records(p.c_str(), 0, need, &damaged);
    if (damaged) cut = size;  // nothing readable to keep
    int dropped = static_cast<int>(cut / static_cast<off_t>(kStoredRecordLen));
    if (!keep_from(p.c_str(), cut)) return 0;
    mlog(0, "%d/%s offline file full: %d oldest records dropped\n", __LINE__, __func__, dropped);
  }
  bool fresh = file_size(p.c_str()) < 0;
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    mlog(0, "%d/%s offline file not opened: %s\n", __LINE__, __func__, std::strerror(errno));
    return 0;
  }
  // One write of the whole record, flushed: a power cut loses this record at most.
  bool ok = write_all(fd, rec, sizeof rec) && ::fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (fresh) sync_dir_of(p.c_str());
  if (!ok) {
    mlog(0, "%d/%s offline record not written\n", __LINE__, __func__);
    return 0;
  }
  g_has_records.store(true);
  std::printf(" offline record stored: time %u\r\n", static_cast<unsigned>(utc));
  return 1;
}

int offline_replay() {
  std::lock_guard<std::mutex> one(g_replay_mutex);
  platform::Path p = platform::path(kOfflinePath);
  const CloudLinks& l = cloud_links();
  g_replaying.store(1);
  off_t pos = 0;  // the first record not yet acknowledged
  int since_compact = 0;
  int result = 0;
  for (;;) {
    size_t len = 0;
    {
      std::unique_lock<std::mutex> lk(g_file_mutex);
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        g_has_records.store(false);
        break;  // nothing (left) to replay
      }
      off_t size = ::lseek(fd, 0, SEEK_END);
      if (::lseek(fd, pos, SEEK_SET) == pos && pos < size) len = offline_read_record(read_fd, &fd, g_record);
      ::close(fd);
      if (len == 0) {
        // The end, or a damaged record, which ends the file (what follows it cannot be found).
        if (pos < size)
          mlog(0, "%d/%s damaged offline record at %ld: the rest dropped\n", __LINE__, __func__,
               static_cast<long>(pos));
        g_has_records.store(false);
        result = ::unlink(p.c_str()) == 0 ? 0 : -1;
        break;
      }
    }
    if (!publish_acknowledged(g_record, len)) {
      // The session is gone: what was not acknowledged stays for the next replay.
      std::lock_guard<std::mutex> lk(g_file_mutex);
      result = keep_from(p.c_str(), pos) ? 1 : -1;
      mlog(0, "%d/%s replay stopped without a session, records kept\n", __LINE__, __func__);
      break;
    }
    pos += static_cast<off_t>(len);
    if (++since_compact >= kReplayCompactEvery) {
      std::lock_guard<std::mutex> lk(g_file_mutex);
      if (keep_from(p.c_str(), pos)) pos = 0;
      since_compact = 0;
    }
    l.sleep_ms(kOfflinePauseMs);
  }
  g_replaying.store(0);
  return result;
}

void init_offline_store() {
  platform::Path p = platform::path(kOfflinePath);
  {
    std::lock_guard<std::mutex> lk(g_file_mutex);
    off_t size = file_size(p.c_str());
    if (size > 0) {
      bool damaged = false;
      off_t end = end_of_whole_records(p.c_str(), 0, -1, &damaged);
      if (end < size && ::truncate(p.c_str(), end) == 0) {
        mlog(0, "%d/%s offline file: %ld bytes after the last whole record cut\n", __LINE__, __func__,
             static_cast<long>(size - end));
      }
      g_has_records.store(end > 0);
    }
  }
  if (get_offline_store() != 1) return;
  int rc = platform::start_thread("iot-offline", replay_loop);
  if (rc != 0) mlog(0, "%d/%s replay thread not started: %d\n", __LINE__, __func__, rc);
}

void offline_kick() {
  if (!g_has_records.load()) return;
  std::lock_guard<std::mutex> lk(g_kick_mutex);
  g_kicked = true;
  g_kick_cv->notify_one();
}

bool offline_has_records() { return g_has_records.load(); }

extern "C" int check_offline_mqtt_data() {
  platform::Path p = platform::path(kOfflinePath);
  if (::access(p.c_str(), F_OK) != 0) return 0;
  int rc = offline_replay();
  return rc == 0 ? 0 : -1;
}

int save_offline_mqtt_data() { return 0; }
void mqtt_offline_data_loop() {}
void offline_data_handle() {}
int offline_replay_in_progress() { return g_replaying.load(); }
