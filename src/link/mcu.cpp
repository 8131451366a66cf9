#include "link/mcu.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/modes.h"
#include "devops/devops.h"
#include "link/frame.h"
#include "link/port.h"
#include "link/serial.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

using std::chrono::milliseconds;

constexpr int kMcuBaud = 38400;
constexpr int kWatchdogSeconds = 60;
constexpr int kWatchdogOffValue = 1;

bool update_running() { return get_ota_mode() == 1; }

// The port: frames assembled into a pool of 64 slots of 256 bytes, handed to the receive
// callback lowest slot first; frames arriving during an update are dropped at the reader.
Port& mcu_port() {
  // Created on first use and kept for the life of the process. The static initialisation runs once
  // even when several threads get here first.
  static Port* p = port_create(PortConfig{kMcuDevice, kLinkBaud, kMcuAssembly, PortQueue::kPool,
                                          kMcuPoolSlots, 0, kMcuSlotBytes, "mcu_recv_thread", "mcu_handle",
                                          update_running, " ble get new buf failed "});
  return *p;
}

std::atomic<int> app_init_ok{0};
std::atomic<int> mPing_enable{1};
std::atomic<int> g_dfu_status{0};

// The poll thread ends when its generation is no longer current (ble_read_thread_destroy).
std::atomic<unsigned> g_read_gen{0};

bool poll_paused() { return get_factory_mode() == 1 || get_ota_mode() == 1; }

void send_poll(int entry) {
  uint8_t f[kFrameOverhead];
  int n = frame_from_template(ble_read[entry], nullptr, 0, f, sizeof f);
  dev_send_to_bluetooth(f, n);
}

// The argument is the generation number itself, not a pointer to it, so nothing has to outlive the
// caller or be freed.
void* mcu_poll_thread(void* arg) {
  const auto gen = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  while (g_read_gen.load() == gen) {
    if (poll_paused()) {
      platform::sleep_ms(1000);
      continue;
    }
    send_poll(0);
    platform::sleep_ms(kMcuPollSpacingMs);
    // Generation and pause are checked again because either can change during the sleep; otherwise
    // a second query could go out after a stop or into an update. After a pause the cycle restarts
    // with the first query.
    if (g_read_gen.load() != gen) break;
    if (poll_paused()) {
      platform::sleep_ms(1000);
      continue;
    }
    send_poll(1);
    platform::sleep_ms(kMcuPollSpacingMs);
  }
  return nullptr;
}

// Total length of a link-frame answer, from the low byte of payload_len only, as in this port's
// assembly rule: 20 payload bytes give 30.
int answer_frame_len(const uint8_t* a) { return (a[kOffPayloadLen] + kFrameOverhead) % 256; }
// MCU command frames carry their total length in byte 2, as mcu_cmd_build writes it.
int answer_byte2_len(const uint8_t* a) { return a[2]; }

int exchange(const uint8_t* frame, int len, int pending, uint8_t* dest, bool length_from_byte2) {
  if (frame != nullptr && dest != nullptr) dhex("--->>> request_bluetooth_data <<<---", frame, len);
  return port_exchange(&mcu_port(), frame, len, pending, length_from_byte2 ? 255 : 0,
                       milliseconds(kMcuRequestWaitMs), dest,
                       length_from_byte2 ? answer_byte2_len : answer_frame_len, write_com);
}

int send_cmd(uint8_t sub, int value) {
  // The value travels high byte first: 60 becomes 00 3C. With the sub-command that is 3 data
  // bytes, so the frame is 9 bytes long and fits the buffer.
  uint8_t data[3] = {sub, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
  uint8_t f[16];
  int n = mcu_cmd_build(MCU_CMD_WATCHDOG, data, 3, f, sizeof f);
  return write_data_to_mcu(f, n);
}

}  // namespace

// --- set-up -------------------------------------------------------------------------------

int get_mcu_baud() { return kMcuBaud; }

int OpenMCUCom() {
  if (port_open(&mcu_port()) != 1) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
    kesto_log(0, "start open com hCom[%d][%s]------ .\n", e, std::strerror(e));
    return 0;
  }
  kesto_log(1, "%s open com success :%s.\n", "OpenMCUCom", kMcuDevice);
  return 1;
}

void CloseMCUCom() { port_close(&mcu_port()); }

