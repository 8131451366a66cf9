#include "port_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/devtable.h"
#include "core/wiring.h"
#include "link/bus.h"
#include "link/factory.h"
#include "link/frame.h"
#include "link/mcu.h"
#include "link/serial.h"
#include "support/link_frame.h"
#include "support/temp_root.h"

namespace porttest {

namespace {

struct Env : ::testing::Environment {
  std::unique_ptr<iottest::TempRoot> root;
  std::unique_ptr<iottest::PtyPair> mcu;
  std::unique_ptr<iottest::PtyPair> bus;
  std::unique_ptr<iottest::PtyPair> factory;
  void SetUp() override {
    root = std::make_unique<iottest::TempRoot>();
    mcu = std::make_unique<iottest::PtyPair>();
    bus = std::make_unique<iottest::PtyPair>();
    factory = std::make_unique<iottest::PtyPair>();
    mcu->link_as(root->dir(), "/dev/ttyHSL2");
    bus->link_as(root->dir(), "/dev/ttyHSL1");
    factory->link_as(root->dir(), "/dev/ttyHSL3");
    install_links();  // as the start-up does first: the answers' ports among the tables
    dev_opencpu_register(&dev_opencpu);
    dev_GD32_recv_register(dev_GD32_recv_handler);
    dev_bluetooth_recv_register(on_mcu_frame);
    ASSERT_EQ(init_mcu_usart(), 1);
    ASSERT_EQ(init_lock_usart(), 1);
    ASSERT_EQ(init_factory_usart(), 1);
  }
  // The port threads run until the process ends. The factory handler reads the root (LED
  // nodes): before the root goes, wait until it has put its last frame back (its slot lock then
  // orders its reads before the root's removal).
  void TearDown() override {
    for (int i = 0; i < 500; ++i) {
      int c[3];
      factory_pool_counts(c);
      if (c[2] == 0 && c[0] == kFactorySlots - 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static int on_mcu_frame(const uint8_t* data, int len) {
    Bytes f(data, data + len);
    McuSeen& s = mcu_seen();
    std::function<void(const Bytes&)> hook;
    {
      std::lock_guard<std::mutex> lk(s.m);
      hook = s.hook;
    }
    if (hook) hook(f);
    {
      std::lock_guard<std::mutex> lk(s.m);
      s.frames.push_back(f);
    }
    s.cv.notify_all();
    return 0;
  }
};

Env* g_env = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

}  // namespace

iottest::PtyPair& mcu_line() { return *g_env->mcu; }
iottest::PtyPair& bus_line() { return *g_env->bus; }
iottest::PtyPair& factory_line() { return *g_env->factory; }

McuSeen& mcu_seen() {
  static McuSeen* s = new McuSeen;  // never destroyed: the port threads use it until exit
  return *s;
}

bool mcu_wait_frames(size_t n, int timeout_ms) {
  McuSeen& s = mcu_seen();
  std::unique_lock<std::mutex> lk(s.m);
  return s.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return s.frames.size() >= n; });
}

void mcu_seen_clear() {
  McuSeen& s = mcu_seen();
  std::lock_guard<std::mutex> lk(s.m);
  s.frames.clear();
  s.hook = nullptr;
}

std::vector<Bytes> link_frames(const Bytes& stream) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + kMinFrame <= stream.size(); ++i) {
    if (stream[i] != kFrameStart) continue;
    size_t n = static_cast<size_t>(stream[i + 5] | (stream[i + 6] << 8)) + kFrameOverhead;
    if (i + n > stream.size()) continue;
    if (stream[i + n - 1] != kFrameEnd) continue;
    uint16_t crc = crc16_ccitt(stream.data() + i + 1, static_cast<int>(n - 4));
    if ((crc & 0xFF) != stream[i + n - 3] || (crc >> 8) != stream[i + n - 2]) continue;
    out.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + n));
    i += n - 1;
  }
  return out;
}

std::vector<Bytes> mcu_cmd_frames(const Bytes& stream) {
  std::vector<Bytes> out;
  for (size_t i = 0; i + 3 <= stream.size(); ++i) {
    if (stream[i] != kMcuCmdStart || stream[i + 1] != 0) continue;
    size_t n = stream[i + 2];
    if (n < kMcuCmdOverhead || i + n > stream.size()) continue;
    out.emplace_back(stream.begin() + static_cast<long>(i), stream.begin() + static_cast<long>(i + n));
    i += n - 1;
  }
  return out;
}

Bytes await_frame(const iottest::PtyPair& line, uint16_t id, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes pending;
  while (std::chrono::steady_clock::now() < deadline) {
    Bytes got = line.read_for(100, 20);
    pending.insert(pending.end(), got.begin(), got.end());
    for (const Bytes& f : link_frames(pending)) {
      if (frame_msg_id(f.data()) == id) return f;
    }
  }
  return {};
}

PortConfig stream_config(const char* device, const char* reader) {
  return PortConfig{.device = device,
                    .baud = kLinkBaud,
                    .variant = {64, LengthRule::kWord, 100},
                    .queue = PortQueue::kStream,
                    .pool_slots = 0,
                    .ring_bytes = 0,
                    .answer_bytes = 0,
                    .reader_thread = reader,
                    .handler_thread = nullptr,
                    .drop_frames = nullptr,
                    .pool_full_log = nullptr};
}

}  // namespace porttest
