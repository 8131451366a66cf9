// Signal dispositions and the crash log written from the SIGSEGV handler.
//
// The handler may only use async-signal-safe calls: the crash-log path, the version text and the
// local-time offset are prepared when the handlers are installed, and the handler formats with
// its own small writers and write(2). backtrace() is called once beforehand so that the unwinder
// library is already loaded (its first call may allocate). The handler runs on an alternate
// signal stack (platform/thread.h), so that a stack overflow also leaves its log.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "core/entry.h"
#include "log/log.h"
#include "platform/os.h"
#include "platform/thread.h"

namespace {

constexpr const char kCrashLog[] = "/iot/log/iot_seg.txt";
constexpr int kMaxFrames = 20;

char g_crash_path[platform::kMaxPath];
long g_gmtoff = 0;  // seconds east of UTC when the handlers were installed

// --- async-signal-safe formatting ---------------------------------------------------------
struct Out {
  char buf[512];
  size_t n = 0;
  void s(const char* t) {
    while (*t != '\0' && n < sizeof buf) buf[n++] = *t++;
  }
  void num(long long v, int width = 0) {
    char tmp[24];
    int i = 0;
    bool neg = v < 0;
    unsigned long long u =
        neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0 && i < 22);
    while (i < width && i < 22) tmp[i++] = '0';
    if (neg && n < sizeof buf) buf[n++] = '-';
    while (i > 0 && n < sizeof buf) buf[n++] = tmp[--i];
  }
  void flush(int fd) {
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf + off, n - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    n = 0;
  }
};

// ctime form "Thu Dec 18 14:35:57 2026\n" from seconds, without localtime (not signal-safe).
void put_ctime(Out& o, long long secs) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil-from-days (Howard Hinnant)
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  long long wd = days % 7;
  if (wd < 0) wd += 7;
  o.s(kDays[wd]);
  o.s(" ");
  o.s(kMonths[m - 1]);
  o.s(" ");
  if (d < 10) o.s(" ");
  o.num(d);
  o.s(" ");
  o.num(rem / 3600, 2);
  o.s(":");
  o.num(rem / 60 % 60, 2);
  o.s(":");
  o.num(rem % 60, 2);
  o.s(" ");
  o.num(y);
  o.s("\n");
}

void sigsegv_handler(int, siginfo_t*, void*) {
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    timespec now = platform::wall_now();
    Out o;
    // header, as mlog_seg writes it
    o.s("\n--- ");
    o.s(kIotVersion);
    o.s(" ---\n");
    put_ctime(o, static_cast<long long>(now.tv_sec) + g_gmtoff);
    o.s(" --- ");
    o.num(static_cast<long long>(now.tv_sec));
    o.s(" \n");
    o.s("--- sigsegv_handler ---entry---\n");
    o.flush(fd);
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (n > 0) {
      backtrace_symbols_fd(frames, n, fd);
    } else {
      o.s("i 0 is NULL\n");
      o.flush(fd);
    }
    o.s("--- sigsegv_handler ---end---\n");
    o.flush(fd);
    ::close(fd);
  }
  ::_exit(1);
}

void user_line(int sig, const char* name) {
  Out o;
  o.num(136);
  o.s(name);
  o.s(" sig_num:");
  o.num(sig);
  o.s("\n");
  o.flush(STDOUT_FILENO);
}

void user_sig_handler(int sig) {
  user_line(sig, "user_sig_handler");
  if (sig == SIGUSR2) {
    // both loggers off for the rest of the run (plain atomic stores)
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

// One plain handler (or SIG_IGN) for each of the signals, nothing blocked while it runs.
void set_plain_handler(void (*handler)(int), std::initializer_list<int> signals) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int s : signals) sigaction(s, &sa, nullptr);
}

}  // namespace

void init_platform_sig() {
  platform::map_path(kCrashLog, g_crash_path, sizeof g_crash_path);
  tm lt{};
  platform::local_time(platform::wall_seconds(), &lt);
  g_gmtoff = lt.tm_gmtoff;
  void* warm[1];
  backtrace(warm, 1);

  // On a stack of its own: after a stack overflow the thread's stack has no room left.
  if (platform::use_signal_stack() != 0) mlog(0, "%d/%s no signal stack\n", __LINE__, __func__);
  struct sigaction sa {};
  sa.sa_sigaction = sigsegv_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);

  set_plain_handler(SIG_IGN, {SIGTERM, SIGPIPE, SIGQUIT});
  set_plain_handler(user_sig_handler, {SIGUSR1, SIGUSR2});
}
