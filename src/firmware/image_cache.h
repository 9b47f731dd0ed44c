#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.h"

namespace halvo {

// The firmware images of one fleet update job, kept in memory for the job so that each
// distinct image (its address and declared SHA-256) comes from the cloud once, however many
// controllers need it. Shared by the job's threads.
class ImageCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  using Fetch = std::function<Result<Bytes>()>;

  // The image's bytes: the kept ones, or those fetch brings, which are then kept. One caller
  // fetches a given image at a time; the others call waiting and wait for it. A failed fetch
  // keeps nothing and fails only its own caller: whoever waited fetches again itself.
  Result<Bytes> get(const std::string& address, const std::string& sha256, const Fetch& fetch,
                    const std::function<void()>& waiting = {});

 private:
  using Key = std::pair<std::string, std::string>;

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, Bytes> kept_;  // null while its fetch is under way
};

}  // namespace halvo
