#include "dfu/mcu_boot.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "dfu/dfu.h"
#include "iotsvr.h"
#include "link/mcu.h"
#include "link/port.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/forever.h"
#include "platform/os.h"
#include "update/trial.h"
#include "update/verify.h"

namespace {

constexpr uint8_t kAppVersionCmd[] = {0x5E, 0x00, 0x07, 0x20, 0x01, 0x0C, 0xC0};
constexpr uint8_t kSwitchCmd[] = {0x5E, 0x00, 0x07, 0x54, 0x01, 0x0C, 0xE7};
constexpr uint8_t kBootPing[] = {0x09, 0x01, 0xC0};
constexpr uint8_t kDfuAbort[] = {0x0C, 0xC0};
constexpr uint8_t kAppVersionAnswer = 0xB0;
constexpr uint8_t kSwitchAnswer = 0xD4;
constexpr uint8_t kPingOpcode = 0x09;

// The port in use (null while closed), under g_port.
std::mutex g_port;
Port* g_open = nullptr;
std::atomic<int> g_dropped{0};

// Receive buffer, under g_recv: the reader fills it, a request clears it before writing.
std::mutex g_recv;
Forever<std::condition_variable> request_dfu_cond;  // outlives the reader at exit
uint8_t dfu_recvbuf[kDfuRecvBufSize];
int dfu_recvbuf_len = 0;
bool g_quiet = false;  // the line went quiet after bytes arrived

Port* open_port() {
  std::lock_guard<std::mutex> lk(g_port);
  return g_open;
}

// A probe: the request, and the answer byte that accepts it.
int probe(const char* name, const uint8_t* req, int len, int at, uint8_t want, bool any) {
  kesto_log(1, "%d/%s entry.\n", __LINE__, name);
  uint8_t answer[kDfuRecvBufSize];
  int n = request_dfu_data(req, len, answer);
  if (n <= 0) return 0;
  kesto_log(1, "%d/%s request_dfu_data rtn:.\n", __LINE__, name);
  bool ok = n > at && answer[at] == want;
  if (ok) kesto_log(1, "%d/%s get success.\n", __LINE__, name);
  return any || ok ? 1 : 0;
}

}  // namespace

// --- port ----------------------------------------------------------------------------------

int OpenDfuCom(int speed) {
  std::lock_guard<std::mutex> lk(g_port);
  if (g_open != nullptr) return 1;
  Port* p = dfu_line(speed);
  if (port_open(p) != 1) {
    int e = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
    kesto_log(0, "start open com hCom[%d][%s]------ .\n", e, std::strerror(e));
    return 0;
  }
  g_open = p;
  kesto_log(1, "%s open com success :%s.\n", "OpenDfuCom", kDfuDevice);
  return 1;
}

int CloseDfuCom() {
  std::lock_guard<std::mutex> lk(g_port);
  if (g_open == nullptr) return 1;
  // the reader has gone before the descriptor is released, so the next opening (this port's or
  // the transfer's) has no old reader
  if (port_reader_running(g_open)) {
    port_reader_stop(g_open);
    kesto_log(1, "%d/%s  break exit ... \r\n", __LINE__, __func__);
  }
  port_close(g_open);
  g_open = nullptr;
  return 1;
}

int write_dfucom(const uint8_t* data, int len) {
  Port* p = open_port();
  int fd = p != nullptr ? port_handle(p) : 0;
  if (fd == 0 || data == nullptr || len <= 0) return 0;
  ::tcflush(fd, TCIFLUSH);
  int n = port_write(p, data, len);
  ::tcflush(fd, TCIFLUSH);
  return n;
}

int read_dfu_byte(uint8_t* b, int wait_s) {
  Port* p = open_port();
  if (p == nullptr) return 0;
  return port_read(p, b, 1, wait_s * 1000) == 1 ? 1 : 0;
}

int dfu_start_reader() {
  std::lock_guard<std::mutex> lk(g_port);
  if (g_open == nullptr) return 0;
  {
    std::lock_guard<std::mutex> rl(g_recv);
    dfu_recvbuf_len = 0;
  }
  port_set_stream(g_open, dfu_uart_recv);
  return port_reader_start(g_open);
}

