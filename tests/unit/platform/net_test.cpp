// The broker-socket search: the process's own connection to a peer is found (IPv4 and IPv6),
// the accepted end of the same connection (whose peer is another port) and sockets to other
// peers are not.
#include "platform/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/broker.h"

namespace {

struct Case {
  const char* name;
  int family;
};

class PeerSearch : public ::testing::TestWithParam<Case> {};

// A listener on the loopback address of the family; its address in *addr.
int listener(int family, sockaddr_storage* addr, socklen_t* len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::memset(addr, 0, sizeof *addr);
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    *len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(addr), *len) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_P(PeerSearch, FindsOnlyTheConnectionToThePeer) {
  const int family = GetParam().family;
  sockaddr_storage a{}, b{};
  socklen_t alen = 0, blen = 0;
  int la = listener(family, &a, &alen);
  if (la < 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_GE(la, 0);
  int lb = listener(family, &b, &blen);
  ASSERT_GE(lb, 0);
  int to_a = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int to_b = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(to_a, reinterpret_cast<sockaddr*>(&a), alen), 0);
  ASSERT_EQ(::connect(to_b, reinterpret_cast<sockaddr*>(&b), blen), 0);
  int accepted = ::accept(la, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  int fds[4] = {-1, -1, -1, -1};
  ASSERT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), alen, fds, 4), 1);
  EXPECT_EQ(fds[0], to_a);
  ASSERT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&b), blen, fds, 4), 1);
  EXPECT_EQ(fds[0], to_b);

  // Once closed, the connection is gone from the search.
  ::close(to_a);
  EXPECT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), alen, fds, 4), 0);
  for (int fd : {accepted, to_b, la, lb}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerSearch, ::testing::Values(Case{"v4", AF_INET}, Case{"v6", AF_INET6}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// A host with many connections to the broker (a fleet of units on one machine): this process's
// own are all found, however many rows of the host's table come before them.
TEST(PeerSearchMany, FindsOwnConnectionsAmongManyOnTheHost) {
  sockaddr_storage a{};
  socklen_t alen = 0;
  int la = listener(AF_INET, &a, &alen);
  ASSERT_GE(la, 0);
  ASSERT_EQ(::listen(la, 512), 0);
  std::vector<int> accepted;
  iottest::PeerConnections others;
  ASSERT_TRUE(others.start(a, alen, 200));
  for (int i = 0; i < 200; ++i) accepted.push_back(::accept(la, nullptr, nullptr));

  std::vector<int> own;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), alen), 0);
    own.push_back(fd);
    accepted.push_back(::accept(la, nullptr, nullptr));
  }
  int fds[64];
  const int n = platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), alen, fds, 64);
  EXPECT_EQ(n, 40) << "every own connection, none of the other process's";
  for (int i = 0; i < n; ++i) EXPECT_NE(std::find(own.begin(), own.end(), fds[i]), own.end());

  // The one connection a unit holds, among the host's many.
  for (size_t i = 1; i < own.size(); ++i) ::close(own[i]);
  ASSERT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), alen, fds, 64), 1);
  EXPECT_EQ(fds[0], own[0]);
  // A caller's array smaller than what is found is filled, never overrun.
  for (size_t i = 1; i < 4; ++i) {
    own[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(own[i], reinterpret_cast<sockaddr*>(&a), alen), 0);
    accepted.push_back(::accept(la, nullptr, nullptr));
  }
  int two[3] = {-1, -1, -7};
  EXPECT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), alen, two, 2), 2);
  EXPECT_EQ(two[2], -7);

  others.stop();
  for (size_t i = 0; i < 4; ++i) ::close(own[i]);
  for (int fd : accepted) ::close(fd);
  ::close(la);
}

TEST(PeerSearchArgs, RefusesWhatItCannotRead) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int fds[1];
  EXPECT_EQ(platform::sockets_to_peer(nullptr, sizeof a, fds, 1), 0);
  EXPECT_EQ(platform::sockets_to_peer(reinterpret_cast<sockaddr*>(&a), 2, fds, 1), 0);  // too short
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_EQ(platform::sockets_to_peer(&un, sizeof un, fds, 1), 0);
}

}  // namespace
