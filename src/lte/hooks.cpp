// Time and restart seams of the LTE module, its table of other modules' operations, and its
// state for tests.
#include <atomic>
#include <chrono>

#include "lte/links.h"
#include "lte/lte.h"
#include "lte/lte_hooks.h"
#include "lte/lte_state.h"
#include "platform/clock.h"
#include "sys/sys.h"

namespace lte_state {
// Each value is atomic only by itself, so code that reads several of them may combine values from
// different moments.
std::atomic<int> reg_cs_ok{0};
std::atomic<int> gLte_Status{0};
std::atomic<int> lte_dial_success{0};
std::atomic<int> route_flag{0};
std::atomic<int> invalid_count{0};
std::atomic<int> csq_check_count{0};
std::atomic<uint8_t> lte_csq{0};
}  // namespace lte_state

namespace {
std::atomic<void (*)()> g_free_mqtt{nullptr};
std::atomic<void (*)(const char*)> g_execute_command{nullptr};
}  // namespace

LteLinks lte_links() {
  return LteLinks{g_free_mqtt.load(std::memory_order_acquire),
                  g_execute_command.load(std::memory_order_acquire)};
}

void lte_links_set(const LteLinks* links) {
  g_free_mqtt.store(links != nullptr ? links->free_mqtt : nullptr, std::memory_order_release);
  g_execute_command.store(links != nullptr ? links->execute_command : nullptr, std::memory_order_release);
}

namespace lte_hooks {
namespace {
std::atomic<SleepFn> g_sleep{nullptr};
std::atomic<RebootFn> g_reboot_delayed{nullptr};
std::atomic<RebootFn> g_reboot_now{nullptr};
std::atomic<int> g_at_wait{0};
}  // namespace

void sleep_ms(int ms) {
  // Loaded once, so a hook cleared between the test and the call cannot lead to a null call.
  SleepFn fn = g_sleep.load();
  if (fn != nullptr) {
    fn(ms);
    return;
  }
  platform::sleep_ms(ms);
}

int reboot_delayed() {
  RebootFn fn = g_reboot_delayed.load();
  return fn != nullptr ? fn() : reboot_system();
}

int reboot_immediate() {
  RebootFn fn = g_reboot_now.load();
  return fn != nullptr ? fn() : reboot_system_now();
}

void set_sleep_for_test(SleepFn fn) { g_sleep.store(fn); }
void set_reboot_for_test(RebootFn delayed, RebootFn immediate) {
  g_reboot_delayed.store(delayed);
  g_reboot_now.store(immediate);
}
void set_at_wait_for_test(int ms) { g_at_wait.store(ms); }
int at_wait_ms() {
  int ms = g_at_wait.load();
  // exec_at polls with this: 50 gives 50 ms, while 0 or -1 selects kAtWaitMs, as a negative poll
  // timeout would wait forever.
  return ms > 0 ? ms : kAtWaitMs;
}

State state() {
  using namespace lte_state;
  // Positional, so the order must follow the fields of State.
  return State{reg_cs_ok.load(),        invalid_count.load(), csq_check_count.load(),
               lte_dial_success.load(), gLte_Status.load(),   route_flag.load()};
}

void set_state_for_test(const State& s) {
  using namespace lte_state;
  reg_cs_ok = s.reg_cs_ok;
  invalid_count = s.invalid_count;
  csq_check_count = s.csq_check_count;
  lte_dial_success = s.lte_dial_success;
  gLte_Status = s.gLte_Status;
  route_flag = s.route_flag;
}

void reset_for_test() {
  set_state_for_test(State{});
  // State does not carry lte_csq, so it is cleared separately; installed hooks and the AT wait
  // stay.
  lte_state::lte_csq = 0;
}

}  // namespace lte_hooks
