// Serial set-up under the port engine (link/port.h): open with line settings, write all.
#pragma once

#include <termios.h>

#include <cstdint>

inline constexpr speed_t kLinkBaud = B38400;      // MCU port and bike-bus port
inline constexpr speed_t kFactoryBaud = B115200;  // factory port
// Pause of a reader after its line failed (hang-up, read error) before it waits again.
inline constexpr int kClosedPortPauseMs = 100;
// Serial descriptors are never 0, 1 or 2, whatever the host left closed.
inline constexpr int kFirstSerialFd = 3;

// Opens a unit device path (mapped through the platform root) read-write, without controlling
// terminal, non-blocking and close-on-exec, as a descriptor >= kFirstSerialFd, sets raw 8N1 at the given
// output speed with VTIME 5 s / VMIN 0, flushes pending input and applies the settings at once. The
// descriptor, or -1 (errno kept). The modem-line settings of a real UART are not needed; a pty accepts the
// rest.
int serial_open(const char* unit_path, speed_t baud);

// Writes every byte (waiting for room while the line is full). The number of bytes written.
// Unread input is left alone: a frame that is arriving while another thread writes is kept (the
// input is flushed once, at open; the readers resynchronise on the start byte).
int serial_write_all(int fd, const uint8_t* data, int len);
