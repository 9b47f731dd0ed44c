#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/http_client.h"

namespace halvo {

inline constexpr int64_t kDownloadLimit = 80 * 1024 * 1024;
inline constexpr size_t kDownloadChunk = 256 * 1024;
inline constexpr int64_t kDownloadReportStep = 512 * 1024;
inline constexpr size_t kErrorBodyLimit = 1024 * 1024;

// Takes a download body in reads of kDownloadChunk bytes, whatever pieces the network
// delivers, so the progress reports fall on the same byte counts on every run.
class DownloadSink : public ResponseSink {
 public:
  explicit DownloadSink(const ProgressFn& progress) : progress_(progress) {}

  bool head(long status, int64_t declaredLength) override;
  bool data(std::string_view bytes) override;
  // The body ended: the last, shorter read and the closing report.
  void finish();

  long status() const { return status_; }
  bool tooLarge() const { return tooLarge_; }
  const std::string& errorBody() const { return errorBody_; }
  std::string take() { return std::move(body_); }

 private:
  void endOfRead();

  const ProgressFn& progress_;
  long status_ = 0;
  int64_t total_ = -1;
  int64_t received_ = 0;
  int64_t reported_ = 0;
  size_t chunkFill_ = 0;
  size_t capacity_ = 0;
  bool tooLarge_ = false;
  std::string body_;
  std::string errorBody_;
};

}  // namespace halvo
