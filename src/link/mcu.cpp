#include "link/mcu.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/modes.h"
#include "link/frame.h"
#include "link/serial.h"
#include "log/log.h"
#include "sys/forever.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMcuBaud = 38400;
constexpr int kWatchdogSeconds = 60;
constexpr int kWatchdogOffValue = 1;

enum SlotState : uint8_t { kFree = 0, kFilling = 1, kReady = 2 };

std::atomic<int> g_fd{0};
std::mutex g_write_lock;

// Frame pool: slot contents belong to the receiver while filling and to the handler while
// ready; the states are guarded by the pool mutex.
uint8_t buf_list[kMcuPoolSlots][kMcuSlotBytes];
uint8_t buf_list_v[kMcuPoolSlots];
std::mutex g_pool_mutex;
Forever<std::condition_variable> g_pool_cond;  // outlives the threads at exit

// Request exchange: g_exchange serialises whole exchanges (the condition wait releases the state
// lock, not the exchange); the pending flag, the answer and the ready mark are under g_resp_mutex.
std::mutex g_exchange;
std::mutex g_resp_mutex;
Forever<std::condition_variable> g_resp_cond;  // outlives the threads at exit
std::atomic<int> request_mcu_cond_tag{0};
bool g_resp_ready = false;
uint8_t request_mcu_resp_buf[kMcuSlotBytes];

std::atomic<frame_handler> g_callback{nullptr};
std::atomic<int> app_init_ok{0};
std::atomic<int> mPing_enable{1};
std::atomic<int> g_dfu_status{0};

// A thread ends when its generation is no longer current (the *_destroy operations).
std::atomic<unsigned> g_recv_gen{0};
std::atomic<unsigned> g_read_gen{0};

int get_free_slot() {
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  for (int i = 0; i < kMcuPoolSlots; ++i) {
    if (buf_list_v[i] == kFree) {
      std::memset(buf_list[i], 0, kMcuSlotBytes);
      buf_list_v[i] = kFilling;
      return i;
    }
  }
  return -1;
}

void set_slot(int i, SlotState s) {
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    buf_list_v[i] = s;
  }
  if (s == kReady) g_pool_cond->notify_one();
}

// Reads one byte with the port's byte time-out; while the port is closed it pauses briefly.
int read_byte(uint8_t* b) {
  int fd = g_fd.load();
  if (fd <= 0) {
    std::this_thread::sleep_for(milliseconds(kClosedPortPauseMs));
    return 0;
  }
  int r = serial_read_byte(fd, kMcuAssembly.byte_timeout_ms, b);
  if (r < 0) std::this_thread::sleep_for(milliseconds(kClosedPortPauseMs));
  return r;
}

void mcu_recv_thread(unsigned gen) {
  while (g_recv_gen.load() == gen) {
    int slot = get_free_slot();
    if (slot < 0) {
      std::printf(" ble get new buf failed ");
      std::this_thread::sleep_for(milliseconds(kMcuPoolFullPauseMs));
      continue;
    }
    FrameAssembler a;
    assembler_init(&a, buf_list[slot], kMcuSlotBytes, kMcuAssembly.rule);
    bool handed = false;
    while (!handed && g_recv_gen.load() == gen) {
      uint8_t b = 0;
      if (read_byte(&b) != 1) {
        assembler_reset(&a);
        continue;
      }
      switch (assembler_feed(&a, b)) {
        case FeedResult::kMore:
          break;
        case FeedResult::kFrame:
          if (get_ota_mode() == 1) {
            assembler_reset(&a);  // dropped: the slot is reused for the next frame
          } else {
            set_slot(slot, kReady);
            handed = true;
          }
          break;
        case FeedResult::kInvalid:
          display_msg("%d/%s check_error \n", __LINE__, "mcu_recv_thread");
          break;
        case FeedResult::kOversize:
          display_msg("%d/%s frame longer than %d bytes dropped\n", __LINE__, "mcu_recv_thread",
                      kMcuSlotBytes);
          break;
      }
    }
    if (!handed) set_slot(slot, kFree);
  }
}

