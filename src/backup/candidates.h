#pragma once

#include <string>
#include <vector>

#include "discovery/device.h"

namespace halvo {

class Agent;

// Whether a registry entry is the target controller seen elsewhere: the same device ID, or
// the same chip when the target has one; only a chip-less target is matched by host name. A
// shared name alone never counts: two props named "Door" in two rooms are two controllers.
bool isSameController(const Device& target, const Device& other);

// Where to look for the target: its own address, then the addresses of the listed entries
// that are the same controller, in listing order; trimmed, non-blank, each once.
std::vector<std::string> candidateAddresses(const Device& target,
                                            const std::vector<Device>& listed);

// The same, with the entries the agent's registry lists as the same controller now; only
// those are copied out of it.
std::vector<std::string> candidateAddresses(const Device& target, Agent& agent);

// The trimmed code and then no code; only no code when the code is blank. A controller that
// refuses the code may still answer without one.
std::vector<std::string> adminCodesToTry(const std::string& admin);

}  // namespace halvo