void dfu_uart_recv(const uint8_t* data, int len) {
  std::unique_lock<std::mutex> lk(g_recv);
  if (data == nullptr || len <= 0) {
    if (dfu_recvbuf_len == 0) return;
    kesto_log(1, "%d/%s dfu_recvbuf_len %d.\n", __LINE__, __func__, dfu_recvbuf_len);
    g_quiet = true;
    lk.unlock();
    request_dfu_cond->notify_all();
    return;
  }
  for (int i = 0; i < len; ++i) {
    // A full buffer drops what comes after (counted): the probes read the start of an answer,
    // which wrapping would overwrite.
    if (dfu_recvbuf_len < kDfuRecvBufSize) {
      dfu_recvbuf[dfu_recvbuf_len++] = data[i];
    } else {
      g_dropped.fetch_add(1);
    }
  }
}

int request_dfu_data(const uint8_t* data, int len, uint8_t* answer) {
  kesto_log(1, "%d/%s send data:\n", __LINE__, __func__);
  if (data == nullptr || answer == nullptr) {
    kesto_log(0, "%d/%s data is NULL.\n", __LINE__, __func__);
    return 0;
  }
  kesto_logHex(1, data, len);
  {
    std::lock_guard<std::mutex> lk(g_recv);
    dfu_recvbuf_len = 0;
    g_quiet = false;
  }
  if (write_dfucom(data, len) != len) {
    kesto_log(0, "%d/%s write_com data .\n", __LINE__, __func__);
    return 0;
  }
  std::unique_lock<std::mutex> lk(g_recv);
  if (!platform::wait_for(*request_dfu_cond, lk, std::chrono::milliseconds(kDfuRequestWaitMs),
                          [] { return g_quiet; })) {
    kesto_log(0, "----%d/%s---wait cond faild----\n", __LINE__, __func__);
    return 0;
  }
  int n = dfu_recvbuf_len;
  std::memcpy(answer, dfu_recvbuf, static_cast<size_t>(n));
  lk.unlock();
  kesto_log(1, "%d/%s recv data:\n", __LINE__, __func__);
  kesto_logHex(1, answer, n);
  return n;
}

// --- probes ----------------------------------------------------------------------------------

int check_mcu_app_version() {
  return probe("check_mcu_app_version", kAppVersionCmd, sizeof kAppVersionCmd, 3, kAppVersionAnswer, false);
}
int call_mcu_switch_to_boot() {
  return probe("call_mcu_switch_to_boot", kSwitchCmd, sizeof kSwitchCmd, 3, kSwitchAnswer, false);
}
int check_mcu_boot_mode() {
  return probe("check_mcu_boot_mode", kBootPing, sizeof kBootPing, 1, kPingOpcode, false);
}
int reset_dfu_boot_to_app() {
  return probe("reset_dfu_boot_to_app", kDfuAbort, sizeof kDfuAbort, 1, kPingOpcode, true);
}

// --- an update cut short -------------------------------------------------------------------

