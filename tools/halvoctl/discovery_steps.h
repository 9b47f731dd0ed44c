#pragma once

#include "discovery/agent.h"
#include "reporter.h"

namespace halvoctl {

// Finds controllers the way the manager does: binds the discovery port (when it can; the
// reason goes to the reporter otherwise), sends one query, sweeps the private subnets once,
// and waits until `seconds` have passed since the start. The listener keeps running.
void discoverFor(halvo::Agent& agent, int seconds, halvo::Reporter& report);

}  // namespace halvoctl
