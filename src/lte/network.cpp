// Network supervision: registration changes, the once-a-second cycle that redials and cycles
// the radio, the signal poll, and the radio switch of the power manager.
#include <cstdio>
#include <cstring>

#include "base/modes.h"
#include "iotsvr.h"
#include "log/log.h"
#include "lte/links.h"
#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "lte/lte_state.h"
#include "platform/thread.h"

using namespace lte_state;

namespace {

constexpr int kCsqEvery = 10;  // the poll runs when the count would exceed this
constexpr int kCsqReplyBuf = 128;
constexpr int kCsqReplyRoom = 124;
constexpr int kAtReplyBuf = 320;
constexpr int kCsqReadings = 3;
constexpr int kRadioOffMs = 2000;
constexpr int kRadioOnMs = 5000;
constexpr int kSimCheckPauseMs = 2000;
// Counts without a data call at which the radio is cycled.
constexpr int kFlightCycles[] = {300, 500, 800, 1100, 1400, 1700};
// After the first MQTT subscription the count starts again beyond this.
constexpr int kCountAfterMqtt = 600;

// Succeeds only when the reply contains "OK"; silence and an error text both give -1.
int airplane(const char* cmd) {
  mlog(2, "%d/%s --- entry ---.\n", __LINE__, __func__);
  char reply[kAtReplyBuf] = {};
  if (exec_at(cmd, reply, kAtReplyBuf - 1) <= 0) {
    mlog(0, "%s exec at failed.\n", __func__);
    return -1;
  }
  return std::strstr(reply, "OK") != nullptr ? 0 : -1;
}

// The cloud session goes first, while the call that carries it is still up; then the old call is
// stopped and a new one requested.
void redial() {
  if (auto free_session = lte_links().free_mqtt; free_session != nullptr) free_session();
  release_lte();
  init_lte();
  // The request is marked as served only if it is still 1. A plain store could overwrite a 3 from
  // a call that has already connected, or a 0 from a registration lost meanwhile.
  int expected = 1;
  reg_cs_ok.compare_exchange_strong(expected, 2);
  std::printf("%d/%s --registered isp success, dial network.\n", __LINE__, __func__);
}

// A SIM that does not answer gets one radio off/on cycle and a second read before the unit is
// restarted.
void* check_sim_handle(void*) {
  char iccid[kIccidBufSize] = {};
  if (get_iccid(iccid) > 0) {
    std::printf("%s get_iccid.1 success .\n", __func__);
    return nullptr;
  }
  network_set_airplane_on();
  lte_hooks::sleep_ms(kSimCheckPauseMs);
  network_set_airplane_off();
  lte_hooks::sleep_ms(kSimCheckPauseMs);
  if (get_iccid(iccid) > 0) {
    std::printf("%s get_iccid.2 success .\n", __func__);
    return nullptr;
  }
  std::printf("%s get iccid failed. reboot now.\n", __func__);
  lte_hooks::reboot_immediate();
  return nullptr;
}

}  // namespace

