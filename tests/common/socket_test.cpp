#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <ostream>

namespace halvo {

void PrintTo(CloexecPath path, std::ostream* os) {
  *os << (path == CloexecPath::Native ? "Native" : "Fcntl");
}

namespace {

bool closesOnExec(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Both paths run on every system: Native is SOCK_CLOEXEC on Linux, Fcntl is the macOS path.
class SocketTest : public testing::TestWithParam<CloexecPath> {};

TEST_P(SocketTest, NewSocketsCloseOnExec) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const auto fd = openSocket(AF_INET, type, 0, GetParam());
    ASSERT_TRUE(fd.valid()) << type;
    EXPECT_TRUE(closesOnExec(fd)) << type;
  }
}

TEST_P(SocketTest, FailureIsInvalidWithTheSystemsErrno) {
  // A datagram socket cannot speak TCP; the plain call tells which errno to expect.
  errno = 0;
  EXPECT_EQ(::socket(AF_INET, SOCK_DGRAM, IPPROTO_TCP), -1);
  const int expected = errno;
  ASSERT_NE(expected, 0);
  errno = 0;
  const auto fd = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_TCP, GetParam());
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(errno, expected);
}

TEST_P(SocketTest, AcceptedConnectionsCloseOnExec) {
  const auto listener = openSocket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto client = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const auto conn = acceptConnection(listener.get(), GetParam());
  ASSERT_TRUE(conn.valid());
  EXPECT_TRUE(closesOnExec(conn));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, SocketTest,
                         testing::Values(CloexecPath::Native, CloexecPath::Fcntl),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
}  // namespace halvo
