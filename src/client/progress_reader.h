#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/http_client.h"

namespace halvo {

// An upload body made of pieces in memory, read in turn as one stream without joining them.
// After every read that returned bytes it reports how much of the body the client has taken:
// cb(sent, total).
class ProgressReader : public BodySource {
 public:
  ProgressReader(std::vector<std::string_view> pieces, ProgressFn cb);

  int64_t size() const override { return total_; }
  size_t read(char* buf, size_t n) override;
  void rewind() override;
  int64_t sent() const { return sent_; }

 private:
  std::vector<std::string_view> pieces_;
  size_t piece_ = 0;  // the piece being read
  size_t pos_ = 0;    // within that piece
  int64_t total_ = 0;
  int64_t sent_ = 0;
  ProgressFn cb_;
};

}  // namespace halvo
