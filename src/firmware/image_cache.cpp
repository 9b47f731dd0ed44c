#include "firmware/image_cache.h"

namespace halvo {

Result<ImageCache::Bytes> ImageCache::get(const std::string& address, const std::string& sha256,
                                          const Fetch& fetch,
                                          const std::function<void()>& waiting) {
  const Key key{address, sha256};
  std::unique_lock lock(mu_);
  bool told = false;
  for (auto it = kept_.find(key); it != kept_.end(); it = kept_.find(key)) {
    if (it->second) return it->second;
    if (!told && waiting) {
      told = true;
      lock.unlock();
      waiting();
      lock.lock();
      continue;
    }
    changed_.wait(lock);
  }
  kept_.emplace(key, nullptr);
  lock.unlock();

  auto fetched = fetch();
  lock.lock();
  changed_.notify_all();
  if (!fetched) {
    kept_.erase(key);
    return fetched.failure();
  }
  kept_[key] = *fetched;
  return fetched;
}

}  // namespace halvo
