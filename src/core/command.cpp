// The string command interface offered to the host and used inside the service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/entry.h"
#include "core/facade.h"
#include "iotsvr.h"
#include "link/ble.h"
#include "link/mcu.h"

namespace {

struct Command {
  const char* text;
  size_t match;  // characters compared; 0: the whole text
  void (*run)(const char* text);
};

void cmd_execute_start(const char*) {
  std::printf("%d/%s -----------------\r\n", 201, "execute_command");
  std::printf("%d/%s -----------------\r\n", 202, "execute_command");
}

// "set_imei" and one separator character, then the number.
void cmd_set_imei(const char* text) {
  if (std::strlen(text) >= 9) set_imei(text + 9);
}

void cmd_app_init_success(const char*) { app_init_success(); }

void cmd_disconnect_bt(const char*) { disconnect_bt_device(); }
void cmd_reboot_bt(const char*) { reboot_bt_device(); }

constexpr Command kCommands[] = {
    {"execute_start", 0, cmd_execute_start}, {"force_disconnect_bt", 0, cmd_disconnect_bt},
    {"force_reboot_bt", 0, cmd_reboot_bt},   {"app_init_success", 0, cmd_app_init_success},
    {"set_imei", 8, cmd_set_imei},
};

}  // namespace

extern "C" void execute_command(const char* text) {
  if (text == nullptr) return;
  for (const Command& c : kCommands) {
    bool hit = c.match == 0 ? std::strcmp(text, c.text) == 0 : std::strncmp(text, c.text, c.match) == 0;
    if (hit) {
      c.run(text);
      return;
    }
  }
}
