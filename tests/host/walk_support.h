// What the tests of the tree walk share: one call of setPermissions as a host
// makes it, the objects it wrote, the DACL of an object in the test notation,
// and a fixture that checks nothing is left allocated or open after a call.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "entry/platform_probe.h"
#include "sddl.h"
#include "setperm.h"

namespace walk {

typedef std::vector<std::string> Paths;

// The volume's default DACL (LocalSystem allowed 0x001F01FF), and what the
// standard mode makes of it: Authenticated Users and Administrators get
// their whole grant, LocalSystem keeps only what it was allowed.
inline const char kUntouched[] = "D:(A;;0x1F01FF;;;SY)";
inline const char kRewritten[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// What one call of setPermissions gave back.
struct Outcome {
  int result = -1;
  bool handedBack = false;  // the out-variables were written
  Paths failed;             // the array handed back, in its order
};

// Calls setPermissions as a host does, with sentinels in both out-variables,
// and releases whatever it hands back.
inline Outcome run(const std::string &path, int mode = 0) {
  static char *sentinelArray[1];
  const int sentinelCount = -7;
  char **array = sentinelArray;
  int count = sentinelCount;
  Outcome outcome;
  outcome.result = setPermissions(path.c_str(), mode, &array, &count);
  if (array == sentinelArray && count == sentinelCount) return outcome;
  outcome.handedBack = true;
  if (array == sentinelArray || count < 0) {
    ADD_FAILURE() << path << ": only one out-variable was written";
    return outcome;
  }
  for (int index = 0; index < count; index++) {
    outcome.failed.push_back(array[index]);
    emulatedFree(array[index]);
  }
  emulatedFree(array);
  return outcome;
}

// The object of every DACL written so far, in order: its absolute path on
// the volume when it was written, whatever text the walk reached it by.
inline Paths written() {
  Paths paths;
  for (const emulated::Write &write : emulated::writeLog())
    paths.push_back(write.target);
  return paths;
}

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
    if (!write.byHandle || !within(write.target, top))
      paths.push_back(write.target + (write.byHandle ? "" : " (by path)"));
  }
  return paths;
}

// The DACL of an object (links followed) in the test notation.
inline std::string daclOf(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security))
    return "<no object " + path + ">";
  return sddl::formatDacl(security);
}

// Every object written holds the new DACL.
inline void expectWritesRewritten(const std::string &label) {
  for (const emulated::Write &write : emulated::writeLog())
    EXPECT_EQ(daclOf(write.target), kRewritten) << label << ": " << write.path;
}

// A fresh volume holding only C:\ for each test, and after it: no heap
// block, handle, enumeration or SID left behind by the library.
class WalkFixture : public ::testing::Test {
 protected:
  // The grants expected are those of a platform later than NT 4; an earlier
  // test in the same process may have left the flag set.
  void SetUp() override {
    emulated::reset();
    ntFourPlatform = 0;
  }
  void TearDown() override {
    EXPECT_EQ(emulated::liveBlocks(), 0) << "a block was left allocated";
    EXPECT_EQ(emulated::openHandles(), 0u) << "a handle was left open";
    EXPECT_EQ(emulated::openEnumerations(), 0u)
        << "an enumeration was left open";
    EXPECT_EQ(emulated::liveSids(), 0) << "a SID was not freed";
  }
};

}  // namespace walk
