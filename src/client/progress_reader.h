#pragma once

#include <cstdint>
#include <string_view>

#include "client/http_client.h"

namespace halvo {

// An upload body in memory that reports, after every read that returned bytes, how much of
// it the client has taken: cb(sent, total).
class ProgressReader : public BodySource {
 public:
  ProgressReader(std::string_view r, ProgressFn cb)
      : r_(r), total_(static_cast<int64_t>(r.size())), cb_(std::move(cb)) {}

  int64_t size() const override { return total_; }
  size_t read(char* buf, size_t n) override;
  void rewind() override;
  int64_t sent() const { return sent_; }

 private:
  std::string_view r_;
  size_t pos_ = 0;
  int64_t total_;
  int64_t sent_ = 0;
  ProgressFn cb_;
};

}  // namespace halvo