int mcu_line_recover() {
  const platform::Path mark = platform::path(kBleUpdateMark);
  if (::access(mark.c_str(), F_OK) != 0) return 0;
  kesto_log(0, "%d/%s a BLE update did not complete: the MCU line is taken back from the bootloader\n",
            __LINE__, __func__);
  if (OpenDfuCom(get_mcu_baud()) != 1) {
    kesto_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  dfu_start_reader();
  reset_dfu_boot_to_app();
  CloseDfuCom();
  ::unlink(mark.c_str());
  return 1;
}

// --- sequence ------------------------------------------------------------------------------

int switch_mcu_to_boot() {
  // 1. the MCU link lets go of the port
  mcu_set_dfu_uart_status(1);
  CloseMCUCom();
  platform::sleep_ms(1000);
  // 2. the DFU port and its reader
  if (OpenDfuCom(get_mcu_baud()) != 1) {
    kesto_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  dfu_start_reader();
  platform::sleep_ms(1000);
  // 3. the MCU application must answer
  bool app = false;
  for (int i = 0; i < kDfuProbeTries && !app; ++i) {
    app = check_mcu_app_version() == 1;
    if (!app) kesto_log(1, "%d/%s check_mcu_app_version %d.\n", __LINE__, __func__, i);
  }
  if (!app) {
    // a line left in boot mode by an earlier attempt does not answer the MCU's probe: send the
    // bootloader's abort so that it returns to the application for the next try
    CloseDfuCom();
    platform::sleep_ms(kDfuSwitchRestartMs);
    if (OpenDfuCom(get_mcu_baud()) != 1) {
      kesto_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    } else {
      dfu_start_reader();
      reset_dfu_boot_to_app();
      CloseDfuCom();
      kesto_log(1, "%d/%s reset_dfu_boot_to_app,try again.\n", __LINE__, __func__);
    }
    return 0;
  }
  // 4., 5. the switch; its outcome does not stop the sequence (the ping decides)
  kesto_log(1, "%d/%s check_mcu_app_version success.\n", __LINE__, __func__);
  for (int i = 0; i < kDfuProbeTries; ++i) {
    if (call_mcu_switch_to_boot() == 1) {
      kesto_log(1, "%d/%s call_mcu_switch_to_boot success.\n", __LINE__, __func__);
      break;
    }
    kesto_log(1, "%d/%s call_mcu_switch_to_boot %d.\n", __LINE__, __func__, i);
  }
  // 6. the MCU restarts its line in boot mode
  CloseDfuCom();
  platform::sleep_ms(kDfuSwitchRestartMs);
  if (OpenDfuCom(get_mcu_baud()) != 1) {
    kesto_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  dfu_start_reader();
  // 7., 8. the bootloader must answer its ping
  for (int i = 0; i < kDfuProbeTries; ++i) {
    if (check_mcu_boot_mode() == 1) {
      kesto_log(1, "%d/%s check_mcu_boot_mode success.\n", __LINE__, __func__);
      CloseDfuCom();
      return 1;
    }
    kesto_log(1, "%d/%s check_mcu_boot_mode %d.\n", __LINE__, __func__, i);
  }
  CloseDfuCom();
  kesto_log(1, "%d/%s check_mcu_boot_mode failed.\n", __LINE__, __func__);
  return 0;
}

int dfu_recv_dropped() { return g_dropped.load(); }

int dfu_readers_running() {
  int n = 0;
  for (int speed : {38400, 115200}) n += port_reader_running(dfu_line(speed)) ? 1 : 0;
  return n;
}

extern "C" int uart_mcu_update(const char* port, const char* package) {
  // the package is checked before the MCU line is switched: a refused one changes nothing
  char sig_path[platform::kMaxPath];
  UpdateCheck check;
  const char* why = package == nullptr ? "no package" : "package path too long";
  if (package == nullptr ||
      std::snprintf(sig_path, sizeof sig_path, "%s%s", package, kSigSuffix) >=
          static_cast<int>(sizeof sig_path) ||
      update_check_file(UpdateTarget::kBle, package, sig_path, &check, &why) != 1) {
    kesto_log(0, "%d/%s BLE package %s refused: %s\n", __LINE__, __func__, package != nullptr ? package : "",
              why);
    std::printf("BLE package %s refused: %s \r\n", package != nullptr ? package : "", why);
    std::printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, 1);
    return 1;
  }
  // a package that can never be sent leaves the line as it is: once switched, the MCU link has
  // no port until the next start
  if (dfu_package_check(package, &why) != 0) {
    kesto_log(0, "%d/%s BLE package %s refused: %s\n", __LINE__, __func__, package, why);
    std::printf("BLE package %s refused: %s \r\n", package, why);
    std::printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, 1);
    return 1;
  }
  // from here until the transfer completed the line may be the bootloader's: a start after a cut
  // takes it back (mcu_line_recover)
  const platform::Path mark = platform::path(kBleUpdateMark);
  if (!trial_write_atomic(mark.c_str(), package, std::strlen(package))) {
    kesto_log(0, "%d/%s %s not written\n", __LINE__, __func__, kBleUpdateMark);
  }
  for (int i = 0; i < kDfuProbeTries; ++i) {
    kesto_log(2, "%d/%s switch_mcu_to_boot try %d.\n", __LINE__, __func__, i);
    if (switch_mcu_to_boot() == 1) {
      kesto_log(2, "%d/%s switch_mcu_to_boot success.\n", __LINE__, __func__);
      break;
    }
    platform::sleep_ms(1000);
  }
  // the transfer is tried even when the switch never succeeded (a line already in boot mode)
  uart_drv_t p{port, -1};
  int result = 1;
  if (uart_slip_open(&p) == 0) {
    result = dfu_send_package(&p, package);
    // closed after a failure too: the descriptor would otherwise stay open for the process's
    // life, one more after every failed update
    uart_slip_close(&p);
  }
  if (result == 0) ::unlink(mark.c_str());
  if (result == 0 && !update_installed(UpdateTarget::kBle, check)) {
    kesto_log(0, "%d/%s BLE version %u installed but not recorded\n", __LINE__, __func__, check.version);
  }
  std::printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, result);
  return result;
}
