// Log retention: the daily clean-up of the day directories and the free-space guard.
#include "sys/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "platform/os.h"

namespace {

constexpr const char kLogRoot[] = "/iot/log";
constexpr size_t kPathSize = 512;
constexpr size_t kDateSize = 16;
constexpr size_t kDateLen = 8;  // YYYYMMDD
constexpr int kKeepDays = 4;    // today and the three days before
constexpr size_t kNameSize = 256;

// Calls since the guard last looked at the free space.
std::atomic<int> ck_cnt{0};

bool is_dot(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// A directory entry that is itself a directory (a symbolic link is not followed: emptying the
// target of a link is never what retention means).
bool is_dir(DIR* d, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The number the leading digits of a name form; 0 for a name that starts with no digit.
uint64_t leading_value(const char* n) {
  uint64_t v = 0;
  for (; *n >= '0' && *n <= '9'; ++n) {
    uint64_t d = static_cast<uint64_t>(*n - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

DIR* open_log_root() {
  platform::Path p = platform::path(kLogRoot);
  return ::opendir(p.c_str());
}

}  // namespace

int remove_files(const char* dir, const char* name) {
  char unit[kPathSize];
  int n = std::snprintf(unit, sizeof unit, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof unit) return -1;
  char machine[kPathSize];
  if (!platform::map_path(unit, machine, sizeof machine)) return -1;
  if (DIR* d = ::opendir(machine)) {
    while (dirent* e = ::readdir(d)) {
      char entry[kPathSize];
      n = std::snprintf(entry, sizeof entry, "%s/%s", machine, e->d_name);
      if (n < 0 || static_cast<size_t>(n) >= sizeof entry) continue;
      std::printf("*** remove:%s/%s\n", unit, e->d_name);
      // Not recursive: a subdirectory that is not empty stays, and so does its day directory.
      if (::remove(entry) != 0) {
        std::printf("remove file:%d\n", errno);
        std::perror("remove");
      }
    }
    ::closedir(d);
  }
  int r = ::rmdir(machine);
  if (r != 0) {
    std::printf("remove:%d\n", errno);
    std::perror("rmdir");
  }
  std::printf("### remove:%s\n", unit);
  return r;
}

void clean_dir_log() {
  if (platform::wall_seconds() < kClockSaneSeconds) {
    // every directory would look old under a clock that is not set yet
    std::printf("%s Date error return\n", __func__);
    return;
  }
  DIR* d = open_log_root();
  if (d == nullptr) {
    mlog(1, "%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    return;
  }
  char keep[kKeepDays][kDateSize];
  for (int i = 0; i < kKeepDays; ++i) iot_get_day_date(keep[i], i);
  while (dirent* e = ::readdir(d)) {
    if (!is_dir(d, e) || is_dot(e->d_name)) continue;
    bool kept = false;
    for (const auto& k : keep) kept = kept || std::strncmp(e->d_name, k, kDateLen) == 0;
    if (kept) continue;
    char name[kNameSize];
    std::snprintf(name, sizeof name, "%s", e->d_name);
    if (remove_files(kLogRoot, name) == 0) {
      mlog(0, "%d delete file: %s\r\n", __LINE__, name);
    } else {
      mlog(0, "%s/%d--remove file failed: %s\n", __func__, __LINE__, name);
    }
  }
  ::closedir(d);
}

void force_clean_log() {
  std::printf("%s entry ...\n", __func__);
  DIR* d = open_log_root();
  if (d == nullptr) {
    std::printf("%s/%d--no dir %s\n", __func__, __LINE__, kLogRoot);
    return;
  }
  char chosen[kNameSize] = "";
  uint64_t chosen_value = 0;
  bool have = false;
  while (dirent* e = ::readdir(d)) {
    if (!is_dir(d, e) || is_dot(e->d_name)) continue;
    uint64_t v = leading_value(e->d_name);
    // A name without digits is the smallest of all and the last such name listed wins; among
    // equal numbers the first listed wins.
    if (v == 0 || !have || (chosen_value != 0 && v < chosen_value)) {
      std::snprintf(chosen, sizeof chosen, "%s", e->d_name);
      chosen_value = v;
      have = true;
    }
  }
  ::closedir(d);
  if (!have) return;
  std::printf("%s remove_id:%s/%llu\n", __func__, chosen,
              static_cast<unsigned long long>(chosen_value == 0 ? 1 : chosen_value));
  remove_files(kLogRoot, chosen);
}

uint64_t get_free_size() {
  uint64_t free_bytes = platform::free_space();
  // the platform reports a failed reading as 0: the guard then cleans, as for a full disk
  if (free_bytes == 0) std::printf("%s statfs failed.\n", __func__);
  return free_bytes;
}

void check_root_disk() {
  if (ck_cnt.fetch_add(1, std::memory_order_relaxed) + 1 < kGuardPeriod) return;
  uint64_t free_bytes = get_free_size();
  if (free_bytes < kMinFreeBytes) force_clean_log();
  std::printf("+++ %s: %lld / %lld\n", __func__, static_cast<long long>(free_bytes),
              static_cast<long long>(kMinFreeBytes));
  ck_cnt.store(0, std::memory_order_relaxed);
}

void check_disk_statfs() { check_root_disk(); }

void storage_reset_for_test() { ck_cnt.store(0, std::memory_order_relaxed); }
