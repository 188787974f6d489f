// Small trees on the emulated volume, written as a listing: one object per
// line, "/" between names, a trailing "/" for a directory.
#pragma once

#include <string>
#include <vector>

namespace tree {

// The platform path of a listing line below root: root, "\", then the line
// with "/" turned into "\" and a trailing "/" dropped. The separator is
// added even when root already ends in one, as the walk itself does.
std::string path(const std::string &root, const std::string &line);

// Adds every line below the existing directory root, in order, so parents
// come before their contents. Returns false at the first line that cannot be
// added.
bool build(const std::string &root, const std::vector<std::string> &lines);

}  // namespace tree
