#include "client/progress_reader.h"

#include <algorithm>
#include <cstring>

namespace halvo {

ProgressReader::ProgressReader(std::vector<std::string_view> pieces, ProgressFn cb)
    : pieces_(std::move(pieces)), cb_(std::move(cb)) {
  for (auto p : pieces_) total_ += static_cast<int64_t>(p.size());
}

// Fills the buffer across piece boundaries, so the client sees the same reads as from one
// joined body.
size_t ProgressReader::read(char* buf, size_t n) {
  size_t count = 0;
  while (count < n && piece_ < pieces_.size()) {
    const auto piece = pieces_[piece_];
    const size_t take = std::min(n - count, piece.size() - pos_);
    std::memcpy(buf + count, piece.data() + pos_, take);
    count += take;
    pos_ += take;
    if (pos_ == piece.size()) {
      ++piece_;
      pos_ = 0;
    }
  }
  if (count == 0) return 0;
  sent_ += static_cast<int64_t>(count);
  if (cb_) cb_(sent_, total_);
  return count;
}

// A body sent again after a redirect starts from its first piece, and its reports from the
// first byte.
void ProgressReader::rewind() {
  piece_ = 0;
  pos_ = 0;
  sent_ = 0;
}

}  // namespace halvo
