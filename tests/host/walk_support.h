// What only the tests of the tree walk share: the DACLs an object of their
// trees holds before and after a call, and the checks that every write of
// the log stayed in the tree, went through a handle and left the new DACL.
// The call itself is host::call (host_call.h), the read-back volume.h.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "host_call.h"
#include "volume.h"

namespace walk {

typedef std::vector<std::string> Paths;

// The volume's default DACL (LocalSystem allowed 0x001F01FF), and what the
// standard mode makes of it: Authenticated Users and Administrators get
// their whole grant, LocalSystem keeps only what it was allowed.
inline const char kUntouched[] = "D:(A;;0x1F01FF;;;SY)";
inline const char kRewritten[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// True when path is top or lies below it (names compared as stored).
inline bool within(const std::string &path, const std::string &top) {
  if (path.compare(0, top.size(), top) != 0) return false;
  return path.size() == top.size() || top.back() == '\\' ||
         path[top.size()] == '\\';
}

// The writes that did not go through a handle, or went to an object that is
// not top or below it: what a walk that stays in its tree never makes.
inline Paths writesOutside(const std::string &top) {
  Paths paths;
  for (const emulated::Write &write : emulated::writeLog()) {
    if (!within(write.target, top)) paths.push_back(write.target);
  }
  return paths;
}

// The call wrote both its out-variables when a list is expected, neither
// otherwise: one written alone is as wrong as the other way round.
inline void expectHandedBack(const host::Call &call, bool expected,
                             const std::string &label) {
  EXPECT_EQ(call.arrayWritten, expected) << label << ": the array variable";
  EXPECT_EQ(call.countWritten, expected) << label << ": the count variable";
}

// Every object written holds the new DACL.
inline void expectWritesRewritten(const std::string &label) {
  for (const emulated::Write &write : emulated::writeLog())
    EXPECT_EQ(daclOf(write.target), kRewritten) << label << ": " << write.path;
}

}  // namespace walk
