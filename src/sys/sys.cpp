// Restart control.
#include "sys/sys.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

// Lets the caller finish its reply to the cloud or its log line before the unit goes down.
constexpr auto kRebootDelay = std::chrono::seconds(5);
constexpr int kResetReplyBuf = 320;

void* delayed_reboot(void*) {
  platform::sleep_for(kRebootDelay);
  reboot_system_now();
  std::printf("......at+RESET........\r");
  return nullptr;
}

std::atomic<int (*)(const char*, char*, int)> g_exec_at{nullptr};

}  // namespace

SysLinks sys_links() { return SysLinks{g_exec_at.load(std::memory_order_acquire)}; }

void sys_links_set(const SysLinks* links) {
  g_exec_at.store(links != nullptr ? links->exec_at : nullptr, std::memory_order_release);
}

int reboot_system() {
  const int r = platform::start_thread("reboot", delayed_reboot);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
  if (r != 0) mlog(0, "%d/%s reboot thread not started: %s\n", __LINE__, __func__, std::strerror(r));
  return r;
}

int reboot_system_now() {
  platform::reboot_now();
  // The kernel refused: the modem resets the whole module instead.
  mlog(0, "%d/%s restart refused\n", __LINE__, __func__);
  SysLinks links = sys_links();
  if (links.exec_at == nullptr) return -1;
  char reply[kResetReplyBuf] = {};
  return links.exec_at("at+RESET\r\n", reply, kResetReplyBuf - 1);
}
