#include "backup/prune.h"

#include <filesystem>
#include <map>

#include "common/errno_text.h"

namespace halvo {
namespace fs = std::filesystem;
namespace {

// A backup's controller: its chip, else the folder its controller's backups went to.
std::string ownerKey(const BackupEntry& entry) {
  if (!entry.chip.empty()) return "chip:" + entry.chip;
  return "folder:" + fs::path(entry.folder).parent_path().string();
}

}  // namespace

Result<PrunePlan> planPrune(const std::string& root, int keep) {
  auto all = listBackups(root);
  if (!all) return all.failure();
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  std::map<std::string, std::size_t> seen;
  PrunePlan plan;
  for (auto& entry : *all) {
    if (++seen[ownerKey(entry)] <= kept) {
      ++plan.kept;
    } else {
      plan.remove.push_back(std::move(entry));
    }
  }
  return plan;
}

Result<std::vector<std::string>> prunePlanned(const PrunePlan& plan,
                                              std::vector<std::string>* removed) {
  std::vector<std::string> done;
  for (const auto& entry : plan.remove) {
    std::error_code ec;
    // Looked at again: a folder someone emptied or replaced since the plan is not ours to take.
    if (!fs::is_regular_file(fs::path(entry.folder) / "metadata.json", ec)) continue;
    fs::remove_all(entry.folder, ec);
    if (ec) {
      if (removed != nullptr) *removed = done;
      return Error{"remove " + entry.folder + ": " + errnoPhrase(ec.value()),
                   ErrorKind::LocalFailure};
    }
    done.push_back(entry.folder);
    // The controller's folder goes with its last backup; fails harmlessly while it holds more.
    fs::remove(fs::path(entry.folder).parent_path(), ec);
  }
  if (removed != nullptr) *removed = done;
  return done;
}

}  // namespace halvo
