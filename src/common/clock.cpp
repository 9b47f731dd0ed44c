#include "common/clock.h"

#include <chrono>

namespace halvo {

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace halvo
