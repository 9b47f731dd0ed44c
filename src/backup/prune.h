#pragma once

#include <string>
#include <vector>

#include "backup/history.h"
#include "common/result.h"

namespace halvo {

// What a prune removes: all but the `keep` newest backups of each controller (by chip; a backup
// without a chip by its controller folder), never the newest one (keep below 1 counts as 1).
// Only this program's own backup folders (those with metadata.json) are ever named.
struct PrunePlan {
  std::vector<BackupEntry> remove;  // newest first within each controller
  std::size_t kept = 0;
};
Result<PrunePlan> planPrune(const std::string& root, int keep);

// Removes the plan's folders (each only while it still holds metadata.json) and then any
// controller folder left empty. The folders removed, in the plan's order; the first failure
// ends the removal and is returned with what was removed before it in *removed.
Result<std::vector<std::string>> prunePlanned(const PrunePlan& plan,
                                              std::vector<std::string>* removed = nullptr);

}  // namespace halvo
