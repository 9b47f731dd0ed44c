#pragma once

// The main() of a window test program: a private network, a temporary HOME, the offscreen
// platform with one screen of this size, one QApplication and a watchdog for a modal dialog
// that a failed test left waiting; then every test.
namespace halvo::test {

int runWindowTests(int argc, char** argv, const char* name, int screenWidth, int screenHeight);

}  // namespace halvo::test
