#include "client/progress_reader.h"

#include <algorithm>
#include <cstring>

namespace halvo {

size_t ProgressReader::read(char* buf, size_t n) {
  const size_t count = std::min(n, r_.size() - pos_);
  if (count == 0) return 0;
  std::memcpy(buf, r_.data() + pos_, count);
  pos_ += count;
  sent_ += static_cast<int64_t>(count);
  if (cb_) cb_(sent_, total_);
  return count;
}

// A body sent again after a redirect starts its reports again from the first byte.
void ProgressReader::rewind() {
  pos_ = 0;
  sent_ = 0;
}

}  // namespace halvo
