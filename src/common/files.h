#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace halvo {

// Creates a folder and its missing parents, each new one with the given mode; fine when it
// exists. Errors read "mkdir PATH: reason".
Status makeFolders(const std::string& path, mode_t mode);

}  // namespace halvo
