#pragma once

#include <string>

namespace halvo {

// Asks the system to back a large buffer with large pages. Filling a fresh image buffer
// costs one page fault per 4 KiB page, which on virtual machines takes as long as the
// transfer itself; 2 MiB pages cut the faults by a factor of 512. Advice only: where the
// system has no such pages nothing changes.
void preferLargePages(std::string& buffer);

}  // namespace halvo
