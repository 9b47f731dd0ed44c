#include "targets.h"

#include <cstdlib>

#include "common/text.h"

namespace halvoctl {

std::string adminCodeFromEnvironment() {
  const char* code = std::getenv(kAdminCodeVariable);
  return code != nullptr ? code : "";
}

bool matchesTarget(const halvo::Device& d, const std::string& target) {
  return d.id == target || d.ip == target || halvo::equalFold(halvo::displayLabel(d), target);
}

TargetChoice chooseTargets(const std::vector<halvo::Device>& listed, bool all,
                           const std::vector<std::string>& targets) {
  TargetChoice out;
  for (const auto& d : listed) {
    bool wanted = all;
    for (const auto& t : targets) wanted = wanted || matchesTarget(d, t);
    if (wanted) out.chosen.push_back(d);
  }
  for (const auto& t : targets) {
    bool found = false;
    for (const auto& d : listed) found = found || matchesTarget(d, t);
    if (!found) out.missing.push_back(t);
  }
  return out;
}

}  // namespace halvoctl
