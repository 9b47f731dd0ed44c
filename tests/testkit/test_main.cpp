#include <gtest/gtest.h>

#include <csignal>

#include "client/http_client.h"
#include "testkit/netns.h"

int main(int argc, char** argv) {
  // Every test process gets a network of its own, so discovery traffic stays inside it and
  // tests that bind port 41000 or 80 never meet each other.
  halvo::test::enterPrivateNetwork();
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
