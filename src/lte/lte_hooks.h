// Seams of the LTE module for tests: time and the unit restart are injected so that schedules of
// minutes run in microseconds, and the module's state can be read and reset between cases.
#pragma once

namespace lte_hooks {

// Every wait of the module (NV check pauses, flight-mode cycle, retries) goes through sleep_ms.
using SleepFn = void (*)(int ms);
// Restarts ordered by the module: delayed (NV check) and immediate (SIM check).
using RebootFn = int (*)();

void sleep_ms(int ms);
int reboot_delayed();
int reboot_immediate();

// Test hooks; null restores the real behaviour.
void set_sleep_for_test(SleepFn fn);
void set_reboot_for_test(RebootFn delayed, RebootFn immediate);
// AT wait per read in milliseconds (0 restores kAtWaitMs).
void set_at_wait_for_test(int ms);
int at_wait_ms();

// Supervision and data-call state, for tests.
struct State {
  int reg_cs_ok;
  int invalid_count;
  int csq_check_count;
  int lte_dial_success;
  int gLte_Status;
  int route_flag;
};
State state();
void set_state_for_test(const State& s);
void reset_for_test();

}  // namespace lte_hooks
