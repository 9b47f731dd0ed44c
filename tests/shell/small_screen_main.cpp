// main() for the small-screen tests: the offscreen platform with one 1024 x 700 screen, at the
// scale HALVO_TEST_SCALE gives (1 when unset), a private network and a temporary HOME.
#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/http_client.h"
#include "shell_fixture.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

int main(int argc, char** argv) {
  halvo::test::enterPrivateNetwork();
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();

  const halvo::test::TempDir temp("halvo-small-screen-test");
  const std::string& home = temp.path();
  if (home.empty()) return 2;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  const std::string screens = home + "/screens.json";
  std::ofstream(screens) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1024,)"
                         << R"( "height": 700, "logicalDpi": 96, "dpr": 1}]})";
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  const char* scale = std::getenv("HALVO_TEST_SCALE");
  ::setenv("QT_SCALE_FACTOR", scale && *scale ? scale : "1", 1);
  ::unsetenv("HALVO_CLOUD_MANIFEST_URL");

  QApplication app(argc, argv);
  const halvo::test::ModalWatchdog watchdog(std::chrono::seconds(10));

  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
