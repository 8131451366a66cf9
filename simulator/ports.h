// The unit's serial devices as ptys. Each port's slave is linked at <root>/dev/<name>; the
// simulator keeps the master for the device models. A pty moves bytes at memory speed, so each
// UART is paced at the speed the unit set on it: a byte takes 10 bit times (8N1 with start and
// stop bit) in each direction, counted from when the line is free, without drift over a burst.
// smd7 is the modem's shared-memory AT channel, not a UART: it is never paced.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

enum PortId : int { kPortHsl1 = 0, kPortHsl2, kPortHsl3, kPortSmd7, kPortCount };

// Bytes in flight per direction (a little more than the largest burst either side sends).
inline constexpr size_t kPortLaneSize = 16384;
// Bytes the unit wrote that stay readable through the control interface.
inline constexpr size_t kPortCaptureSize = 262144;
// Line speed assumed when the pty reports none (B0).
inline constexpr unsigned kDefaultBaud = 38400;

const char* port_name(int port);
// kPortCount when no port has that name.
int port_by_name(const char* name);

// Bytes the unit wrote on a port, as they leave the line (paced). Runs on the loop.
using PortBytesFn = void (*)(int port, const uint8_t* data, size_t len, void* ctx);

// Creates the ptys and their links under root/dev (an old link is replaced). 0, or -1.
int ports_open(const char* root, bool pacing);
void ports_close();  // closes the ptys and removes the links

void ports_set_pacing(bool on);
bool ports_pacing();

// Listeners of the unit's bytes; up to kMaxPortListeners in all.
inline constexpr size_t kMaxPortListeners = 16;
int port_listen(int port, PortBytesFn fn, void* ctx);

// Sends bytes to the unit as the device on the port would (paced). Returns the bytes taken;
// fewer than len when the lane is full.
size_t port_send(int port, const void* data, size_t len);

// The master side, for models that need to look at the line (tcgetattr shows the unit's
// settings). Models never read or write it directly: the pacing owns the byte flow.
int port_master_fd(int port);
// Speed the unit set on the port, in baud (kDefaultBaud when the pty reports none).
unsigned port_baud(int port);

struct PortCounters {
  uint64_t from_unit;  // bytes the unit wrote, as released from the line
  uint64_t to_unit;    // bytes written towards the unit
  uint64_t frames;     // frames the port's models recognised (port_count_frame)
};
PortCounters port_counters(int port);
// Models that recognise frames in the unit's bytes count them here, for tests and the demo.
void port_count_frame(int port);

// Copies the unit's bytes from stream offset `from` (0 = first byte ever), at most max, into out.
// *start is the offset of out[0] (later than from when older bytes were overwritten); the result
// is the number of bytes copied. The stream's end is port_counters().from_unit.
size_t port_capture(int port, uint64_t from, uint8_t* out, size_t max, uint64_t* start);

}  // namespace sim
