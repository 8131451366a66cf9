/*
 * Turns wake-event ids read from a named pipe into calls of one registered handler, and wraps the
 * platform's wake timer. KS_Lpm_Init stores the handler, prepares the pipe and starts a monitor
 * thread, which loops over poll, read, parse and dispatch. The handler is atomic, so a later
 * KS_Lpm_Init can swap it while the monitor runs; the lock covers only the start. The timer
 * functions share no state with the monitor and need no earlier KS_Lpm_Init.
 */
#include "modem/lpm/ks_lpm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/os.h"
#include "platform/thread.h"
#include "platform/wake_timer.h"

namespace {

std::atomic<KS_Lpm_Handler_T> s_ks_plm_hander{nullptr};
std::mutex g_init_lock;
bool g_monitor_running = false;  // under g_init_lock: one monitor per process reads the pipe

// The name printed for each event the handler is given, by id.
constexpr const char* kEventNames[E_KS_LPM_WAKEUP_EVENT_MAX] = {
    nullptr,
    "KS_MDM_WAKEUP_NEW_SMS",
    "KS_MDM_VOICE_NEW_CALL",
    "KS_MDM_VOICE_CALL_END",
    "KS_MDM_MCU_GPIO_SUSPEND",
    "KS_MDM_MCU_GPIO_RESUME",
    "KS_MDM_RTC_ALARM",
};

// The descriptor travels by value inside the pointer argument, so no memory has to outlive
// KS_Lpm_Init.
void* ks_plm_monitor_event_hander(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kWakeWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::printf("select error %d\n", errno);
      continue;
    }
    if (r == 0) continue;
    char text[kWakeEventMaxBytes];
    const ssize_t n = ::read(fd, text, sizeof text);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::printf("Read Plm Event Falied, errno:%d", errno);
      std::fflush(stdout);
      return nullptr;
    }
    ks_lpm_dispatch_event(ks_lpm_parse_event(text, static_cast<int>(n)));
  }
}

}  // namespace

// Both bounds are exclusive: 0 and 7 give null, and the check keeps the table index in range.
const char* ks_lpm_event_name(int id) {
  return id > E_KS_LPM_WAKEUP_EVENT_MIN && id < E_KS_LPM_WAKEUP_EVENT_MAX ? kEventNames[id] : nullptr;
}

// For "6\n" with len 2 the digit loop stops at the newline and gives 6; "-6" gives -6, which
// dispatch then rejects. Each step tests i against len first, because the text has no terminator.
int ks_lpm_parse_event(const char* text, int len) {
  if (text == nullptr || len <= 0) return 0;
  if (len > kWakeEventMaxBytes) len = kWakeEventMaxBytes;
  int i = 0;
  while (i < len && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int value = 0;  // four digits at most: no overflow
  while (i < len && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
  return negative ? -value : value;
}

// The range check must come before kEventNames is indexed. Text without digits parses to 0 and so
// ends here as well.
int ks_lpm_dispatch_event(int id) {
  if (id <= E_KS_LPM_WAKEUP_EVENT_MIN || id >= E_KS_LPM_WAKEUP_EVENT_MAX) {
    std::printf("read id is default.\n");
    std::fflush(stdout);
    return 0;
  }
  // Loaded once, so the null test and the call use the same pointer even if KS_Lpm_Init replaces
  // it meanwhile. With no handler the event is still printed, but the result is 0.
  KS_Lpm_Handler_T handler = s_ks_plm_hander.load();
  if (handler != nullptr) handler(id);
  std::printf("read id is %d, event %s.\n", id, kEventNames[id]);
  std::fflush(stdout);
  return handler != nullptr ? 1 : 0;
}

int KS_Lpm_Init(KS_Lpm_Handler_T handler) {
  // Stored before the running check, so a later call changes the handler and returns 0 without
  // touching the pipe.
  s_ks_plm_hander.store(handler);
  std::lock_guard<std::mutex> lk(g_init_lock);
  if (g_monitor_running) return 0;

  const platform::Path fifo = platform::path(kWakeFifoPath);
  struct stat st {};
  if (::stat(fifo.c_str(), &st) != 0) {
    if (::mkfifo(fifo.c_str(), kWakeFifoMode) != 0) {
      std::printf("Failed to Create Pipe, errno:%d", errno);
      std::fflush(stdout);
      return -1;
    }
  } else if (!S_ISFIFO(st.st_mode)) {
    // Anything but a pipe would read as an endless stream of empty events.
    std::printf("Failed to Create Pipe, errno:%d", EEXIST);
    std::fflush(stdout);
    return -1;
  }
  // Read and write: opening does not wait for a writer, and reading never sees an end of file.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Open Pipe File %s Failed, errno:%d", kWakeFifoPath, errno);
    std::fflush(stdout);
    return -1;
  }
  const int r = platform::start_thread("wake_monitor", ks_plm_monitor_event_hander,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  if (r != 0) {
    std::printf("Failed to Create Pthread, errno:%d", r);
    std::fflush(stdout);
    ::close(fd);
    return -1;
  }
  // Set only once the thread has started; the failure returns above leave it false, so a later
  // call tries again.
  g_monitor_running = true;
  return 0;
}

int KS_Posix_Timer_Enable(ks_timer_id_t* timer_id, KS_Timer_Hander handler, int value, int interval_s,
                          int periodic) {
  if (handler == nullptr || timer_id == nullptr) {
    std::printf("Posix Time Param is NUll.");
    std::fflush(stdout);
    return -1;
  }
  if (periodic != 0 && periodic != 1) {
    std::printf("Param timer_id is Invalid, peridic");
    std::fflush(stdout);
    return -1;
  }
  // The last argument is the repeat interval. With interval_s 30, periodic 1 passes 30 and 30,
  // while periodic 0 passes 30 and 0 for a single expiry.
  if (platform::wake_timer_start(timer_id, handler, value, interval_s, periodic == 1 ? interval_s : 0) != 0) {
    // EINVAL: the time could not be set; anything else: no timer could be made
    if (errno == EINVAL) {
      std::printf("Failed to Settime, errno:%d", errno);
    } else {
      std::printf("Failed to Create Timer, errno:%d", errno);
    }
    std::fflush(stdout);
    return -1;
  }
  return 0;
}

int KS_Posix_Timer_Disable(ks_timer_id_t timer_id) { return platform::wake_timer_stop(timer_id); }