int init_mcu_usart() {
  // Cleared before the port is opened, so the flag reads 0 until app_init_success is called, even
  // when opening fails.
  app_init_ok.store(0);
  if (OpenMCUCom() != 1) {
    std::printf("%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  port_start(&mcu_port());
  ble_read_thread_create();
  return 1;
}

int opencpu_bluetooth_recv_register(frame_handler handler) {
  port_set_handler(&mcu_port(), handler);
  return 1;
}

// --- writing ------------------------------------------------------------------------------

int write_com(const uint8_t* data, int len) { return port_write(&mcu_port(), data, len); }

int write_data_to_mcu(const uint8_t* data, int len) {
  int n = write_com(data, len);
  if (n != len) std::printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, __func__, len, n);
  // The result is 1 even after a short write, which shows only in the printed line; callers that
  // need the byte count must use write_com.
  return 1;
}

int write_data_to_bluetooth(const uint8_t* data, int len) {
  dhex("--->>> write_data_to_bluetooth <<<---", data, len);
  return write_data_to_mcu(data, len);
}

int post_BlePackageProtocol(const uint8_t* frame, int len) {
  uint8_t pkt[kMaxBlePackage];
  int n = ble_package_build(frame, len, pkt, sizeof pkt);
  // 0 means the frame was empty, null or over 255 bytes and nothing was sent.
  if (n == 0) return 0;
  return write_data_to_bluetooth(pkt, n);
}

void post_Imei(const uint8_t* frame, int len) { post_BlePackageProtocol(frame, len); }

// --- request and answer ---------------------------------------------------------------------

int request_mcu_data(const uint8_t* frame, int len, int, uint8_t* dest) {
  // The caller's third argument is ignored; pending is fixed at 1 here, while read_bluetooth_data
  // passes its own.
  return exchange(frame, len, 1, dest, false);
}

extern "C" int read_bluetooth_data(const uint8_t* frame, int len, int pending, uint8_t* dest) {
  return exchange(frame, len, pending, dest, true);
}

int mcu_request_pending() { return port_exchange_pending(&mcu_port()); }

int mcu_request_complete(const uint8_t* frame, int len) {
  return port_exchange_complete(&mcu_port(), frame, len);
}

// --- key line, watchdog, DFU hand-over, start-up flag ------------------------------------------

int set_power_key_line(int on) {
  // The payload runs opposite to the argument: on sends 00 00, off sends 01 00.
  if (on != 0) {
    write_data_to_mcu(set_key_cmd.data(), static_cast<int>(set_key_cmd.size()));
  } else {
    write_data_to_mcu(reset_key_cmd.data(), static_cast<int>(reset_key_cmd.size()));
  }
  return 0;
}

int ping_set_timeout() { return send_cmd(MCU_WDG_TIMEOUT, kWatchdogSeconds); }
int ping_enable() { return send_cmd(MCU_WDG_ON, kWatchdogSeconds); }
int ping_disable() { return send_cmd(MCU_WDG_OFF, kWatchdogOffValue); }
int ping_timer() { return send_cmd(MCU_WDG_FEED, kWatchdogSeconds); }

int mcu_ping_init() {
  ping_set_timeout();
  platform::sleep_ms(500);
  ping_enable();
  mPing_enable.store(1);
  kesto_log(2, "%d/%s MCU WATCHDOG Enable\n", __LINE__, __func__);
  return 1;
}

int get_ping_status() { return mPing_enable.load(); }

int mcu_set_dfu_uart_status(int status) {
  g_dfu_status.store(status);
  // Blocks the caller for a second after the new status is already visible to other threads.
  platform::sleep_ms(1000);
  return 1;
}

int mcu_get_dfu_uart_status() { return g_dfu_status.load(); }

void app_init_success() { app_init_ok.store(1); }
int get_app_init_success() { return app_init_ok.load(); }
void app_init_reset_for_test() { app_init_ok.store(0); }

// --- threads ------------------------------------------------------------------------------

void ble_recv_thread_create() { port_reader_start(&mcu_port()); }
void ble_recv_thread_destroy() { port_reader_stop(&mcu_port()); }
void ble_read_thread_create() {
  // Raising the generation also retires a poll thread still running from an earlier call, so two
  // do not keep polling side by side.
  void* gen = reinterpret_cast<void*>(static_cast<uintptr_t>(++g_read_gen));
  if (platform::start_thread("mcu_poll", mcu_poll_thread, gen) != 0) {
    std::printf("%d/%s mcu_poll not started\n", __LINE__, __func__);
  }
}
// Does not wait for the thread: it leaves at its next generation check, which may come only after
// its current sleep, and one query already under way can still go out.
void ble_read_thread_destroy() { ++g_read_gen; }

void mcu_pool_counts(int counts[3]) { port_pool_counts(&mcu_port(), counts); }

extern "C" {

int iot_ctl_mcu_watchdog(int flag) {
  if (flag != 0) {
    // Sets the time-out, enables, then feeds twice. The pauses keep the caller here for at least
    // 700 ms.
    mcu_ping_init();
    platform::sleep_ms(100);
    ping_timer();
    platform::sleep_ms(100);
    ping_timer();
  } else {
    // Cleared before the off command, so that qp410_timer calls starting from now on send no more
    // feeds.
    mPing_enable.store(0);
    ping_disable();
    kesto_log(2, "%d/%s MCU WATCHDOG Disable\n", __LINE__, __func__);
  }
  return 1;
}

int qp410_timer() {
  // The flag starts at 1, so this feeds even before mcu_ping_init has run, until the watchdog is
  // switched off.
  if (mPing_enable.load() == 1) ping_timer();
  return 1;
}

}  // extern "C"
