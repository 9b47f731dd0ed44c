// The fleet job's image cache between threads: one fetch of an image however many ask for it
// at once, and a failed fetch that the next one does again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "firmware/image_cache.h"

namespace halvo {
namespace {

constexpr auto kBound = std::chrono::seconds(5);

ImageCache::Bytes image(const char* text) {
  return std::make_shared<const std::string>(text);
}

// A second caller asks while the first one's fetch is under way; that fetch ends only once the
// second caller has started to wait, and ends with outcome.
struct Overlap {
  Result<ImageCache::Bytes> first = Error{"not run", ErrorKind::Other};
  Result<ImageCache::Bytes> second = Error{"not run", ErrorKind::Other};
  int secondFetches = 0;
  bool secondWaited = false;
};

Overlap overlap(ImageCache& cache, Result<ImageCache::Bytes> outcome) {
  Overlap out;
  std::promise<void> fetching, waiting;
  std::thread first([&] {
    out.first = cache.get("http://cloud/app.bin", "aa", [&]() -> Result<ImageCache::Bytes> {
      fetching.set_value();
      if (waiting.get_future().wait_for(kBound) != std::future_status::ready)
        return Error{"the second caller never waited", ErrorKind::Other};
      return outcome;
    });
  });
  if (fetching.get_future().wait_for(kBound) == std::future_status::ready) {
    out.second = cache.get(
        "http://cloud/app.bin", "aa",
        [&]() -> Result<ImageCache::Bytes> {
          ++out.secondFetches;
          return image("second");
        },
        [&] {
          out.secondWaited = true;
          waiting.set_value();
        });
  }
  first.join();
  return out;
}

TEST(ImageCache, TwoAtOnceFetchOnceAndTheSecondWaits) {
  ImageCache cache;
  const auto bytes = image("first");
  const auto both = overlap(cache, bytes);
  ASSERT_TRUE(both.first) << both.first.error();
  ASSERT_TRUE(both.second) << both.second.error();
  EXPECT_TRUE(both.secondWaited);
  EXPECT_EQ(both.secondFetches, 0);
  EXPECT_EQ(*both.first, bytes);
  EXPECT_EQ(*both.second, bytes);

  // Kept: a later caller fetches nothing and is not told to wait.
  auto later = cache.get(
      "http://cloud/app.bin", "aa",
      []() -> Result<ImageCache::Bytes> {
        return Error{"fetched", ErrorKind::Other};
      },
      [] { ADD_FAILURE() << "waited for a kept image"; });
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, bytes);
}

TEST(ImageCache, AFailedFetchIsNotKeptAndTheOneWaitingFetchesAgain) {
  ImageCache cache;
  const auto both = overlap(cache, Error{"firmware download failed: http_500", ErrorKind::Other});
  EXPECT_EQ(both.first.error(), "firmware download failed: http_500");
  EXPECT_TRUE(both.secondWaited);
  EXPECT_EQ(both.secondFetches, 1);
  ASSERT_TRUE(both.second) << both.second.error();
  EXPECT_EQ(**both.second, "second");

  int fetches = 0;
  auto later = cache.get("http://cloud/app.bin", "aa", [&]() -> Result<ImageCache::Bytes> {
    ++fetches;
    return image("third");
  });
  EXPECT_EQ(**later, "second");
  EXPECT_EQ(fetches, 0);
}

TEST(ImageCache, TheAddressAndTheChecksumTogetherNameAnImage) {
  ImageCache cache;
  int fetches = 0;
  const auto get = [&](const char* address, const char* sha) {
    auto got = cache.get(address, sha, [&]() -> Result<ImageCache::Bytes> {
      ++fetches;
      return image(address);
    });
    return got ? **got : got.error();
  };
  EXPECT_EQ(get("http://cloud/a.bin", "aa"), "http://cloud/a.bin");
  EXPECT_EQ(get("http://cloud/a.bin", "bb"), "http://cloud/a.bin");
  EXPECT_EQ(get("http://cloud/b.bin", "aa"), "http://cloud/b.bin");
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(get("http://cloud/a.bin", "bb"), "http://cloud/a.bin");
  EXPECT_EQ(fetches, 3);
}

}  // namespace
}  // namespace halvo
