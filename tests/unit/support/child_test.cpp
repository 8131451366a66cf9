// The tests' peer programs: a child's output reaches its log, a child deaf to SIGTERM is still
// ended by its PID, and an HTTP peer that dies as it starts is tried again.
#include "support/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/files.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

struct Dir {
  std::string path = iottest::make_temp_dir("iotchild");
  ~Dir() {
    for (const char* f : {"/log", "/dies.py"}) std::remove((path + f).c_str());
    ::rmdir(path.c_str());
  }
};

TEST(Child, OutputGoesToItsLogAndEndsWithIt) {
  Dir d;
  const std::string log = d.path + "/log";
  const pid_t pid = iottest::spawn_logged({"sh", "-c", "echo out; echo err >&2; read x; echo read=$x"}, log);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(iottest::eventually([&] { return iottest::child_exited(pid); }))
      << "stdin is /dev/null: the read ends at once";
  EXPECT_EQ(iottest::slurp(log), "out\nerr\nread=\n");
  // a second child appends to the same log
  const pid_t again = iottest::spawn_logged({"echo", "again"}, log);
  ASSERT_GT(again, 0);
  EXPECT_TRUE(iottest::eventually([&] { return iottest::child_exited(again); }));
  EXPECT_EQ(iottest::slurp(log), "out\nerr\nread=\nagain\n");
}

TEST(Child, AChildDeafToTermIsKilledAfterItsGrace) {
  Dir d;
  const std::string log = d.path + "/log";
  const pid_t pid =
      iottest::spawn_logged({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(iottest::eventually([&] { return iottest::slurp(log) == "ready\n"; }));
  iottest::end_child(pid, std::chrono::milliseconds(100));
  EXPECT_NE(::kill(pid, 0), 0) << "ended and reaped";
  iottest::end_child(pid);  // a second end is a no-op
}

TEST(HttpPeer, APeerThatDiesAsItStartsIsTriedAgain) {
  Dir d;
  const std::string script = d.path + "/dies.py";
  std::ofstream(script) << "print('started', flush=True)\nraise SystemExit(1)\n";
  iottest::HttpPeer peer;
  EXPECT_FALSE(peer.run_script(script));
  EXPECT_GT(iottest::count_of(peer.log(), "started"), 1u) << peer.log();
  EXPECT_EQ(peer.pid(), 0);
}

}  // namespace
