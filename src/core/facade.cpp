// The device facade: bring-up in its fixed order, version texts, the cached IMEI, power-on/off
// reasons and the delayed reboot.
#include "core/facade.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "dfu/mcu_boot.h"
#include "gps/nmea.h"
#include "link/ble.h"
#include "link/bus.h"
#include "link/factory.h"
#include "link/mcu.h"
#include "motion/imu.h"
#include "platform/clock.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "update/boot.h"

namespace {

constexpr const char kAudioPaMode[] = "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode";
constexpr const char kGpsLed[] = "/sys/bus/platform/drivers/ledctrl/gps_led";
constexpr const char kGpioExport[] = "/sys/class/gpio/export";
constexpr const char kOnReason[] = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char kOffReason[] = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";
constexpr int kLnaGpio = 4;  // GPS antenna amplifier
constexpr int kCanGpio = 7;
constexpr int kReasonBytes = 8;
constexpr auto kRebootDelay = std::chrono::seconds(2);
constexpr const char kSdkVersion[] = "iot_ardel_V1.2.2.1-2023.04.10";

// An IMEI has 15 decimal digits, more than 32 bits can hold, hence the 64-bit value. Being atomic,
// it can be set in one thread and read in another without a lock.
std::atomic<int64_t> gimei{0};

// The order matters: the kernel creates the gpioN directory only once the pin is exported, and the
// value can be driven only after the direction is "out". Setting "out" starts the pin low, so a
// pin meant to be 1 is briefly 0. The write results are not looked at.
void gpio_out(int gpio, int value) {
  char path[64];
  set_file_buf(kGpioExport, "%d", gpio);
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
  set_file_buf(path, "%s", "out");
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
  set_file_buf(path, "%d", value);
}

// Gives -1 when the file cannot be opened, 0 when it is empty or the read fails, otherwise the
// leading decimal number: "12\n" gives 12, and text that starts with no number gives 0. At most 8
// bytes are read into a zeroed 9-byte buffer, so strtol finds a terminator.
int read_reason(const char* unit_path) {
  platform::Path p = platform::path(unit_path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[kReasonBytes + 1] = {};
  ssize_t n = ::read(fd, buf, kReasonBytes);
  ::close(fd);
  if (n <= 0) return 0;
  return static_cast<int>(std::strtol(buf, nullptr, 10));
}

}  // namespace

// --- bring-up -----------------------------------------------------------------------------

int init_lte_gpio() {
  set_file_buf(kAudioPaMode, "%d", 4);
  set_file_buf(kGpsLed, "%d", 1);
  return 1;
}

// Writes only the value file, so init_lna_gpio must have exported the pin and made it an output
// before. The result is that of set_file_buf.
int fw_lna_enable() {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", kLnaGpio);
  return set_file_buf(path, "%d", 1);
}

int fw_lna_disable() {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", kLnaGpio);
  return set_file_buf(path, "%d", 0);
}

int init_lna_gpio() {
  gpio_out(kLnaGpio, 1);
  return 1;
}

int init_can_gpio() {
  gpio_out(kCanGpio, 1);
  return 1;
}

int init_qx410() { return 1; }

extern "C" int init_iot() {
  init_lte_gpio();
  init_lna_gpio();
  init_can_gpio();
  sensor_mdm_init();
  // a BLE update cut by a power loss left the MCU line with the chip's bootloader
  mcu_line_recover();
  if (init_mcu_usart() != 1) {
    std::printf("## init_mcu_usart failed\r");
    return 0;
  }
  // In order: bike bus, factory port, sub-device update record, BLE bridge, GPS.
  int ret = init_lock_usart();
  ret |= init_factory_usart();
  ret |= init_ardel_ecu();
  ret |= mcu_bt_init();
  ret |= init_gps();
  ret |= init_qx410();
  if (ret == 1) {
    std::printf("%s/%s SDK Version:%s\n", "Nov 29 2023", "19:04:49", kSdkVersion);
    return 1;
  }
  std::printf("## ret != IOT_SUCCESS\r");
  return 0;
}

int init_iotsdk() { return init_iot(); }

// Takes down the BLE bridge alone; the GPIO levels and the other ports stay as init_iot left them.
extern "C" int free_iot() {
  mcu_bt_deinit();
  return 1;
}

extern "C" int sent2bt(const uint8_t* data, int len) { return forward_date_lte2bt(data, len) == 1 ? 1 : 0; }

// --- IMEI ---------------------------------------------------------------------------------

void set_imei(const char* text) {
  if (text == nullptr) return;
  long long v = std::strtoll(text, nullptr, 10);
  gimei.store(v);
  std::printf("imei --------- [%s] ------[%lld]-\r\n", text, v);
}

int64_t getimei() { return gimei.load(); }

extern "C" {

// --- versions and small answers ------------------------------------------------------------------

int iot_get_ver(int type, char* out) {
  // An unknown type gives 0. A known type with a null out gives 1, so a caller can ask whether a
  // type exists. No buffer size is passed: out needs room for the longest text, the SDK version
  // with 29 characters and its terminator. Type 2 returns 1 and leaves out untouched.
  if (type < 1 || type > 9) return 0;
  if (out == nullptr) return 1;
  switch (type) {
    case 1:
      std::strcpy(out, "ardel_v1.0.0");
      break;
    case 3:
      std::strcpy(out, kSdkVersion);
      break;
    case 4:
    case 5:
      std::memcpy(out, "NA", 2);  // no terminator, as the host expects
      break;
    case 6:
      std::strcpy(out, "qx413_main_V1.0.0");
      break;
    case 7:
    case 8:
    case 9:
      std::strcpy(out, "NA");
      break;
    default:  // 2: nothing
      break;
  }
  return 1;
}

int iot_get_onoff_pwr(int type) { return type == 5 || type == 9 ? 1 : 0; }

int iot_get_bt_mac(uint8_t*) { return 1; }

int iot_get_battery_info() { return 0; }

int check_on_reson() { return read_reason(kOnReason); }
int check_off_reson() { return read_reason(kOffReason); }

// Returns at once; the work happens in its own thread, so the caller still has the length of
// kRebootDelay to finish. If the thread cannot be started, a line is printed and no reboot
// follows.
void reboot_sys() {
  const int r = platform::start_thread("reboot_sys", [] {
    platform::sleep_for(kRebootDelay);
    // Must come before the reboot, since nothing can be written out after it.
    platform::sync_all();
    platform::reboot_now();
  });
  if (r != 0) std::printf("%d/%s reboot thread not started: %d\n", __LINE__, __func__, r);
}

}  // extern "C"
