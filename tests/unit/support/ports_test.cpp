// The tests' peer ports: a listener is credited to the process that holds it and to no other.
#include "support/ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Opens a listener on the loopback address and returns its descriptor, or -1. The port stays taken
// for as long as the descriptor is open.
int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

// A forked child holds the listener, so the same port can be looked up for two processes: it must
// be found for the child and not for the parent.
TEST(Ports, ListenerBelongsToItsOwnProcessOnly) {
  const int port = iottest::pick_loopback_port(SOCK_STREAM);
  ASSERT_GT(port, 0);
  EXPECT_FALSE(iottest::listens_on(::getpid(), port)) << "nobody listens yet";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child reports over the pipe whether it is listening, then sleeps with the socket open
    // until it is killed. It leaves through _exit, so it never runs on into the rest of the tests.
    const char ok = listen_on(port) >= 0 ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // no early return before the child is ended
  char ok = 0;
  // Blocks until the child has reported, so the lookups below do not race with its listen call.
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(iottest::listens_on(child, port));
  EXPECT_FALSE(iottest::listens_on(::getpid(), port)) << "someone else's broker on a port chosen twice";
  // the same port is not offered again while it is taken
  for (int i = 0; i < 20; ++i) EXPECT_NE(iottest::pick_loopback_port(SOCK_STREAM), port);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(Ports, PickedPortsLieBelowTheEphemeralRange) {
  int lo = 0, hi = 0;
  FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fscanf(f, "%d %d", &lo, &hi), 2);
  std::fclose(f);
  if (lo < 11000) GTEST_SKIP() << "ephemeral range starts at " << lo;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    for (int i = 0; i < 20; ++i) {
      const int port = iottest::pick_loopback_port(type);
      // Above the privileged ports and below the range from which the kernel takes ports for
      // outgoing connections, so such a connection cannot take a picked port.
      EXPECT_GT(port, 1023);
      EXPECT_LT(port, lo);
    }
  }
}

}  // namespace
