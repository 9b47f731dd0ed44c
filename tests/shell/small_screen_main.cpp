// main() for the small-screen tests: one 1024 x 700 screen, at the scale HALVO_TEST_SCALE gives
// (1 when unset).
#include <cstdlib>

#include "window_test_main.h"

int main(int argc, char** argv) {
  const char* scale = std::getenv("HALVO_TEST_SCALE");
  ::setenv("QT_SCALE_FACTOR", scale && *scale ? scale : "1", 1);
  return halvo::test::runWindowTests(argc, argv, "halvo-small-screen-test", 1024, 700);
}
