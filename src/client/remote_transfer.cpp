#include "client/remote_transfer.h"

#include <algorithm>
#include <cstdint>

#include "client/device_api.h"
#include "client/large_pages.h"
#include "common/values.h"
#include "discovery/agent.h"

namespace halvo {
namespace {

// Takes a download body in reads of kDownloadChunk bytes, whatever pieces the network
// delivers, so the progress reports fall on the same byte counts on every run.
class DownloadSink : public ResponseSink {
 public:
  explicit DownloadSink(const ProgressFn& progress) : progress_(progress) {}

  bool head(long status, int64_t declaredLength) override {
    status_ = status;
    if (status >= 400) return true;
    total_ = declaredLength;
    if (total_ > 0) {
      body_.reserve(static_cast<size_t>(std::min(total_, kDownloadLimit)));
      preferLargePages(body_);
      capacity_ = body_.capacity();
    }
    if (progress_) progress_(0, total_);
    return true;
  }

  bool data(std::string_view bytes) override {
    if (status_ >= 400) {
      errorBody_.append(bytes.substr(0, kErrorBodyLimit - errorBody_.size()));
      return errorBody_.size() < kErrorBodyLimit;
    }
    while (!bytes.empty()) {
      const auto take = std::min(bytes.size(), kDownloadChunk - chunkFill_);
      received_ += static_cast<int64_t>(take);
      if (received_ > kDownloadLimit) {
        tooLarge_ = true;
        return false;
      }
      body_.append(bytes.substr(0, take));
      if (body_.capacity() != capacity_) {
        capacity_ = body_.capacity();
        preferLargePages(body_);
      }
      bytes.remove_prefix(take);
      chunkFill_ += take;
      if (chunkFill_ == kDownloadChunk) endOfRead();
    }
    return true;
  }

  // The body ended: the last, shorter read and the closing report.
  void finish() {
    if (chunkFill_ > 0) endOfRead();
    if (progress_) progress_(received_, total_);
  }

  long status() const { return status_; }
  bool tooLarge() const { return tooLarge_; }
  const std::string& errorBody() const { return errorBody_; }
  std::string take() { return std::move(body_); }

 private:
  void endOfRead() {
    chunkFill_ = 0;
    if (!progress_) return;
    if (received_ - reported_ >= kDownloadReportStep || (total_ > 0 && received_ >= total_)) {
      progress_(received_, total_);
      reported_ = received_;
    }
  }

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

}  // namespace

Result<std::string> Agent::fetchRemoteBytesProgress(const std::string& url,
                                                    const ProgressFn& progress) const {
  HttpRequest request;
  request.url = url;
  DownloadSink sink(progress);
  auto streamed = client_.stream(request, sink);
  if (!streamed) return Error{streamed.error()};
  if (sink.status() >= 400) return httpStatusError(sink.status(), sink.errorBody());
  if (sink.tooLarge())
    return Error{"download exceeds " + std::to_string(kDownloadLimit) + " bytes limit"};
  if (streamed->bodyError) return std::move(*streamed->bodyError);
  sink.finish();
  return sink.take();
}

Result<std::string> Agent::fetchRemoteBytes(const std::string& url) const {
  return fetchRemoteBytesProgress(url, nullptr);
}

Result<json> Agent::fetchRemoteJSON(const std::string& url) const {
  auto bytes = fetchRemoteBytes(url);
  if (!bytes) return Error{bytes.error()};
  auto obj = parseOneObject(*bytes);
  if (!obj) return Error{"invalid_json"};
  if (auto error = asStringAny(member(*obj, "error")); !error.empty()) return Error{error};
  return std::move(*obj);
}

}  // namespace halvo
