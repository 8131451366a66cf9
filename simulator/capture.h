// iot-sim --capture FILE: every byte on every port, as pcapng (simulator/pcapng.h), one
// interface per port (added at its first packet, with the speed the unit set then), one packet
// per read of the unit's bytes and per write of a device's bytes, stamped when the bytes entered
// the line. It runs in iot-sim's loop where the bytes pass (ports.cpp), so the unit pays nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// Starts recording into path (created or truncated). 0, or -1 with errno set.
int capture_open(const char* path);
// Ends the recording; the file stays.
void capture_close();
bool capture_on();
uint64_t capture_packets();

// Called by the ports with the bytes the unit wrote (from_unit) or a device wrote towards it.
void capture_bytes(int port, bool from_unit, const uint8_t* data, size_t len);

}  // namespace sim
