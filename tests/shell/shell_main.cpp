// main() for the shell tests, on a screen with room for the window at its full size;
// small_screen_tests try a small one.
#include "window_test_main.h"

int main(int argc, char** argv) {
  return halvo::test::runWindowTests(argc, argv, "halvo-shell-test", 1920, 1200);
}
