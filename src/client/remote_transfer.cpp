#include "client/remote_transfer.h"

#include <algorithm>

#include "client/large_pages.h"

namespace halvo {

bool DownloadSink::head(long status, int64_t declaredLength) {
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

bool DownloadSink::data(std::string_view bytes) {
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

void DownloadSink::finish() {
  if (chunkFill_ > 0) endOfRead();
  if (progress_) progress_(received_, total_);
}

void DownloadSink::endOfRead() {
  chunkFill_ = 0;
  if (!progress_) return;
  if (received_ - reported_ >= kDownloadReportStep || (total_ > 0 && received_ >= total_)) {
    progress_(received_, total_);
    reported_ = received_;
  }
}

}  // namespace halvo
