// Waiting for a condition another thread or process brings about: polled until a deadline that
// is meant for a loaded machine, never a timing check.
#pragma once

#include <chrono>
#include <thread>

namespace iottest {

// True once cond() holds; cond is asked a last time at the deadline.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace iottest
