/*
 * Joins the unit's two serial ports to the simulator's models through ptys. Bytes the unit writes
 * are read from a master by the pump and fed to the matching model, whose replies go back through
 * ModelPump::to_master; a regular tick gives the models the time. Bytes for the board also pass
 * through a frame assembler, which leaves the list of boot messages the tests read. That list and
 * the models share the pump's lock, so the accessors take it.
 */
#include "support/bike_models.h"

#include <chrono>

#include "base/modes.h"
#include "core/devtable.h"
#include "link/bus.h"
#include "link/ids.h"
#include "link/mcu.h"
#include "platform/clock.h"
#include "simulator/bike/boot_model.h"
#include "simulator/bike/mcu_model.h"

namespace iottest {

namespace {

using simbike::Clock;

constexpr int kModelTickMs = 10;
constexpr size_t kReadSize = 4096;  // the most one read of a line takes
constexpr uint8_t kSubErase = 0x01;
constexpr uint8_t kSubWrite = 0x08;

void key_line(bool held, Clock::time_point now, void*) { simbike::gd32_key_line(held, now); }

}  // namespace

BikeModels::BikeModels(int clock_scale)
    : clock_scale_(clock_scale), pump_(std::chrono::milliseconds(kModelTickMs), kReadSize) {}

void BikeModels::reset_models() {
  with_models([this] {
    Clock::time_point now = Clock::now();
    simbike::gd32_reset(now);
    // The pty is passed on as a bare pointer, so SetUp has to create both ptys before it calls
    // this.
    simbike::gd32_set_output(ModelPump::to_master, bus_.get());
    simbike::mcu_reset(now);
    simbike::mcu_set_output(ModelPump::to_master, mcu_.get());
    simbike::mcu_set_key_line_sink(key_line, nullptr);
    sent_.clear();
  });
}

void BikeModels::SetUp() {
  if (clock_scale_ > 0) platform::set_clock_scale_for_test(clock_scale_);
  root_ = std::make_unique<TempRoot>();
  mcu_ = std::make_unique<PtyPair>();
  bus_ = std::make_unique<PtyPair>();
  mcu_->link_as(root_->dir(), "/dev/ttyHSL2");
  bus_->link_as(root_->dir(), "/dev/ttyHSL1");
  // Has to precede the pump's start, since record() feeds this assembler from the first byte on.
  assembler_init(&seen_, seen_buf_, sizeof seen_buf_, LengthRule::kWord);
  reset_models();
  dev_opencpu_register(&dev_opencpu);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_bluetooth_recv_register(ignore_mcu_frame);
  // The ports open through the links made above. A failed ASSERT returns from SetUp at once, so
  // the pump then never starts.
  ASSERT_EQ(init_mcu_usart(), 1);
  ASSERT_EQ(init_lock_usart(), 1);
  // what the unit writes on the bike bus is recorded before the board reads it
  pump_.add_line(bus_->master(), [this](const uint8_t* d, size_t n) {
    record(d, n);
    simbike::gd32_input(d, n, Clock::now());
  });
  pump_.add_line(mcu_->master(), [](const uint8_t* d, size_t n) { simbike::mcu_input(d, n, Clock::now()); });
  pump_.start([] {
    const Clock::time_point now = Clock::now();
    simbike::gd32_tick(now);
    simbike::mcu_tick(now);
  });
}

void BikeModels::TearDown() { pump_.stop(); }

std::string BikeModels::control(const std::string& device, std::vector<std::string> words) {
  if (device == "gd32") return pump_.control(simbike::gd32_control, std::move(words));
  if (device == "mcu") return pump_.control(simbike::mcu_control, std::move(words));
  // Any name other than "motor" ends up at the display's bootloader.
  const simbike::BootDevice d =
      device == "motor" ? simbike::BootDevice::kMotor : simbike::BootDevice::kDisplay;
  auto [rc, reply] = with_models([&] {
    return model_control(std::move(words), [d](int argc, char** argv, char* out, size_t cap, size_t* len) {
      return simbike::boot_control_reply(d, argc, argv, out, cap, len);
    });
  });
  EXPECT_EQ(rc, 0) << device << ": " << reply;
  return reply;
}

std::vector<BootSent> BikeModels::boot_sent(uint8_t target) {
  return with_models([&] {
    std::vector<BootSent> out;
    for (const BootSent& s : sent_) {
      if (s.target == target) out.push_back(s);
    }
    return out;
  });
}

// Called by the pump with what the unit wrote on the bike bus, before the board reads it.
void BikeModels::record(const uint8_t* d, size_t n) {
  // A read may end inside a frame or hold several, so bytes go in singly and seen_ carries a
  // partial frame over to the next call.
  for (size_t i = 0; i < n; ++i) {
    if (assembler_feed(&seen_, d[i]) != FeedResult::kFrame || frame_msg_id(seen_buf_) != MSG_BOOT_MESSAGE)
      continue;
    BootSent s{seen_buf_[kOffTarget],
               seen_buf_[kOffSource],
               static_cast<size_t>(assembler_length(&seen_)),
               frame_payload_len(seen_buf_),
               0xFF,
               0,
               0,
               get_ota_mode()};
    const uint8_t* p = frame_payload(seen_buf_);
    if (s.payload_len > 0) s.sub = p[0];
    if (s.sub == kSubErase && s.payload_len >= 2) s.address = p[1];
    // Seven bytes are the sub-command, four of address and two of length, low byte first: 08 00 10
    // 02 08 00 01 gives address 0x08021000 and block_len 256. A shorter write is still listed,
    // with both left at 0.
    if (s.sub == kSubWrite && s.payload_len >= 7) {
      s.address =
          static_cast<uint32_t>(p[1] | (p[2] << 8) | (p[3] << 16)) | (static_cast<uint32_t>(p[4]) << 24);
      s.block_len = static_cast<uint16_t>(p[5] | (p[6] << 8));
    }
    sent_.push_back(s);
  }
}

BikeModels* bike_models_environment(int clock_scale) {
  // gtest takes ownership of the object and deletes it, so callers must not.
  return static_cast<BikeModels*>(::testing::AddGlobalTestEnvironment(new BikeModels(clock_scale)));
}

}  // namespace iottest
