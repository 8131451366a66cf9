// A modem's AT interpreter on a pty: the service opens <root>/dev/smd7, the fixture answers each
// command line with what the test's handler returns (after the command's echo when echo is on).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"

namespace iottest {

class AtModem {
 public:
  // Reply to one command line (given with its line end); empty: no answer at all.
  using Handler = std::function<std::string(const std::string& cmd)>;

  AtModem(const std::string& root_dir, Handler handler, bool echo = false, int reply_delay_ms = 0);
  ~AtModem();
  AtModem(const AtModem&) = delete;
  AtModem& operator=(const AtModem&) = delete;

  // Every command line received so far, in order.
  std::vector<std::string> commands() const;
  int count(const std::string& prefix) const;

 private:
  void run();

  PtyPair pty_;
  Handler handler_;
  bool echo_;
  int delay_ms_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace iottest
