#include "support/model_pump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "support/pty.h"

namespace iottest {

ModelPump::ModelPump(std::chrono::milliseconds period, size_t read_size) : period_(period), buf_(read_size) {}

void ModelPump::add_line(int master, Feed feed) {
  if (lines_ == kMaxLines || thread_.joinable()) throw std::logic_error("ModelPump: no room for a line");
  fds_[lines_] = pollfd{master, POLLIN, 0};
  feeds_[lines_] = std::move(feed);
  ++lines_;
}

void ModelPump::start(Tick tick) {
  if (thread_.joinable()) throw std::logic_error("ModelPump: started twice");
  tick_ = std::move(tick);
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void ModelPump::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string ModelPump::control(Control f, std::vector<std::string> words,
                               std::chrono::steady_clock::time_point (*now)()) {
  auto [rc, reply] = locked([&] {
    return model_control(std::move(words), [&](int argc, char** argv, char* out, size_t cap, size_t* len) {
      return f(argc, argv, out, cap, len, now());
    });
  });
  EXPECT_EQ(rc, 0) << reply;
  return reply;
}

void ModelPump::to_master(const uint8_t* data, size_t n, void* pty_pair) {
  write_all(static_cast<PtyPair*>(pty_pair)->master(), data, n);
}

void ModelPump::run() {
  while (!stop_) {
    ::poll(fds_, static_cast<nfds_t>(lines_), static_cast<int>(period_.count()));
    std::lock_guard<std::mutex> lk(m_);
    for (int i = 0; i < lines_; ++i) {
      if ((fds_[i].revents & POLLIN) == 0) continue;
      const ssize_t r = ::read(fds_[i].fd, buf_.data(), buf_.size());
      if (r > 0) feeds_[i](buf_.data(), static_cast<size_t>(r));
    }
    if (tick_) tick_();
  }
}

}  // namespace iottest
