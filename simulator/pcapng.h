// A pcapng writer for serial-line captures: one section, interfaces added as they appear, one
// enhanced packet block per read or write with its direction. Wireshark and tshark read the file
// (a Lua dissector picks the user link types up: tools/wireshark/iotsvr.lua).
//
// Every block is written with one writev, so a file that is cut (Ctrl-C, a crash) ends at a
// block boundary and still reads. Nothing is allocated; a packet is written from the caller's
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pcapng {

// Link types (LINKTYPE_USER0..3) the serial ports are recorded under, one per port role, so a
// dissector knows the line without looking at names.
inline constexpr uint16_t kLinkBikeBus = 147;  // ttyHSL1, bike bus (GD32 board and bike devices)
inline constexpr uint16_t kLinkMcu = 148;      // ttyHSL2, MCU link and BLE chip DFU line
inline constexpr uint16_t kLinkFactory = 149;  // ttyHSL3, factory port
inline constexpr uint16_t kLinkModemAt = 150;  // smd7, the modem's AT channel
inline constexpr uint16_t kLinkEthernet = 1;

// A packet's direction as seen by the unit: bytes the unit received, or bytes it sent.
enum class Dir : uint8_t { kUnknown = 0, kToUnit = 1, kFromUnit = 2 };

// Packets longer than this are cut (the rest is counted in the block's original length).
inline constexpr uint32_t kSnapLen = 65535;
inline constexpr int kMaxInterfaces = 8;
inline constexpr size_t kMaxText = 128;  // interface name and description, each

struct Writer {
  int fd = -1;
  int interfaces = 0;
  uint64_t packets = 0;
  bool failed = false;  // a write failed; nothing more is written
};

// Creates (or truncates) path and writes the section header. False with errno set.
bool open(Writer* w, const char* path);
// Writes to an open descriptor (a pipe, stdout) instead of a file.
bool open_fd(Writer* w, int fd);
// An interface: link type, name ("ttyHSL1"), description, line speed in bits per second (0: not
// given). Its number, or -1.
int add_interface(Writer* w, uint16_t linktype, const char* name, const char* description,
                  uint64_t bits_per_s);
// One packet at UTC time ns (nanoseconds since 1970). False once a write failed.
bool packet(Writer* w, int interface, uint64_t utc_ns, Dir dir, const uint8_t* data, size_t len);
void close(Writer* w);

// UTC now in nanoseconds.
uint64_t now_ns();

}  // namespace pcapng
