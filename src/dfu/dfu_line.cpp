#include "dfu/dfu_line.h"

#include <termios.h>

#include "dfu/mcu_boot.h"
#include "link/frame.h"

namespace {

// Only the reader's quiet time counts on a stream port: the switching's answer is whatever
// arrived before the line was quiet for a second (the buffer and length rule are not used).
constexpr AssemblyVariant kDfuAnswerQuiet{kDfuRecvBufSize, LengthRule::kLowByte, kDfuQuietMs};

PortConfig line_config(speed_t baud) {
  return PortConfig{.device = kDfuDevice,
                    .baud = baud,
                    .variant = kDfuAnswerQuiet,
                    .queue = PortQueue::kStream,
                    .pool_slots = 0,
                    .ring_bytes = 0,
                    .answer_bytes = 0,
                    .reader_thread = "dfu_recv",
                    .handler_thread = nullptr,
                    .drop_frames = nullptr,
                    .pool_full_log = nullptr};
}

}  // namespace

Port* dfu_line(int speed) {
  static Port* slow = port_create(line_config(B38400));
  static Port* fast = port_create(line_config(B115200));
  return speed == 115200 ? fast : slow;
}
