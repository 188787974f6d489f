// The library's failed-path list as text.
#pragma once

#include <string>
#include <vector>

#include "entry/failed_paths.h"

// The OEM strings of the list from head on, in order.
std::vector<std::string> listPaths(const FailedPath *head);
