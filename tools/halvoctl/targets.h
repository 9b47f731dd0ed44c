#pragma once

#include <string>
#include <vector>

#include "discovery/device.h"

namespace halvoctl {

// The environment variable that alone gives halvoctl its admin code.
inline constexpr const char* kAdminCodeVariable = "HALVO_ADMIN_CODE";
// The admin code from the environment; empty when unset.
std::string adminCodeFromEnvironment();

// A TARGET selects every controller whose device ID or IP address equals it, or whose display
// label equals it ignoring case.
bool matchesTarget(const halvo::Device& device, const std::string& target);

struct TargetChoice {
  std::vector<halvo::Device> chosen;  // in listing order
  std::vector<std::string> missing;   // targets that matched nothing, in the order given
};
// Every listed controller (all = true) or those the targets select.
TargetChoice chooseTargets(const std::vector<halvo::Device>& listed, bool all,
                           const std::vector<std::string>& targets);

}  // namespace halvoctl
