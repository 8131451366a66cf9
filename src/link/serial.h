// Serial set-up shared by the three ports, and the byte-level read and write they use.
#pragma once

#include <termios.h>

#include <cstdint>

inline constexpr speed_t kLinkBaud = B38400;      // MCU port and bike-bus port
inline constexpr speed_t kFactoryBaud = B115200;  // factory port
// Pause of a reader while its port is closed (hand-over to the MCU boot code, or never opened).
inline constexpr int kClosedPortPauseMs = 100;

// Opens a unit device path (mapped through the platform root) read-write, without controlling
// terminal and non-blocking, sets raw 8N1 at the given output speed with VTIME 5 s / VMIN 0,
// flushes pending input and applies the settings at once. The descriptor, or -1 (errno kept).
// The modem-line settings of a real UART are not needed; a pty accepts the rest.
int serial_open(const char* unit_path, speed_t baud);

// Waits up to timeout_ms for the port to be readable and reads one byte: 1 with *out set,
// 0 on time-out, -1 on a read error or hang-up.
int serial_read_byte(int fd, int timeout_ms, uint8_t* out);

// Writes every byte (waiting for room while the line is full). The number of bytes written.
// Unread input is left alone: a frame that is arriving while another thread writes is kept (the
// input is flushed once, at open; the readers resynchronise on the start byte).
int serial_write_all(int fd, const uint8_t* data, int len);