void mcu_handle_thread() {
  for (;;) {
    std::unique_lock<std::mutex> lk(g_pool_mutex);
    g_pool_cond->wait_for(lk, milliseconds(2000), [] {
      for (uint8_t s : buf_list_v) {
        if (s == kReady) return true;
      }
      return false;
    });
    for (;;) {
      int slot = -1;
      for (int i = 0; i < kMcuPoolSlots; ++i) {
        if (buf_list_v[i] == kReady) {
          slot = i;
          break;
        }
      }
      if (slot < 0) break;
      lk.unlock();
      frame_handler cb = g_callback.load();
      if (cb != nullptr) cb(buf_list[slot], buf_list[slot][kOffPayloadLen] + kFrameOverhead);
      lk.lock();
      buf_list_v[slot] = kFree;
    }
  }
}

bool poll_paused() { return get_factory_mode() == 1 || get_ota_mode() == 1; }

void send_poll(int entry) {
  uint8_t f[kFrameOverhead];
  int n = frame_from_template(ble_read[entry], nullptr, 0, f, sizeof f);
  dev_send_to_bluetooth(f, n);
}

void mcu_poll_thread(unsigned gen) {
  while (g_read_gen.load() == gen) {
    if (poll_paused()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    send_poll(0);
    std::this_thread::sleep_for(milliseconds(kMcuPollSpacingMs));
    if (g_read_gen.load() != gen) break;
    if (poll_paused()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    send_poll(1);
    std::this_thread::sleep_for(milliseconds(kMcuPollSpacingMs));
  }
}

int exchange(const uint8_t* frame, int len, int pending, uint8_t* dest, bool length_from_byte2) {
  std::lock_guard<std::mutex> ex(g_exchange);
  if (frame == nullptr || dest == nullptr) {
    std::printf("%d/%s data is NULL.\n", __LINE__, __func__);
    return 0;
  }
  dhex("--->>> request_bluetooth_data <<<---", frame, len);
  std::unique_lock<std::mutex> lk(g_resp_mutex);
  g_resp_ready = false;
  request_mcu_cond_tag.store(pending);
  lk.unlock();
  int result = 0;
  if (write_com(frame, len) != len) {
    std::printf("%d/%s write_com data .\n", __LINE__, __func__);
    lk.lock();
  } else {
    lk.lock();
    if (!g_resp_cond->wait_until(lk, Clock::now() + milliseconds(kMcuRequestWaitMs),
                                 [] { return g_resp_ready; })) {
      std::printf("----%d/%s---wait cond faild----\n", __LINE__, __func__);
    } else {
      result = length_from_byte2 ? request_mcu_resp_buf[2]
                                 : (request_mcu_resp_buf[kOffPayloadLen] + kFrameOverhead) % 256;
      std::memcpy(dest, request_mcu_resp_buf, static_cast<size_t>(result));
    }
  }
  request_mcu_cond_tag.store(length_from_byte2 ? 255 : 0);
  g_resp_ready = false;
  return result;
}

int send_cmd(uint8_t sub, int value) {
  uint8_t data[3] = {sub, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
  uint8_t f[16];
  int n = mcu_cmd_build(MCU_CMD_WATCHDOG, data, 3, f, sizeof f);
  return write_data_to_mcu(f, n);
}

}  // namespace

// --- set-up -------------------------------------------------------------------------------

int get_mcu_baud() { return kMcuBaud; }

int OpenMCUCom() {
  int fd = serial_open(kMcuDevice, kLinkBaud);
  if (fd < 0) {
    int e = errno;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc's strerror is thread-safe
    kesto_log(0, "start open com hCom[%d][%s]------ .\n", e, std::strerror(e));
    g_fd.store(0);
    return 0;
  }
  g_fd.store(fd);
  kesto_log(1, "%s open com success :%s.\n", "OpenMCUCom", kMcuDevice);
  return 1;
}

void CloseMCUCom() {
  std::lock_guard<std::mutex> lk(g_write_lock);
  int fd = g_fd.exchange(0);
  if (fd > 0) ::close(fd);
}

int init_mcu_usart() {
  app_init_ok.store(0);
  {
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    std::memset(buf_list_v, kFree, sizeof buf_list_v);
  }
  if (OpenMCUCom() != 1) {
    std::printf("%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  ble_recv_thread_create();
  std::thread(mcu_handle_thread).detach();
  ble_read_thread_create();
  return 1;
}

int opencpu_bluetooth_recv_register(frame_handler handler) {
  g_callback.store(handler);
  return 1;
}

// --- writing ------------------------------------------------------------------------------

int write_com(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> lk(g_write_lock);
  int fd = g_fd.load();
  if (fd <= 0 || data == nullptr || len <= 0) return 0;
  return serial_write_all(fd, data, len);
}

int write_data_to_mcu(const uint8_t* data, int len) {
  int n = write_com(data, len);
  if (n != len) std::printf("%d/%s -----write to com failed---%d---%d---\n", __LINE__, __func__, len, n);
  return 1;
}

int write_data_to_bluetooth(const uint8_t* data, int len) {
  dhex("--->>> write_data_to_bluetooth <<<---", data, len);
  return write_data_to_mcu(data, len);
}

int post_BlePackageProtocol(const uint8_t* frame, int len) {
  uint8_t pkt[kMaxBlePackage];
  int n = ble_package_build(frame, len, pkt, sizeof pkt);
  if (n == 0) return 0;
  return write_data_to_bluetooth(pkt, n);
}

void post_Imei(const uint8_t* frame, int len) { post_BlePackageProtocol(frame, len); }

// --- request and answer ---------------------------------------------------------------------

int request_mcu_data(const uint8_t* frame, int len, int, uint8_t* dest) {
  return exchange(frame, len, 1, dest, false);
}

extern "C" int read_bluetooth_data(const uint8_t* frame, int len, int pending, uint8_t* dest) {
  return exchange(frame, len, pending, dest, true);
}

int mcu_request_pending() { return request_mcu_cond_tag.load(); }

int mcu_request_complete(const uint8_t* frame, int len) {
  if (frame == nullptr || len <= 0) return 0;
  {
    std::lock_guard<std::mutex> lk(g_resp_mutex);
    if (request_mcu_cond_tag.load() == 0) return 0;
    std::memset(request_mcu_resp_buf, 0, sizeof request_mcu_resp_buf);
    std::memcpy(request_mcu_resp_buf, frame, static_cast<size_t>(len < kMcuSlotBytes ? len : kMcuSlotBytes));
    g_resp_ready = true;
  }
  g_resp_cond->notify_all();
  return 1;
}

// --- key line, watchdog, DFU hand-over, start-up flag ------------------------------------------

int set_power_key_line(int on) {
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
  std::this_thread::sleep_for(milliseconds(500));
  ping_enable();
  mPing_enable.store(1);
  kesto_log(2, "%d/%s MCU WATCHDOG Enable\n", __LINE__, __func__);
  return 1;
}

int get_ping_status() { return mPing_enable.load(); }

int mcu_set_dfu_uart_status(int status) {
  g_dfu_status.store(status);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 1;
}

int mcu_get_dfu_uart_status() { return g_dfu_status.load(); }

void app_init_success() { app_init_ok.store(1); }
int get_app_init_success() { return app_init_ok.load(); }

// --- threads ------------------------------------------------------------------------------

void ble_recv_thread_create() { std::thread(mcu_recv_thread, ++g_recv_gen).detach(); }
void ble_recv_thread_destroy() { ++g_recv_gen; }
void ble_read_thread_create() { std::thread(mcu_poll_thread, ++g_read_gen).detach(); }
void ble_read_thread_destroy() { ++g_read_gen; }

void mcu_pool_counts(int counts[3]) {
  counts[0] = counts[1] = counts[2] = 0;
  std::lock_guard<std::mutex> lk(g_pool_mutex);
  for (uint8_t s : buf_list_v) ++counts[s < 3 ? s : 0];
}

extern "C" {

int iot_ctl_mcu_watchdog(int flag) {
  if (flag != 0) {
    mcu_ping_init();
    std::this_thread::sleep_for(milliseconds(100));
    ping_timer();
    std::this_thread::sleep_for(milliseconds(100));
    ping_timer();
  } else {
    mPing_enable.store(0);
    ping_disable();
    kesto_log(2, "%d/%s MCU WATCHDOG Disable\n", __LINE__, __func__);
  }
  return 1;
}

int qp410_timer() {
  if (mPing_enable.load() == 1) ping_timer();
  return 1;
}

}  // extern "C"
