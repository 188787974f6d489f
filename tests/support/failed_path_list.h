// The library's failed-path list as text.
#pragma once

#include <string>
#include <vector>

#include "entry/failed_paths.h"

// The paths of the list from head on, in order, as UTF-8.
std::vector<std::string> listPaths(const FailedPath *head);