// A registration only leaves a request here, and the next check_lte_network cycle does the
// dialling; a loss stops the call at once.
void RegStateHandlerFunc(int state) {
  if (state == 1 || state == 5) {
    reg_cs_ok = 1;
  } else {
    reg_cs_ok = 0;
    release_lte();
  }
  std::printf("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, state, reg_cs_ok.load());
}

void check_lte_network() {
  // The count runs from 0 to 10 and the next cycle polls, so the signal is read on every eleventh
  // call.
  int c = csq_check_count.load() + 1;
  if (c > kCsqEvery) {
    csq_check_count = 0;
    load_csq();
  } else {
    csq_check_count = c;
  }
  // In factory mode the signal poll above still runs, but nothing redials or switches the radio.
  if (get_factory_mode() == 1) return;
  if (gLte_Status.load() == 1) {
    invalid_count = 0;
    return;
  }
  int n = invalid_count.load();
  if (n > 0 && n % 5 == 4) std::printf("lte:invalid_count %d\n", n);
  // n is the count before this cycle: redials come at 3, 19, 39, 59 and so on, and at once when a
  // registration asks for one.
  if (n == 3 || (n > 0 && n % 20 == 19) || reg_cs_ok.load() == 1) redial();
  ++n;
  invalid_count = n;
  // Compared after the increment. At 300 the redial for 299 has just run in this same cycle, so
  // release_lte stops that call too before the radio goes off. The pauses hold up the supervision
  // loop for 7 seconds.
  for (int cycle : kFlightCycles) {
    if (n != cycle) continue;
    std::printf("%d/%s -- airplane on off re init lte \n", __LINE__, __func__);
    release_lte();
    network_set_airplane_on();
    lte_hooks::sleep_ms(kRadioOffMs);
    network_set_airplane_off();
    lte_hooks::sleep_ms(kRadioOnMs);
  }
  // Restarting the count also restarts the series of radio cycles. Once MQTT has subscribed, the
  // count returns to 0 at 601 at the latest, so the entries from 800 up are not reached.
  if (n > get_lte_reboot_timeout()) {
    invalid_count = 0;
  } else if (lte_dial_success.load() == 1 && n > kCountAfterMqtt) {
    invalid_count = 0;
  }
}

int network_set_airplane_on() { return airplane("AT+CFUN=0\r\n"); }
int network_set_airplane_off() { return airplane("AT+CFUN=1\r\n"); }

// Waking only switches the radio on; the dial follows from the registration it brings. Before
// sleeping, the state is cleared so that no pending request redials.
int lte_connect_ctl(int flag) {
  if (flag != 0) return network_set_airplane_off();
  init_lte_common();
  release_lte();
  return network_set_airplane_on();
}

int get_csq(uint8_t* dest) {
  char reply[kCsqReplyBuf] = {};
  exec_at("AT+CSQ\r\n", reply, kCsqReplyRoom);
  const char* p = std::strstr(reply, "+CSQ:");
  if (p == nullptr) return 0;
  std::printf("csq =%s \r\n", p);
  int rssi = 0;
  int ber = 0;
  // An unreadable reply keeps the previous value, and dest then receives that one.
  if (at_parse_csq(p, &rssi, &ber) == 1) lte_csq = static_cast<uint8_t>(rssi);
  if (dest != nullptr) *dest = lte_csq.load();
  return 0;
}

int load_csq() {
  for (int i = 0; i < kCsqReadings; ++i) {
    get_csq(nullptr);
    uint8_t v = lte_csq.load();
    // 1 to 31 is a usable level; 0 and 99, the code for unknown, are read again. After three
    // readings the last stored value is returned as it is.
    if (v >= 1 && v <= 31) break;
  }
  return lte_csq.load();
}

uint8_t* get_lte_csq(uint8_t* dest) {
  if (dest != nullptr) *dest = lte_csq.load();
  return dest;
}

int check_modem() {
  char reply[kAtReplyBuf] = {};
  if (exec_at("AT+CPIN?\r\n", reply, kAtReplyBuf - 1) <= 0) {
    std::printf("%s exec at failed.\n", __func__);
    return 0;
  }
  if (std::strstr(reply, "READY") != nullptr) return 1;
  std::printf("%s check cpin failed.\n", __func__);
  return 0;
}

int lte_restart() {
  char reply[kAtReplyBuf] = {};
  if (exec_at("AT+RESET\r\n", reply, kAtReplyBuf - 1) <= 0) return 0;
  return std::strstr(reply, "OK") != nullptr ? 1 : 0;
}

int get_standard() {
  char reply[kAtReplyBuf] = {};
  if (exec_at("AT+PSRAT\r\n", reply, kAtReplyBuf - 1) <= 0) return 0;
  return at_psrat_standard(reply);
}

// The result tells only whether the thread started, not whether the SIM answers.
int wakeup_check_sim_online() { return platform::start_thread("sim_check", check_sim_handle); }
