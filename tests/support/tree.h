// Small trees on the emulated volume, written as a listing: one object per
// line, "/" between names, a trailing "/" for a directory.
#pragma once

#include <string>
#include <vector>

#include "emulated_control.h"

namespace tree {

// The platform path of a listing line below root: root, "\", then the line
// with "/" turned into "\" and a trailing "/" dropped. The separator is
// added even when root already ends in one, as the walk itself does.
std::string path(const std::string &root, const std::string &line);

// Adds every line below the existing directory root, in order, so parents
// come before their contents. Returns false at the first line that cannot be
// added.
bool build(const std::string &root, const std::vector<std::string> &lines);

// One line of a listing and what the test sets on its object once added.
struct Entry {
  std::string line;                   // as in a listing
  std::string security;               // sddl::security text; "" keeps the
                                      // volume's default
  std::vector<emulated::Op> refused;  // each fails on the object (failOnPath)
};

// Adds every entry below the existing directory root as build does, gives
// each its security and arms its refusals. Returns false at the first entry
// that cannot be added or given its security.
bool buildEntries(const std::string &root, const std::vector<Entry> &entries);

}  // namespace tree
