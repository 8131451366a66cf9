/*
 * Records the bytes passing on the ports into one pcapng file. capture_open forgets the interface
 * numbers of an earlier file; capture_bytes then has interface_of register a port at its first
 * bytes and writes each call as one timestamped packet. The writer, the interface table and the on
 * flag are shared without a lock, so the calls belong on one thread.
 */
#include "simulator/capture.h"

#include <cstdio>

#include "simulator/pcapng.h"
#include "simulator/ports.h"

namespace sim {
namespace {

struct Line {
  uint16_t linktype;
  const char* role;
};
// Indexed by PortId: the link type tells the dissector which protocols the line carries.
constexpr Line kLines[kPortCount] = {
    {pcapng::kLinkBikeBus, "bike bus"},
    {pcapng::kLinkMcu, "MCU link and BLE chip DFU"},
    {pcapng::kLinkFactory, "factory port"},
    {pcapng::kLinkModemAt, "modem AT channel"},
};

pcapng::Writer g_writer;
// Interface number per port within the current file. A negative value means not added yet, so the
// next bytes on that port try again.
int g_iface[kPortCount];
bool g_on = false;

int interface_of(int port) {
  if (g_iface[port] >= 0) return g_iface[port];
  char desc[pcapng::kMaxText];
  unsigned baud = port_baud(port);
  bool uart = port != kPortSmd7;
  if (uart) {
    std::snprintf(desc, sizeof desc, "%s, %s, %u baud 8N1", port_name(port), kLines[port].role, baud);
  } else {
    std::snprintf(desc, sizeof desc, "%s, %s", port_name(port), kLines[port].role);
  }
  g_iface[port] =
      pcapng::add_interface(&g_writer, kLines[port].linktype, port_name(port), desc, uart ? baud : 0);
  return g_iface[port];
}

}  // namespace

int capture_open(const char* path) {
  capture_close();
  for (int& i : g_iface) i = -1;
  if (!pcapng::open(&g_writer, path)) return -1;
  g_on = true;
  return 0;
}

void capture_close() {
  if (!g_on) return;
  pcapng::close(&g_writer);
  g_on = false;
}

bool capture_on() { return g_on; }

uint64_t capture_packets() { return g_writer.packets; }

void capture_bytes(int port, bool from_unit, const uint8_t* data, size_t len) {
  // Returning on g_writer.failed keeps a broken file from being written to again at every later
  // chunk.
  if (!g_on || len == 0 || port < 0 || port >= kPortCount || g_writer.failed) return;
  int iface = interface_of(port);
  if (iface < 0) return;
  if (!pcapng::packet(&g_writer, iface, pcapng::now_ns(),
                      from_unit ? pcapng::Dir::kFromUnit : pcapng::Dir::kToUnit, data, len)) {
    std::fprintf(stderr, "iot-sim: the capture stopped: cannot write to its file\n");
  }
}

}  // namespace sim
