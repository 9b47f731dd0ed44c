#pragma once

#include <cstdint>
#include <string>

namespace halvo {

// Byte counts in texts for people.

// A file's size as file managers show it, in decimal units with one decimal at most:
// "512 bytes", "64.5 KB", "3.4 MB", "209.7 MB".
std::string fileSizeText(uint64_t bytes);
// A limit in the largest binary unit that holds it whole: "80 MiB", "64 KiB", "1000 bytes".
std::string limitText(uint64_t bytes);

}  // namespace halvo
