// The broker-socket search: the process's own connection to a peer is found (IPv4 and IPv6),
// the accepted end of the same connection (whose peer is another port) and sockets to other
// peers are not.
#include "platform/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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
