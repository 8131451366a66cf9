/*
 * A thread of the fixture's own polls the pty's master side and gathers bytes into lines. Each
 * finished line is logged, echoed if asked, and passed to the handler, whose reply goes back on
 * the pty. Tests read the log from their own thread, so lock_ guards it.
 */
#include "support/at_modem.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace iottest {

AtModem::AtModem(const std::string& root_dir, Handler handler, bool echo, int reply_delay_ms)
    : handler_(std::move(handler)), echo_(echo), delay_ms_(reply_delay_ms) {
  pty_.link_as(root_dir, "/dev/smd7");
  // Started last, because run() uses the pty and the handler at once.
  thread_ = std::thread([this] { run(); });
}

AtModem::~AtModem() {
  // run() sees the flag after a poll of at most 20 ms, or once the line in hand is answered.
  stop_ = true;
  thread_.join();
}

std::vector<std::string> AtModem::commands() const {
  std::lock_guard<std::mutex> l(lock_);
  return commands_;
}

int AtModem::count(const std::string& prefix) const {
  std::lock_guard<std::mutex> l(lock_);
  int n = 0;
  for (const std::string& c : commands_) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void AtModem::run() {
  std::string line;
  while (!stop_) {
    pollfd p{pty_.master(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      line.push_back(buf[i]);
      if (buf[i] != '\n') continue;
      {
        // Released before the handler runs, so a handler may call commands() or count().
        std::lock_guard<std::mutex> l(lock_);
        commands_.push_back(line);
      }
      if (echo_) {
        pty_.write(std::vector<uint8_t>(line.begin(), line.end()));
        // the answer as a read of its own, as the modem sends it
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::string reply = handler_(line);
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      if (!reply.empty()) pty_.write(std::vector<uint8_t>(reply.begin(), reply.end()));
      line.clear();
    }
  }
}

}  // namespace iottest
