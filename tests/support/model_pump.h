// Plays the simulator's device models behind pty masters for a test: one thread polls the masters,
// hands what the unit wrote on each line to that line's feed (which may also record it), and ticks
// the models after every poll, all under one lock that the test takes too when it steers a model
// or looks at it. The models' output reaches the line through to_master.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace iottest {

class ModelPump {
 public:
  // Called under the lock with what one read of the line gave.
  using Feed = std::function<void(const uint8_t* data, size_t n)>;
  // Called under the lock after every poll, whether or not a line had bytes.
  using Tick = std::function<void()>;

  static constexpr int kMaxLines = 2;

  // period: the longest a poll waits (so the models' ticks come at least that often);
  // read_size: the most one read of a line takes.
  explicit ModelPump(std::chrono::milliseconds period, size_t read_size = 512);
  ~ModelPump() { stop(); }
  ModelPump(const ModelPump&) = delete;
  ModelPump& operator=(const ModelPump&) = delete;

  // Before start: a pty master and what its bytes go to.
  void add_line(int master, Feed feed);
  void start(Tick tick);
  // Ends the thread and joins it (the models stay as they are); idempotent.
  void stop();

  std::mutex& mutex() { return m_; }
  // f() under the lock, its result.
  template <typename F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lk(m_);
    return f();
  }

  // A model's control operation, as the simulator's models have it (the words, a reply buffer,
  // the time).
  using Control = int (*)(int argc, char** argv, char* out, size_t cap, size_t* len,
                          std::chrono::steady_clock::time_point now);
  // Runs a model's control operation under the lock at the time now() gives; the reply. A refused
  // command fails the test.
  std::string control(Control f, std::vector<std::string> words,
                      std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now);

  // A model's output callback: writes the bytes to the master of the PtyPair given as ctx.
  static void to_master(const uint8_t* data, size_t n, void* pty_pair);

 private:
  void run();

  std::chrono::milliseconds period_;
  std::vector<uint8_t> buf_;
  pollfd fds_[kMaxLines] = {};
  Feed feeds_[kMaxLines];
  int lines_ = 0;
  Tick tick_;
  std::mutex m_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a model's control operation (the words as its command line) with a reply buffer; the
// result code and the reply text. control is called as control(argc, argv, out, cap, &len).
template <typename Control>
std::pair<int, std::string> model_control(std::vector<std::string> words, Control control) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  char out[4096];
  size_t len = 0;
  const int rc = control(static_cast<int>(argv.size()), argv.data(), out, sizeof out, &len);
  return {rc, std::string(out, len)};
}

}  // namespace iottest
