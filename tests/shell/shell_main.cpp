// main() for the shell tests: a private network, a temporary HOME, the offscreen platform and
// one QApplication; a watchdog closes a modal dialog that a failed test left waiting.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointingDevice>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

  const halvo::test::TempDir temp("halvo-shell-test");
  const std::string& home = temp.path();
  if (home.empty()) return 2;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  // A screen with room for the window at its full size; small_screen_tests try a small one.
  const std::string screens = home + "/screens.json";
  std::ofstream(screens) << R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1920,)"
                         << R"( "height": 1200, "logicalDpi": 96, "dpr": 1}]})";
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  ::unsetenv("HALVO_CLOUD_MANIFEST_URL");

  QApplication app(argc, argv);
  // A platform with a mouse has its pointing device from the start; with a screen from a config
  // file the offscreen one has none, and the first pointer event, which a test may hand over
  // from a helper thread, would make one there, outside the application's ownership.
  (void)QPointingDevice::primaryPointingDevice();
  const halvo::test::ModalWatchdog watchdog(std::chrono::seconds(10));

  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
