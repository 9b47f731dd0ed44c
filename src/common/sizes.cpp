#include "common/sizes.h"

#include <array>
#include <utility>

namespace halvo {

std::string fileSizeText(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  constexpr std::array<const char*, 5> kUnits{"KB", "MB", "GB", "TB", "PB"};
  // In tenths of the unit, rounded; a value that rounds up to 1000 is shown in the next unit.
  long double value = static_cast<long double>(bytes) / 1000;
  size_t unit = 0;
  auto tenths = static_cast<uint64_t>(value * 10 + 0.5L);
  while (tenths >= 10000 && unit + 1 < kUnits.size()) {
    value /= 1000;
    ++unit;
    tenths = static_cast<uint64_t>(value * 10 + 0.5L);
  }
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) {
    text += '.';
    text += std::to_string(tenths % 10);
  }
  return text + " " + kUnits[unit];
}

std::string limitText(uint64_t bytes) {
  constexpr std::array<std::pair<uint64_t, const char*>, 3> kUnits{
      {{uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}}};
  for (const auto& [size, name] : kUnits) {
    if (bytes >= size && bytes % size == 0) return std::to_string(bytes / size) + " " + name;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace halvo
