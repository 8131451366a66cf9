#include "update/boot.h"

#include <cstdio>
#include <cstring>

#include "base/le.h"
#include "base/modes.h"
#include "link/bus.h"
#include "link/ids.h"
#include "link/mcu.h"
#include "platform/clock.h"
#include "update/intel_hex.h"

namespace {

// --- protocol constants ----------------------------------------------------------------------
constexpr uint8_t kSubEnter = 0x20;
constexpr uint8_t kSubErase = 0x01;
constexpr uint8_t kSubWrite = 0x08;
constexpr uint8_t kSubCrc = 0x10;
constexpr uint8_t kSubStart = 0x40;

constexpr uint16_t kStateReady = 0;  // state query: the bootloader runs and is ready
constexpr uint16_t kStateApp = 1;    // start application: the application runs
constexpr uint16_t kStateDone = 2;   // erase, write, CRC check: done and correct
constexpr uint8_t kBootGeneration = 2;

constexpr int kEnterPauseMs = 100;  // after the (unanswered) enter command
constexpr int kRunAttempts = 3;     // protocol runs per task
constexpr int kRunPauseMs = 1000;   // after a failed run
constexpr uint16_t kStandbyTime = 600;
constexpr int kStandbyAttempts = 3;
constexpr int kStandbyWaitS = 1;
// The display mode has no attempts of its own in the device tables: those of the CRC check.
constexpr int kModeAttempts = 3;
constexpr int kModeWaitS = 2;

struct Retry {
  int attempts;
  int wait_s;  // 0: the 100 ms wait of request_lock_ms_data
};

// Device parameters: one row per device, one engine for all four.
struct Device {
  const char* name;
  HexImage image;
  uint8_t target;
  uint8_t sender;
  Retry version;
  int state_attempts;  // 100 ms each
  int first_sector;
  int last_sector;
  Retry erase;
  uint32_t first_address;  // flash address of block 0 (the K20: a word address)
  uint32_t address_step;   // per block, in the device's address unit
  int blocks;
  int block_bytes;
  Retry write;
  Retry crc;
  Retry app;   // attempts 0: start sent, not answered
  bool board;  // the GD32 board's own log lines
};

constexpr Device kDisplay{"display", kHexDisplay, ADDR_DISPLAY, ADDR_UPDATER, {5, 2}, 5,
                          0,         119,         {5, 2},       0x08004000,   2048,   120,
                          2048,      {5, 5},      {3, 2},       {0, 0},       false};
constexpr Device kK20{"k20",    kHexK20, ADDR_MOTOR, ADDR_UPDATER, {5, 2}, 10,     1,      7,    {3, 2},
                      0x3E8000, 1024,    56,         2048,         {3, 2}, {3, 2}, {5, 1}, false};
constexpr Device kPx40{"px40",     kHexPx40, ADDR_MOTOR, ADDR_UPDATER, {3, 2}, 5,      1,      7,    {5, 2},
                       0x08005000, 2048,     110,        2048,         {3, 5}, {3, 2}, {5, 1}, false};
constexpr Device kGd32{"gd32",     kHexGd32, ADDR_GD32, ADDR_UNIT, {5, 1}, 10,     0,      111, {3, 2},
                       0x08004000, 1024,     112,       1024,      {3, 2}, {3, 2}, {0, 0}, true};

// What an answer must say for the step to succeed.
enum class Want : uint8_t { kGeneration, kState, kNonZero, kZero };

// How a step reports a request without an answer.
enum class Missing : uint8_t { kNotResponse, kNotResponseWide, kResponseError, kSilent };

struct Ask {
  Retry retry;
  Want want;
  uint16_t state;     // for Want::kState (and the standby time)
  const char* label;  // the examined value is printed as "label =value"
  Missing missing;
};

// The write frame (2065 bytes for 2048-byte blocks): one process-wide buffer, used by one update
// at a time on the cloud receive thread.
uint8_t g_write_frame[kBootWriteFrameMax];

// The answer's payload as a number (little-endian, at most four bytes, bounded by what came).
bool answer_value(const uint8_t* resp, int n, int width, uint32_t* v) {
  if (n < kFrameOverhead) return false;
  int have = frame_payload_len(resp);
  if (have + kFrameOverhead > n) have = n - kFrameOverhead;
  if (have < 1) return false;
  if (width > have) width = have;
  *v = get_le(resp + kOffPayload, static_cast<size_t>(width));
  return true;
}

void print_missing(Missing m) {
  switch (m) {
    case Missing::kNotResponse:
      std::printf("not response \r");
      break;
    case Missing::kNotResponseWide:
      std::printf("not response  \r");
      break;
    case Missing::kResponseError:
      std::printf("response error \r");
      break;
    case Missing::kSilent:
      break;
  }
}

// Request with retries: the frame is built once; each attempt sends it with the step's wait; a
// missing or unexpected answer is followed by the next attempt at once.
int ask(const uint8_t* frame, int len, const Ask& a) {
  for (int attempt = 0; attempt < a.retry.attempts; ++attempt) {
    uint8_t resp[kBusResponseBytes];
    std::memset(resp, 0, sizeof resp);
    int n = a.retry.wait_s > 0 ? request_lock_com(frame, len, a.retry.wait_s, resp)
                               : request_lock_ms_data(frame, len, 0, resp);
    uint32_t v = 0;
    if (n <= 0 || !answer_value(resp, n, a.want == Want::kGeneration ? 4 : 2, &v)) {
      print_missing(a.missing);
      continue;
    }
    if (a.want == Want::kGeneration) {
      std::printf("%s =%x \r\n", a.label, v);
    } else {
      std::printf("%s =%u \r\n", a.label, v);
    }
    bool ok = false;
    switch (a.want) {
      case Want::kGeneration:
        ok = (v & 0xFF) == kBootGeneration;
        break;
      case Want::kState:
        ok = v == a.state;
        break;
      case Want::kNonZero:
        ok = v != 0;
        break;
      case Want::kZero:
        ok = v == 0;
        break;
    }
    if (ok) return 1;
  }
  return 0;
}

int boot_frame(const Device& d, uint16_t id, const uint8_t* payload, int n, uint8_t* out, int cap) {
  return frame_build(out, cap, d.target, d.sender, id, payload, n);
}

// An unanswered boot command (enter the bootloader, start the display's or board's application).
int send_command(const Device& d, uint8_t sub) {
  const uint8_t payload[2] = {sub, 0x00};
  uint8_t f[kFrameOverhead + 2];
  int n = boot_frame(d, MSG_BOOT_MESSAGE, payload, 2, f, sizeof f);
  write_data_to_GD(f, n);
  return 1;
}

// --- the steps ----------------------------------------------------------------------------------

int step_version(const Device& d) {
  uint8_t f[kFrameOverhead];
  int n = boot_frame(d, MSG_BOOT_VERSION, nullptr, 0, f, sizeof f);
  return ask(f, n, Ask{d.version, Want::kGeneration, 0, "bootloader_version", Missing::kNotResponse});
}

int step_state(const Device& d) {
  uint8_t f[kFrameOverhead];
  int n = boot_frame(d, MSG_BOOT_MESSAGE, nullptr, 0, f, sizeof f);
  return ask(f, n,
             Ask{{d.state_attempts, 0},
                 Want::kState,
                 kStateReady,
                 "bootloader_state",
                 d.board ? Missing::kSilent : Missing::kNotResponse});
}

int step_enter(const Device& d) { return send_command(d, kSubEnter); }

int step_erase(const Device& d) {
  for (int s = d.first_sector; s <= d.last_sector; ++s) {
    if (d.board) std::printf("erase_gd32_sector %d  \r\n", s);
    const uint8_t payload[2] = {kSubErase, static_cast<uint8_t>(s)};
    uint8_t f[kFrameOverhead + 2];
    int n = boot_frame(d, MSG_BOOT_MESSAGE, payload, 2, f, sizeof f);
    if (ask(f, n, Ask{d.erase, Want::kState, kStateDone, "bootloader_state", Missing::kNotResponseWide}) ==
        0) {
      return 0;
    }
  }
  return 1;
}

// Builds the write frame of one block into g_write_frame: its length.
int build_write_frame(const Device& d, uint32_t address, const uint8_t* block) {
  uint8_t* f = g_write_frame;
  int payload = kBootWriteHeader + d.block_bytes;
  f[0] = kFrameStart;
  f[kOffTarget] = d.target;
  f[kOffSource] = d.sender;
  put_le16(f + kOffMsgId, MSG_BOOT_MESSAGE);
  put_le16(f + kOffPayloadLen, static_cast<uint32_t>(payload));
  f[kOffPayload] = kSubWrite;
  put_le32(f + kOffPayload + 1, address);
  put_le16(f + kOffPayload + 5, static_cast<uint32_t>(d.block_bytes));
  std::memcpy(f + kOffPayload + kBootWriteHeader, block, static_cast<size_t>(d.block_bytes));
  int end = kOffPayload + payload;
  uint16_t crc = crc16_ccitt(f + 1, end - 1);
  put_le16(f + end, crc);
  f[end + 2] = kFrameEnd;
  return end + 3;
}

bool all_erased(const uint8_t* p, int n) {
  for (int i = 0; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

int step_write(const Device& d) {
  const uint8_t* image = hex_image_data(d.image);
  size_t size = hex_image_size(d.image);
  if (d.block_bytes > kBootBlockMax ||
      static_cast<size_t>(d.blocks) * static_cast<size_t>(d.block_bytes) > size) {
    std::printf("%s image of %u bytes does not hold %d blocks \r\n", d.name, static_cast<unsigned>(size),
                d.blocks);
    return 0;
  }
  int last = 0;
  for (int i = 0; i < d.blocks; ++i) {
    if (d.board) std::printf("block_word %d \r\n", i);
    // image offset = (address - first address) in bytes; for the K20 its words, low byte first
    const uint8_t* block = image + static_cast<size_t>(i) * static_cast<size_t>(d.block_bytes);
    uint32_t address = d.first_address + static_cast<uint32_t>(i) * d.address_step;
    if (all_erased(block, d.block_bytes)) {
      last = 0;
    } else {
      int n = build_write_frame(d, address, block);
      if (ask(g_write_frame, n,
              Ask{d.write, Want::kState, kStateDone, d.board ? "firmware_state" : "bootloader_state",
                  Missing::kNotResponseWide}) == 0) {
        return 0;
      }
      last = 1;
    }
    if (!d.board) std::printf("ready send next frame \r");
  }
  return last;
}

int step_crc(const Device& d) {
  const uint8_t payload[2] = {kSubCrc, 0x00};
  uint8_t f[kFrameOverhead + 2];
  int n = boot_frame(d, MSG_BOOT_MESSAGE, payload, 2, f, sizeof f);
  return ask(f, n, Ask{d.crc, Want::kState, kStateDone, "bootloader_state", Missing::kSilent});
}

int step_app(const Device& d) {
  if (d.app.attempts == 0) return send_command(d, kSubStart);
  const uint8_t payload[2] = {kSubStart, 0x00};
  uint8_t f[kFrameOverhead + 2];
  int n = boot_frame(d, MSG_BOOT_MESSAGE, payload, 2, f, sizeof f);
  return ask(f, n, Ask{d.app, Want::kState, kStateApp, "ApplicationState", Missing::kResponseError});
}

int display_mode(bool slave) {
  const uint8_t payload[2] = {static_cast<uint8_t>(slave ? 1 : 0), 0x00};
  uint8_t f[kFrameOverhead + 2];
  int n = frame_build(f, sizeof f, ADDR_DISPLAY, ADDR_UPDATER, MSG_SLAVE_MASTER_MODE, payload, 2);
  return ask(f, n,
             Ask{{kModeAttempts, kModeWaitS},
                 slave ? Want::kNonZero : Want::kZero,
                 0,
                 "display_state",
                 Missing::kSilent});
}

// --- protocol runs ------------------------------------------------------------------------------

// What a device's run prints at each step (the console lines engineers know) and what it does
// before entering its bootloader; the steps themselves are the same for every device.
struct RunTexts {
  const char* state_err;
  const char* write;  // "send_..._firmware"
  const char* write_err;
  const char* crc;
  const char* crc_err;
  const char* app;
  const char* app_err;  // null: the device gives no answer to the start, its result is ignored
  const char* ok;
  void (*before_enter)();
};

void display_before_enter() {
  set_main_BMS_out();
  std::printf("switch_display_to_bootloader \r");
}

void motor_before_enter() {
  if (enable_display_slave_mode() == 0) std::printf("display enter slave mode err\r");
  if (set_main_BMS_out() == 0) std::printf("set_main_BMS_out err\r");
}

constexpr RunTexts kDisplayTexts{"check_correct_bootloader_state err\r",
                                 "send_display_firmware \r",
                                 "send_display_firmware err\r",
                                 "check_display_crc_cmd \r",
                                 "check_display_crc_cmd err\r",
                                 "switch_display_to_app \r",
                                 nullptr,
                                 "OTA Display OK \r",
                                 display_before_enter};
constexpr RunTexts kK20Texts{"check_correct_bootloader_state err\r",
                             "send_controller_firmware \r",
                             "send_controller_firmware err\r",
                             "check_crc_cmd \r",
                             "check_crc_cmd err\r",
                             "switch_to_app \r",
                             "switch_to_app err\r",
                             "OTA MC OK \r",
                             motor_before_enter};
constexpr RunTexts kPx40Texts{"check_correct_bootloader_state err\r",
                              "send_PX40_firmware \r",
                              "send_PX40_firmware err\r",
                              "check_crc_cmd \r",
                              "check_crc_cmd err\r",
                              "switch_to_app \r",
                              "switch_to_app err\r",
                              "OTA PX40 OK \r",
                              motor_before_enter};
constexpr RunTexts kGd32Texts{"check_bootloader_state err\r",
                              "send_controller_firmware \r",
                              "send_controller_firmware err\r",
                              "check_crc_cmd \r",
                              "check_crc_cmd err\r",
                              "switch_to_app \r",
                              nullptr,
                              "OTA GD32 OK \r",
                              nullptr};

// One run of the bootloader protocol: version, (the device's own preparation), enter, state,
// erase, write, CRC, start. 1 when the device took the image.
int run_device(const Device& d, const RunTexts& t) {
  std::printf("check_boot_version \r");
  if (step_version(d) == 0) {
    std::printf("check_boot_version err\r");
    return 0;
  }
  if (t.before_enter != nullptr) t.before_enter();
  step_enter(d);
  platform::sleep_ms(kEnterPauseMs);
  if (step_state(d) == 0) {
    std::printf("%s", t.state_err);
    return 0;
  }
  std::printf("erase_controller_sectors \r");
  if (step_erase(d) == 0) {
    std::printf("erase_controller_sectors err\r");
    return 0;
  }
  std::printf("%s", t.write);
  if (step_write(d) == 0) {
    std::printf("%s", t.write_err);
    return 0;
  }
  std::printf("%s", t.crc);
  if (step_crc(d) == 0) {
    std::printf("%s", t.crc_err);
    return 0;
  }
  std::printf("%s", t.app);
  if (step_app(d) == 0 && t.app_err != nullptr) {
    std::printf("%s", t.app_err);
    return 0;
  }
  std::printf("%s", t.ok);
  return 1;
}

int run_display() { return run_device(kDisplay, kDisplayTexts); }
int run_gd32() { return run_device(kGd32, kGd32Texts); }
int run_motor(const Device& d) { return run_device(d, &d == &kPx40 ? kPx40Texts : kK20Texts); }

// Up to three runs, a pause after each failed one; the last run's result.
int runs(int (*run)()) {
  int ret = 0;
  for (int i = 0; i < kRunAttempts && ret == 0; ++i) {
    ret = run();
    if (ret == 0) platform::sleep_ms(kRunPauseMs);
  }
  return ret;
}

// An image that did not load completely is never sent: the device would be left with a flash
// that fails its own check.
bool load(HexImage kind) {
  HexLoadReport r;
  if (hex_load_image(kind, &r) == 1) return true;
  std::printf("%s image not loaded (%s): update aborted \r\n", hex_image_params(kind).name,
              r.reason[0] != '\0' ? r.reason : "no file");
  return false;
}

}  // namespace

// --- tasks ------------------------------------------------------------------------------------

int handle_ota_diaplay_task() {
  com_uart_read_thread_destroy();
  ble_read_thread_destroy();
  ble_recv_thread_destroy();
  int ret = load(kHexDisplay) ? runs(UpdateDisplayFirmware) : 0;
  com_uart_read_thread_create();
  ble_read_thread_create();
  ble_recv_thread_create();
  return ret;
}

int handle_ota_motor_task(int mcu_id) {
  bool px40 = mcu_id == 1;
  set_ota_mode(1);
  if (!load(px40 ? kHexPx40 : kHexK20)) {
    set_ota_mode(0);
    return 0;
  }
  std::printf("## prase_hex_firmware_OK \r");
  set_power_key_line(0);
  int ret = runs(px40 ? Update_DM_PX40_Firmware : Update_AR_Motor_Firmware);
  enable_display_master_mode();
  set_ota_mode(0);
  set_power_key_line(1);
  return ret;
}

int handle_ota_gd_task() {
  com_uart_read_thread_destroy();
  int ret = load(kHexGd32) ? runs(UpdateGd32Firmware) : 0;
  com_uart_read_thread_create();
  return ret;
}

// --- runs -------------------------------------------------------------------------------------

int UpdateDisplayFirmware() { return run_display(); }
int Update_AR_Motor_Firmware() { return run_motor(kK20); }
int Update_DM_PX40_Firmware() { return run_motor(kPx40); }
int UpdateGd32Firmware() { return run_gd32(); }

// --- steps ------------------------------------------------------------------------------------

int check_display_boot_version() { return step_version(kDisplay); }
int check_display_bootloader_state() { return step_state(kDisplay); }
int switch_display_to_bootloader() { return step_enter(kDisplay); }
int erase_display_sectors() { return step_erase(kDisplay); }
int send_display_firmware() { return step_write(kDisplay); }
int check_display_crc_cmd() { return step_crc(kDisplay); }
int switch_display_to_app() { return step_app(kDisplay); }

int check_motor_boot_version() { return step_version(kK20); }
int check_motor_bootloader_state() { return step_state(kK20); }
int switch_motor_to_bootloader() { return step_enter(kK20); }
int erase_controller_sectors() { return step_erase(kK20); }
int send_controller_firmware() { return step_write(kK20); }
int check_motor_crc_cmd() { return step_crc(kK20); }
int switch_motor_to_app() { return step_app(kK20); }

int check_PX40_boot_version() { return step_version(kPx40); }
int check_PX40_bootloader_state() { return step_state(kPx40); }
int switch_PX40_to_bootloader() { return step_enter(kPx40); }
int erase_PX40_sectors() { return step_erase(kPx40); }
int send_PX40_firmware() { return step_write(kPx40); }
int check_PX40_crc_cmd() { return step_crc(kPx40); }
int switch_PX40_to_app() { return step_app(kPx40); }

int check_gd_boot_version() { return step_version(kGd32); }
int check_bootloader_state() { return step_state(kGd32); }
int erase_gd32_sectors() { return step_erase(kGd32); }
int send_gd32_firmware() { return step_write(kGd32); }
int check_gd32_firmware_crc_cmd() { return step_crc(kGd32); }

// --- auxiliary commands -------------------------------------------------------------------------

int enable_display_slave_mode() { return display_mode(true); }
int enable_display_master_mode() { return display_mode(false); }

int set_main_BMS_out() {
  uint8_t payload[2];
  put_le16(payload, kStandbyTime);
  uint8_t f[kFrameOverhead + 2];
  int n = frame_build(f, sizeof f, ADDR_BMS1, ADDR_UNIT, MSG_BMS_STANDBY_TIME, payload, 2);
  return ask(f, n,
             Ask{{kStandbyAttempts, kStandbyWaitS},
                 Want::kState,
                 kStandbyTime,
                 "standby_time",
                 Missing::kNotResponse});
}

int init_ardel_ecu() { return 1; }
