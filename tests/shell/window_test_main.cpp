#include "window_test_main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointingDevice>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include "client/http_client.h"
#include "shell_fixture.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

namespace halvo::test {

int runWindowTests(int argc, char** argv, const char* name, int screenWidth, int screenHeight) {
  enterPrivateNetwork();
  std::signal(SIGPIPE, SIG_IGN);
  initHttpGlobals();

  const TempDir temp(name);
  const std::string& home = temp.path();
  if (home.empty()) return 2;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  const std::string screens = home + "/screens.json";
  std::ofstream(screens) << R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": )"
                         << screenWidth << R"(, "height": )" << screenHeight
                         << R"(, "logicalDpi": 96, "dpr": 1}]})";
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  ::unsetenv("HALVO_CLOUD_MANIFEST_URL");

  QApplication app(argc, argv);
  // A platform with a mouse has its pointing device from the start; with a screen from a config
  // file the offscreen one has none, and the first pointer event, which a test may hand over
  // from a helper thread, would make one there, outside the application's ownership.
  (void)QPointingDevice::primaryPointingDevice();
  const ModalWatchdog watchdog(std::chrono::seconds(10));

  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace halvo::test
