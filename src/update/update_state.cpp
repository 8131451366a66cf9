// The installed-version file: read whole within its bound, rewritten atomically.
#include "update/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "platform/os.h"
#include "update/trial.h"

namespace {

// Nine digits reach at most 999999999, which fits in uint32_t, so an accepted number cannot
// overflow.
constexpr size_t kVersionDigitsMax = 9;

// Orders, pushes and the BLE chip's update run on different threads.
std::mutex g_state_mutex;

// Callers hold g_state_mutex. A file that cannot be opened leaves n at 0, and the parser then sets
// every version to 0.
void read_state(uint32_t versions[kUpdateTargetCount]) {
  char buf[kUpdateStateMax];
  size_t n = 0;
  const int fd = ::open(platform::path(kUpdateStatePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (;;) {
      const ssize_t r = ::read(fd, buf + n, sizeof buf - n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      n += static_cast<size_t>(r);
      if (n == sizeof buf) break;
    }
    ::close(fd);
  }
  update_state_parse(buf, n, versions);
}

}  // namespace

void update_state_parse(const char* text, size_t len, uint32_t versions[kUpdateTargetCount]) {
  for (int i = 0; i < kUpdateTargetCount; ++i) versions[i] = 0;
  size_t at = 0;
  while (text != nullptr && at < len) {
    const char* line = text + at;
    const void* lf = std::memchr(line, '\n', len - at);
    const size_t n = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - line) : len - at;
    // Steps over the newline too. After a last line without one, at becomes len + 1, which still
    // ends the loop.
    at += n + 1;
    if (n == 0) continue;
    const void* eq = std::memchr(line, '=', n);
    UpdateTarget t{};
    const size_t name_len = eq != nullptr ? static_cast<size_t>(static_cast<const char*>(eq) - line) : n;
    // For "service=12", n is 10, name_len 7 and nd 2. "service=" gives nd 0 and is refused below.
    const size_t nd = n - name_len - (eq != nullptr ? 1 : 0);
    bool ok =
        eq != nullptr && nd > 0 && nd <= kVersionDigitsMax && update_target_from_name(line, name_len, &t);
    uint32_t v = 0;
    for (size_t i = 0; ok && i < nd; ++i) {
      const char c = line[name_len + 1 + i];
      ok = c >= '0' && c <= '9';
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok) {
      mlog(0, "%d/%s %s: line of %u bytes ignored\n", __LINE__, __func__, kUpdateStatePath,
           static_cast<unsigned>(n));
      continue;
    }
    const auto i = static_cast<size_t>(t);
    // When a target appears on several lines the highest version wins, whatever their order.
    if (v > versions[i]) versions[i] = v;
  }
}

uint32_t update_installed_version(UpdateTarget t) {
  std::lock_guard<std::mutex> g(g_state_mutex);
  uint32_t v[kUpdateTargetCount];
  read_state(v);
  return v[static_cast<size_t>(t)];
}

// The lock spans reading, comparing and rewriting, so two updates finishing together cannot lose
// each other's version. The file is rebuilt from v, which carries the other targets along.
// update_installed_version takes the same non-recursive mutex and must not be called from in here.
bool update_record_version(UpdateTarget t, uint32_t version) {
  std::lock_guard<std::mutex> g(g_state_mutex);
  uint32_t v[kUpdateTargetCount];
  read_state(v);
  const auto idx = static_cast<size_t>(t);
  if (v[idx] >= version) return true;
  v[idx] = version;
  char text[kUpdateStateMax];
  size_t n = 0;
  for (int i = 0; i < kUpdateTargetCount; ++i) {
    // A target at 0 needs no line, since the parser reports absent targets as 0.
    if (v[i] == 0) continue;
    const int w = std::snprintf(text + n, sizeof text - n, "%s=%u\n",
                                update_target_name(static_cast<UpdateTarget>(i)), v[i]);
    // Text that does not fit is given up before anything is written, so the existing file stays as
    // it was.
    if (w < 0 || static_cast<size_t>(w) >= sizeof text - n) return false;
    n += static_cast<size_t>(w);
  }
  if (!trial_write_atomic(platform::path(kUpdateStatePath).c_str(), text, n)) {
    mlog(0, "%d/%s %s not written: %s version %u not recorded\n", __LINE__, __func__, kUpdateStatePath,
         update_target_name(t), version);
    return false;
  }
  mlog(1, "%d/%s %s version %u installed\n", __LINE__, __func__, update_target_name(t), version);
  return true;
}
