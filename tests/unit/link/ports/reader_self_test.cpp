// A port's reader runs its owner's code (the stream callback, the drop filter): that code may stop,
// restart or close its own port. None of these may wait for the reader, which is the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/port.h"
#include "link/serial.h"
#include "port_env.h"
#include "support/pty.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

using Action = int (*)(Port*);

// What the stream callback saw; leaked, as a reader that never returns (the fault this file
// guards against) keeps using it until the process ends.
struct Seen {
  std::mutex m;
  Port* port = nullptr;
  Action action = nullptr;  // run once, on the reader, at the next bytes
  bool acted = false;
  int result = -1;
  size_t bytes = 0;
};
Seen& seen() {
  static Seen* s = new Seen;
  return *s;
}

void on_stream(const uint8_t* data, int len) {
  if (data == nullptr) return;
  Seen& s = seen();
  Action act = nullptr;
  Port* p = nullptr;
  {
    std::lock_guard<std::mutex> lk(s.m);
    act = s.action;
    s.action = nullptr;
    p = s.port;
    s.bytes += static_cast<size_t>(len);
  }
  if (act == nullptr) return;
  int r = act(p);
  std::lock_guard<std::mutex> lk(s.m);
  s.acted = true;
  s.result = r;
}

template <typename F>
auto locked(F read) {
  Seen& s = seen();
  std::lock_guard<std::mutex> lk(s.m);
  return read(s);
}

// Ports live for the process (as the service's own do), so each is kept here.
Port* stream_port(const char* device) {
  static std::vector<Port*>* made = new std::vector<Port*>;
  made->push_back(port_create(porttest::stream_config(device, "t_self")));
  return made->back();
}

struct Case {
  const char* name;
  Action action;
  bool running_after;  // the reader still runs once the callback has returned
  bool open_after;
};

TEST(PortReaderSelf, StopRestartAndCloseFromTheReaderReturnAndThePortWorksAfter) {
  const Case cases[] = {
      {"stop",
       [](Port* p) {
         port_reader_stop(p);
         return 1;
       },
       false, true},
      {"stop then start",
       [](Port* p) {
         port_reader_stop(p);
         return port_reader_start(p);
       },
       true, true},
      {"close",
       [](Port* p) {
         port_close(p);
         return 1;
       },
       true, false},
  };
  iottest::TempRoot root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string device = "/dev/ttyS" + std::to_string(n++);
    iottest::PtyPair line;
    line.link_as(root.dir(), device);
    Port* port = stream_port(device.c_str());
    ASSERT_EQ(port_open(port), 1);
    {
      std::lock_guard<std::mutex> lk(seen().m);
      seen().port = port;
      seen().action = c.action;
      seen().acted = false;
      seen().bytes = 0;
    }
    port_set_stream(port, on_stream);
    ASSERT_EQ(port_start(port), 1);
    line.write({0x60, 0x01, 0x01});
    // Before the mend, the stop waited on the reader for its own end and never returned.
    ASSERT_TRUE(
        iottest::eventually([] { return locked([](Seen& s) { return s.acted; }); }, std::chrono::seconds(10)))
        << "the call on the reader did not return";
    EXPECT_EQ(locked([](Seen& s) { return s.result; }), 1);
    EXPECT_TRUE(iottest::eventually([&] { return port_reader_running(port) == c.running_after; }));
    EXPECT_EQ(port_is_open(port), c.open_after);

    // The port carries bytes again once the owner brings back what the call ended: no wake-up
    // left behind for the next reader, no second reader.
    if (!c.open_after) {
      ASSERT_EQ(port_open(port), 1);
    }
    if (!c.running_after) {
      ASSERT_EQ(port_reader_start(port), 1);
    }
    line.write({0x5E, 0x33, 0xB0, 0xD4});
    EXPECT_TRUE(iottest::eventually([] { return locked([](Seen& s) { return s.bytes >= 7; }); },
                                    std::chrono::seconds(10)));
    port_reader_stop(port);
    EXPECT_FALSE(port_reader_running(port));
    port_close(port);
    EXPECT_EQ(locked([](Seen& s) { return s.bytes; }), 7U) << "each byte once, to one reader";
  }
}

}  // namespace
