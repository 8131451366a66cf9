// One unit root and three pty lines for the whole program: the MCU, bike-bus and factory ports
// are opened once, as at start-up, with their threads running; the tests play the devices on the
// masters.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "link/port.h"
#include "support/link_frame.h"
#include "support/pty.h"

namespace porttest {

using Bytes = std::vector<uint8_t>;

iottest::PtyPair& mcu_line();
iottest::PtyPair& bus_line();
iottest::PtyPair& factory_line();

// Frames found in a byte stream (link frames only; anything else is skipped).
std::vector<Bytes> link_frames(const Bytes& stream);
// MCU command frames (0x5E ...) found in a byte stream.
std::vector<Bytes> mcu_cmd_frames(const Bytes& stream);
// Reads a line until a link frame with this id arrives (other frames are dropped); empty on
// time-out.
Bytes await_frame(const iottest::PtyPair& line, uint16_t id, int timeout_ms);

using iottest::frame;

// A stream port of link frames on device (its reader thread named reader): the reader hands every
// burst to the owner's callback, as the DFU line's boot switching uses it.
PortConfig stream_config(const char* device, const char* reader);

// What the MCU port's receive callback saw; a test may install a hook run for each frame on the
// handler thread (it may block there).
struct McuSeen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> frames;
  std::function<void(const Bytes&)> hook;
};
McuSeen& mcu_seen();
// Waits until at least n frames were seen; false on time-out.
bool mcu_wait_frames(size_t n, int timeout_ms);
void mcu_seen_clear();

}  // namespace porttest
