#include "dfu/dfu.h"

#include <atomic>
#include <chrono>

#include "dfu/manifest.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/os.h"

namespace {

std::atomic<int> g_pauses{0};

struct SendStep {
  int type;
  const char* message;
};
// The order images go to the chip: what the later ones need is in place first.
constexpr SendStep kSendOrder[] = {
    {kDfuSoftDeviceBootloader, "Sending SoftDevice+Bootloader image."},
    {kDfuSoftDevice, "Sending SoftDevice image."},
    {kDfuBootloader, "Sending Bootloader image."},
    {kDfuApplication, "Sending Application image."},
};

dfu_manifest_t dfu_objects;

int read_manifest(dfu_zip* zip, dfu_manifest_t* m) {
  uint8_t* text = nullptr;
  uint32_t len = 0;
  int r = zip_entry_read(zip, "manifest.json", &text, &len);
  if (r == 1) {
    logger_error("Cannot open package manifest file!");
    return 1;
  }
  if (r != 0) {
    logger_error("Cannot read package manifest file!");
    return 1;
  }
  r = dfu_manifest_parse(reinterpret_cast<const char*>(text), len, m);
  zip_entry_free(text);
  return r;
}

}  // namespace

int delay_connect() {
  g_pauses.fetch_add(1);
  platform::sleep_ms(kDfuRestartPauseMs);
  return 0;
}

int dfu_pause_count() { return g_pauses.load(); }

// Both entries are read before the port is touched, so a package that lacks one of them sends
// nothing for this object. The result is 1 for a failure or 2 for an offset or CRC mismatch, as
// the serial layer reports it.
int dfu_send_object(uart_drv_t* port, const char* bin_file, const char* dat_file, dfu_zip* zip) {
  uint8_t* dat = nullptr;
  uint32_t dat_len = 0;
  uint8_t* bin = nullptr;
  uint32_t bin_len = 0;
  int r = zip_entry_read(zip, dat_file, &dat, &dat_len);
  if (r != 0) {
    logger_error(r == 1 ? "Cannot open package DAT file!" : "Cannot read package DAT file!");
    return 1;
  }
  r = zip_entry_read(zip, bin_file, &bin, &bin_len);
  if (r != 0) {
    logger_error(r == 1 ? "Cannot open package BIN file!" : "Cannot read package BIN file!");
    zip_entry_free(dat);
    return 1;
  }
  r = dfu_serial_open(port);
  // Each step runs only if the one before returned 0, and both buffers are freed on either
  // outcome.
  if (r == 0) r = dfu_serial_send_init_packet(port, dat, dat_len);
  if (r == 0) r = dfu_serial_send_firmware(port, bin, bin_len);
  if (r == 0) r = dfu_serial_close(port);
  zip_entry_free(bin);
  zip_entry_free(dat);
  return r;
}

int dfu_send_package(uart_drv_t* port, const char* package) {
  platform::Path path = platform::path(package);
  dfu_zip* zip = path.c_str()[0] != '\0' ? zip_archive_open(path.c_str()) : nullptr;
  if (zip == nullptr) {
    logger_error("Cannot open ZIP package file!");
    return 1;
  }
  if (read_manifest(zip, &dfu_objects) != 0) {
    zip_archive_close(zip);
    return 1;
  }
  int result = 0;
  for (const SendStep& step : kSendOrder) {
    const dfu_object_t* obj = nullptr;
    for (int i = 0; i < dfu_objects.found && obj == nullptr; ++i) {
      if (dfu_objects.objects[i].type == step.type) obj = &dfu_objects.objects[i];
    }
    if (obj == nullptr) continue;
    logger_info_1("%s", step.message);
    result = dfu_send_object(port, obj->bin_file, obj->dat_file, zip);
    if (result != 0) break;
    // the chip restarts into its new SoftDevice or bootloader before it answers again
    if (dfu_objects.declared == 2 && step.type != kDfuApplication) delay_connect();
  }
  dfu_objects = dfu_manifest_t{};
  zip_archive_close(zip);
  return result;
}

int dfu_package_check(const char* package, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  const platform::Path path = platform::path(package != nullptr ? package : "");
  dfu_zip* zip = path.c_str()[0] != '\0' ? zip_archive_open(path.c_str()) : nullptr;
  if (zip == nullptr) {
    *why = "not a ZIP archive";
    return 1;
  }
  dfu_manifest_t m{};
  int r = 0;
  if (read_manifest(zip, &m) != 0) {
    *why = "no manifest of the expected shape";
    r = 1;
  }
  for (int i = 0; r == 0 && i < m.found; ++i) {
    if (!zip_entry_exists(zip, m.objects[i].bin_file) || !zip_entry_exists(zip, m.objects[i].dat_file)) {
      *why = "an image or init packet the manifest names is missing";
      r = 1;
    }
  }
  zip_archive_close(zip);
  return r;
}
