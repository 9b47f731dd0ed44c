#pragma once

#include <cstddef>
#include <cstdint>

namespace halvo {

inline constexpr int64_t kDownloadLimit = 80 * 1024 * 1024;
inline constexpr size_t kDownloadChunk = 256 * 1024;
inline constexpr int64_t kDownloadReportStep = 512 * 1024;
inline constexpr size_t kErrorBodyLimit = 1024 * 1024;

}  // namespace halvo
