// The request driver through the export: each result code with the rule for
// the caller's two variables, a single file in both modes and on NT 4, the
// hand-off of failed paths, the NT 4 flag outliving its request, the path
// resolved once, the top as the handle opened says it is (and recorded when
// its DACL cannot be written), and one descriptor buffer for the call.

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/platform_probe.h"
#include "host_call.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"

namespace {

using emulated::Op;

// The DACLs the two modes write on an object whose old DACL names none of
// the rule accounts.
const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;SY)";
const char kAdminsOnlyDacl[] =
    "D:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;SY)";
const char kStandardNt4Dacl[] =
    "D:(A;OICI;0xA01200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;"
    "SY)";

// An object's security before the request: owner, group and an entry for an
// account outside the rule set.
const char kOtherAccount[] = "O:BAG:SYD:(A;;0x1F01FF;;;S-1-5-21-1-2-3-1000)";

// The objects of the four-object tree the directory tests walk.
const char *const kTopObjects[] = {"C:\\top", "C:\\top\\a.txt", "C:\\top\\sub",
                                   "C:\\top\\sub\\b.txt"};

// C:\top holding a file and a directory with a file of its own.
bool buildTop() {
  return tree::build("C:", {"top/", "top/a.txt", "top/sub/", "top/sub/b.txt"});
}

using Paths = std::vector<std::string>;

class SetPermissionsTest : public EmulatedTest {
 protected:
  void SetUp() override {
    EmulatedTest::SetUp();
    ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
    ASSERT_TRUE(emulated::addFile("C:\\dir\\f.txt"));
    ASSERT_TRUE(
        emulated::setSecurity("C:\\dir\\f.txt", sddl::security(kOtherAccount)));
  }
};

// Requests that end before any object is touched. None of them writes the
// caller's variables, and none builds a rule set.
TEST_F(SetPermissionsTest, EarlyResultsLeaveEverythingUntouched) {
  // One request: what is arranged before it, the path the host passes and
  // the result it gives.
  struct Row {
    explicit Row(const char *name) : name(name) {}
    Row &after(std::function<void()> action) {
      arrange = std::move(action);
      return *this;
    }
    Row &on(const char *hostPath) {
      path = hostPath;
      return *this;
    }
    Row &gives(int result) {
      expected = result;
      return *this;
    }
    Row &afterTheProbe() {
      probed = true;
      return *this;
    }

    const char *name;
    std::function<void()> arrange = [] {};
    const char *path = nullptr;
    int expected = -1;
    bool probed = false;  // the platform was asked for its version
  };
  const Row rows[] = {
      Row("missing path in an existing directory")
          .on("C:\\dir\\missing.txt")
          .gives(SETPERM_NOT_FOUND),
      Row("missing parent directory")
          .on("C:\\nodir\\f.txt")
          .gives(SETPERM_FAILED),
      Row("attribute query denied")
          .after([] {
            emulated::failCall(Op::GetFileAttributesW, 1, ERROR_ACCESS_DENIED);
          })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_FAILED),
      Row("null path").on(nullptr).gives(SETPERM_FAILED),
      Row("no memory for the wide path")
          .after([] { emulated::failAllocation(1); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_NO_MEMORY),
      Row("length of the wide path cannot be measured")
          .after([] { emulated::failCall(Op::MultiByteToWideChar, 1); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_FAILED),
      Row("conversion into the wide path fails")
          .after([] { emulated::failCall(Op::MultiByteToWideChar, 2); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_FAILED),
      // The path is resolved to a full path before anything else looks at
      // it.
      Row("empty path cannot be resolved").on("").gives(SETPERM_FAILED),
      Row("length of the full path cannot be measured")
          .after([] { emulated::failCall(Op::GetFullPathNameW, 1); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_FAILED),
      Row("resolving into the full path fails")
          .after([] { emulated::failCall(Op::GetFullPathNameW, 2); })
          .on("dir\\f.txt")
          .gives(SETPERM_FAILED),
      Row("no memory for the full path")
          .after([] { emulated::failAllocation(2); })
          .on("dir\\f.txt")
          .gives(SETPERM_NO_MEMORY),
      Row("relative path to a missing object")
          .on("dir\\missing.txt")
          .gives(SETPERM_NOT_FOUND),
      Row("not an NT platform")
          .after([] { emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_OK)
          .afterTheProbe(),
      Row("Win32s platform")
          .after([] { emulated::setVersion(VER_PLATFORM_WIN32s, 3); })
          .on("C:\\dir")
          .gives(SETPERM_OK)
          .afterTheProbe(),
      // The existence check comes before the probe.
      Row("not an NT platform, missing path")
          .after([] { emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4); })
          .on("C:\\dir\\missing.txt")
          .gives(SETPERM_NOT_FOUND),
      Row("version query fails")
          .after([] { emulated::setVersion(VER_PLATFORM_WIN32_NT, 10, true); })
          .on("C:\\dir\\f.txt")
          .gives(SETPERM_OK)
          .afterTheProbe(),
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.arrange();
    host::Call call = host::call(row.path, 0);
    EXPECT_EQ(call.result, row.expected) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
              sddl::format(sddl::security(kOtherAccount)))
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetVersionExW) > 0, row.probed)
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::AllocateAndInitializeSid), 0u)
        << row.name << ": no rule set is built";
    EXPECT_EQ(ntFourPlatform, 0) << row.name;
    expectNothingLeft(row.name);
  }
}

TEST_F(SetPermissionsTest, SingleFileGetsTheRulesOfItsMode) {
  const std::string kStandard = std::string("O:BAG:SY") + kStandardDacl;
  const std::string kAdminsOnly = std::string("O:BAG:SY") + kAdminsOnlyDacl;
  const std::string kStandardNt4 = std::string("O:BAG:SY") + kStandardNt4Dacl;
  // One request on C:\f.txt: the mode, the platform, the file's security
  // before and after, and the NT 4 flag after.
  struct Row {
    explicit Row(const char *name) : name(name) {}
    Row &inMode(int value) {
      mode = value;
      return *this;
    }
    Row &onNt(DWORD majorVersion) {
      arrange = [majorVersion] {
        emulated::setVersion(VER_PLATFORM_WIN32_NT, majorVersion);
      };
      return *this;
    }
    Row &after(std::function<void()> action) {
      arrange = std::move(action);
      return *this;
    }
    Row &from(const char *security) {
      securityBefore = security;
      return *this;
    }
    Row &writes(const std::string &security) {
      securityAfter = security;
      return *this;
    }
    Row &setsTheNtFourFlag() {
      ntFourAfter = 1;
      return *this;
    }

    const char *name;
    int mode = 0;
    std::function<void()> arrange = [] {};  // NT 10 unless it says otherwise
    const char *securityBefore = kOtherAccount;  // the file's, before
    std::string securityAfter;                   // and after the request
    LONG ntFourAfter = 0;
  };
  const Row rows[] = {
      Row("standard, mode 0").inMode(0).writes(kStandard),
      Row("standard, mode 2").inMode(2).writes(kStandard),
      Row("standard, mode -1").inMode(-1).writes(kStandard),
      Row("standard, mode INT_MIN").inMode(INT_MIN).writes(kStandard),
      Row("admins only").inMode(MODE_ADMINS_ONLY).writes(kAdminsOnly),
      Row("standard on NT 4").onNt(4).writes(kStandardNt4).setsTheNtFourFlag(),
      Row("admins only on NT 4")
          .onNt(4)
          .inMode(MODE_ADMINS_ONLY)
          .writes(kAdminsOnly)
          .setsTheNtFourFlag(),
      // Only NT 4 itself: neither the versions after it nor NT 3.x.
      Row("NT 5 leaves the flag alone").onNt(5).writes(kStandard),
      Row("NT 3 leaves the flag alone").onNt(3).writes(kStandard),
      // The old DACL limits the accounts it names.
      Row("existing entries limit the grants")
          .from("O:BAG:SYD:(A;;0x1F01FF;;;BA)(D;;0x10000;;;SY)")
          .writes("O:BAG:SYD:(A;OICI;0x1200A9;;;AU)(A;OICI;0x1F01FF;;;BA)"
                  "(A;OICI;0x101E01FF;;;SY)"),
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EmulatedTest::SetUp();
    ASSERT_TRUE(emulated::addFile("C:\\f.txt")) << row.name;
    ASSERT_TRUE(
        emulated::setSecurity("C:\\f.txt", sddl::security(row.securityBefore)))
        << row.name;
    row.arrange();
    host::Call call = host::call("C:\\f.txt", row.mode);
    EXPECT_EQ(call.result, SETPERM_OK) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    EXPECT_EQ(securityOf("C:\\f.txt"), row.securityAfter) << row.name;
    EXPECT_EQ(emulated::writeLog().size(), 1u) << row.name;
    EXPECT_EQ(ntFourPlatform, row.ntFourAfter) << row.name;
    expectNothingLeft(row.name);
  }
}

// A grant that cannot be built stops the call before any object is
// written: SETPERM_NO_MEMORY, nothing handed back, every object of the tree
// as it was. Without the grant every DACL would lack that account.
TEST_F(SetPermissionsTest, GrantThatCannotBeBuiltStopsTheCallUnwritten) {
  struct Row {
    const char *name;
    int mode;
    unsigned long failingSid;  // the nth SID request; 0: every one
  };
  const Row rows[] = {
      {"Authenticated Users", 0, 1},
      {"Administrators", 0, 2},
      {"LocalSystem", 0, 3},
      {"every SID", 0, 0},
      {"admins only, Administrators", MODE_ADMINS_ONLY, 1},
      {"admins only, LocalSystem", MODE_ADMINS_ONLY, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    ASSERT_TRUE(buildTop()) << row.name;
    for (const char *object : kTopObjects)
      ASSERT_TRUE(emulated::setSecurity(object, sddl::security(kOtherAccount)))
          << row.name;
    emulated::failCall(Op::AllocateAndInitializeSid,
                       row.failingSid == 0 ? 1 : row.failingSid,
                       ERROR_NOT_ENOUGH_MEMORY, row.failingSid == 0);
    host::Call call = host::call("C:\\top", row.mode);
    EXPECT_EQ(call.result, SETPERM_NO_MEMORY) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    for (const char *object : kTopObjects)
      EXPECT_EQ(securityOf(object), sddl::format(sddl::security(kOtherAccount)))
          << row.name << ": " << object;
    expectNothingLeft(row.name);
  }
}

TEST_F(SetPermissionsTest, RefusedWriteHandsThePathBackInOem) {
  struct Row {
    const char *name;
    const char *ansiPath;  // code page 1252, as the host passes it
    const char *utf8Path;  // the same object, for the test's volume
    const char *oemPath;   // code page 437, as it comes back
  };
  const Row rows[] = {
      {"ASCII path", "C:\\dir\\f.txt", "C:\\dir\\f.txt", "C:\\dir\\f.txt"},
      {"e acute", "C:\\dir\\caf\xE9.txt", "C:\\dir\\caf\xC3\xA9.txt",
       "C:\\dir\\caf\x82.txt"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (!emulated::exists(row.utf8Path)) {
      ASSERT_TRUE(emulated::addFile(row.utf8Path)) << row.name;
    }
    emulated::failOnPath(Op::SetKernelObjectSecurity, row.utf8Path);
    host::Call call = host::call(row.ansiPath, 0);
    EXPECT_EQ(call.result, SETPERM_FAILED) << row.name;
    ASSERT_TRUE(call.handedBack()) << row.name;
    EXPECT_EQ(call.paths, Paths{row.oemPath}) << row.name;
    // What the host receives is all that is left: one string and the array.
    EXPECT_EQ(call.blocksAtReturn, 2) << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    expectNothingLeft(row.name);
  }
}

TEST_F(SetPermissionsTest, FailedPathsComeBackInTheOrderTheyFailed) {
  ASSERT_TRUE(emulated::addFile("C:\\dir\\a.txt"));
  ASSERT_TRUE(emulated::addFile("C:\\dir\\b.txt"));
  ASSERT_TRUE(
      emulated::setEnumerationOrder("C:\\dir", {"b.txt", "f.txt", "a.txt"}));
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\a.txt");
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\b.txt");
  host::Call call = host::call("C:\\dir", 0);
  EXPECT_EQ(call.result, SETPERM_FAILED);
  ASSERT_TRUE(call.handedBack());
  EXPECT_EQ(call.paths, (Paths{"C:\\dir\\b.txt", "C:\\dir\\a.txt"}));
  EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
            std::string("O:BAG:SY") + kStandardDacl);
}

// The hand-off is the last allocation of a request: make exactly that one
// fail.
TEST_F(SetPermissionsTest, HandOffOutOfMemoryLeavesTheVariablesAndNoBlock) {
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
  unsigned long before = emulated::allocationCount();
  host::Call first = host::call("C:\\dir\\f.txt", 0);
  ASSERT_EQ(first.result, SETPERM_FAILED);
  ASSERT_EQ(first.paths, Paths{"C:\\dir\\f.txt"});
  unsigned long allocations = emulated::allocationCount() - before;

  emulated::failAllocation(allocations);
  host::Call call = host::call("C:\\dir\\f.txt", 0);
  EXPECT_EQ(call.result, SETPERM_FAILED);
  EXPECT_EQ(emulated::allocationFailuresInjected(), 1u);
  EXPECT_FALSE(call.arrayWritten);
  EXPECT_FALSE(call.countWritten);
  EXPECT_EQ(call.blocksAtReturn, 0) << "the list went with its strings";
}

// With nowhere to put the array, the list is released and the result says
// only that objects failed.
TEST_F(SetPermissionsTest, NullOutPointersWithFailuresReleaseTheList) {
  struct Row {
    const char *name;
    host::Given given;  // the out-variables passed, the others null
  };
  const Row rows[] = {
      {"no array pointer", host::Given::CountOnly},
      {"no count pointer", host::Given::ArrayOnly},
      {"neither", host::Given::Neither},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
    host::Call call = host::call("C:\\dir\\f.txt", 0, row.given);
    EXPECT_EQ(call.result, SETPERM_FAILED) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    EXPECT_EQ(call.blocksAtReturn, 0) << row.name;
    expectNothingLeft(row.name);
  }
}

TEST_F(SetPermissionsTest, NullOutPointersAreFineWhenNothingFails) {
  EXPECT_EQ(host::call("C:\\dir\\f.txt", 0, host::Given::Neither).result,
            SETPERM_OK);
  EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
            std::string("O:BAG:SY") + kStandardDacl);
}

TEST_F(SetPermissionsTest, NtFourFlagStaysSetForLaterRequests) {
  ASSERT_TRUE(emulated::addFile("C:\\dir\\later.txt"));
  ASSERT_TRUE(emulated::setSecurity("C:\\dir\\later.txt",
                                    sddl::security(kOtherAccount)));
  emulated::setVersion(VER_PLATFORM_WIN32_NT, 4);
  host::Call first = host::call("C:\\dir\\f.txt", 0);
  ASSERT_EQ(first.result, SETPERM_OK);
  EXPECT_FALSE(first.arrayWritten);
  EXPECT_FALSE(first.countWritten);
  EXPECT_EQ(ntFourPlatform, 1);

  // A later request on a platform that no longer says NT 4 still writes the
  // NT 4 grant: nothing clears the flag.
  emulated::setVersion(VER_PLATFORM_WIN32_NT, 10);
  host::Call later = host::call("C:\\dir\\later.txt", 0);
  EXPECT_EQ(later.result, SETPERM_OK);
  EXPECT_EQ(ntFourPlatform, 1);
  EXPECT_EQ(securityOf("C:\\dir\\later.txt"),
            std::string("O:BAG:SY") + kStandardNt4Dacl);
  EXPECT_FALSE(later.arrayWritten);
  EXPECT_FALSE(later.countWritten);
}

TEST_F(SetPermissionsTest, DirectoryGetsTheRulesOfItsModeThroughout) {
  // New objects carry the volume's default DACL, LocalSystem 0x1F01FF, which
  // limits the LocalSystem grant.
  struct Row {
    const char *name;
    int mode;
    std::string dacl;
  };
  const Row rows[] = {
      {"standard", 0,
       "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;"
       "SY)"},
      {"admins only", MODE_ADMINS_ONLY,
       "D:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EmulatedTest::SetUp();
    ASSERT_TRUE(buildTop()) << row.name;
    host::Call call = host::call("C:\\top", row.mode);
    EXPECT_EQ(call.result, SETPERM_OK) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    for (const char *object : kTopObjects)
      EXPECT_EQ(daclOf(object), row.dacl) << row.name << ": " << object;
    std::vector<emulated::Write> log = emulated::writeLog();
    EXPECT_EQ(log.size(), 4u) << row.name;
    expectNothingLeft(row.name);
  }
}

// A relative path is resolved once, at the start: a change of the current
// directory while the call runs leads nothing elsewhere. Failed paths still
// begin with the caller's text.
TEST_F(SetPermissionsTest, RelativePathIsResolvedOnce) {
  ASSERT_TRUE(tree::buildEntries(
      "C:",
      {
          {"work/", "", {}},
          {"work/top/", kOtherAccount, {}},
          {"work/top/a.txt", kOtherAccount, {}},
          {"work/top/sub/", kOtherAccount, {}},
          {"work/top/sub/b.txt", kOtherAccount, {Op::SetKernelObjectSecurity}},
          // In the other directory "top" is a file.
          {"decoy/", "", {}},
          {"decoy/top", kOtherAccount, {}},
      }));
  emulated::setCurrentDirectory("C:\\work");
  // At the first look at the object: from here on "top" names the decoy.
  int moved = 0;
  ASSERT_TRUE(emulated::beforeOpen("C:\\work\\top", [&] {
    moved++;
    emulated::setCurrentDirectory("C:\\decoy");
  }));

  host::Call call = host::call("top", 0);
  EXPECT_EQ(call.result, SETPERM_FAILED);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(call.paths, Paths{"top\\sub\\b.txt"});
  EXPECT_EQ(writtenTargets(), (Paths{"C:\\work\\top", "C:\\work\\top\\a.txt",
                                     "C:\\work\\top\\sub"}));
  EXPECT_EQ(securityOf("C:\\decoy\\top"),
            sddl::format(sddl::security(kOtherAccount)))
      << "the decoy is left alone";
}

// Makes the current directory move to directory right after the nth call of
// GetFullPathNameW from now (1 = the next one), as another thread of the
// host would between the library's size query and its fill.
void moveAfterFullPathName(int nth, const std::string &directory) {
  if (nth <= 1) {
    ASSERT_TRUE(emulated::afterFullPathName(
        [directory] { emulated::setCurrentDirectory(directory); }));
    return;
  }
  ASSERT_TRUE(emulated::afterFullPathName(
      [nth, directory] { moveAfterFullPathName(nth - 1, directory); }));
}

// A relative path names the tree of one current directory, whole, however
// the directory changes between the calls that resolve it: the tree of
// the directory in place when the path finally fitted, and nothing of the
// others.
TEST_F(SetPermissionsTest, RelativePathNamesTheTreeOfOneCurrentDirectory) {
  struct Row {
    const char *name;
    int after;                  // the GetFullPathNameW call the move follows
    const char *moveTo;         // the current directory from then on
    const char *tree;           // the tree written
    unsigned long resolutions;  // GetFullPathNameW calls made
  };
  const Row rows[] = {
      // The fill does not fit: asked again with the length it reported.
      {"longer, after the size query", 1, "C:\\elsewhere", "C:\\elsewhere", 3},
      {"shorter, after the size query", 1, "C:\\w", "C:\\w", 2},
      {"as long, after the size query", 1, "C:\\wxyz", "C:\\wxyz", 2},
      {"longer, after the fill", 2, "C:\\elsewhere", "C:\\work", 2},
  };
  const char *const directories[] = {"C:\\work", "C:\\elsewhere", "C:\\w",
                                     "C:\\wxyz"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    for (const char *directory : directories) {
      ASSERT_TRUE(emulated::addDirectory(directory)) << row.name;
      ASSERT_TRUE(tree::build(
          directory, {"top/", "top/a.txt", "top/sub/", "top/sub/b.txt"}))
          << row.name;
    }
    emulated::setCurrentDirectory("C:\\work");
    moveAfterFullPathName(row.after, row.moveTo);

    host::Call call = host::call("top", 0);
    EXPECT_EQ(call.result, SETPERM_OK) << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    std::string top = std::string(row.tree) + "\\top";
    EXPECT_EQ(writtenTargets(), (Paths{top, top + "\\a.txt", top + "\\sub",
                                       top + "\\sub\\b.txt"}))
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetFullPathNameW), row.resolutions)
        << row.name;
    expectNothingLeft(row.name);
  }
}

// A current directory that grows longer after every call of
// GetFullPathNameW never lets the path fit: after a bounded number of tries
// the call gives up with SETPERM_FAILED, and nothing is opened or written.
TEST_F(SetPermissionsTest, CurrentDirectoryGrowingAtEveryResolutionGivesUp) {
  ASSERT_TRUE(tree::build("C:", {"work/", "work/top/", "work/top/a.txt"}));
  emulated::setCurrentDirectory("C:\\work");
  std::string directory = "C:\\work";
  unsigned long moves = 0;
  std::function<void()> grow = [&] {
    moves++;
    directory += "x";
    emulated::setCurrentDirectory(directory);
    emulated::afterFullPathName(grow);
  };
  ASSERT_TRUE(emulated::afterFullPathName(grow));

  host::Call call = host::call("top", 0);
  EXPECT_EQ(call.result, SETPERM_FAILED);
  EXPECT_FALSE(call.arrayWritten);
  EXPECT_FALSE(call.countWritten);
  EXPECT_TRUE(emulated::writeLog().empty());
  EXPECT_EQ(emulated::callCount(Op::GetFileAttributesW), 0u);
  EXPECT_EQ(emulated::callCount(Op::CreateFileW), 0u);
  unsigned long resolutions = emulated::callCount(Op::GetFullPathNameW);
  EXPECT_EQ(moves, resolutions);
  EXPECT_GT(resolutions, 2u) << "the fill was never asked again";
  EXPECT_LE(resolutions, 64u) << "no bound on the tries";
}

// Each allocation and each GetFullPathNameW of a resolution that must be
// asked again failing in turn: a failed resolution does nothing, and no
// run writes outside the tree of the directory moved to.
TEST_F(SetPermissionsTest, ResolutionAskedAgainSurvivesEveryFault) {
  struct Fault {
    const char *name;
    bool allocation;  // else GetFullPathNameW
    bool persistent;
  };
  const Fault faults[] = {{"allocation, transient", true, false},
                          {"allocation, persistent", true, true},
                          {"GetFullPathNameW", false, false}};
  const std::string top = "C:\\elsewhere\\top";
  for (const Fault &fault : faults) {
    unsigned long nth = 1;
    for (;; nth++) {
      std::string label = std::string(fault.name) + " #" + std::to_string(nth);
      SCOPED_TRACE(label);
      SetUp();
      ASSERT_TRUE(tree::build(
          "C:", {"work/", "work/top/", "work/top/a.txt", "elsewhere/",
                 "elsewhere/top/", "elsewhere/top/a.txt"}));
      emulated::setCurrentDirectory("C:\\work");
      moveAfterFullPathName(1, "C:\\elsewhere");
      if (fault.allocation)
        emulated::failAllocation(nth, fault.persistent);
      else
        emulated::failCall(Op::GetFullPathNameW, nth);

      host::Call call = host::call("top", 0);
      bool injected =
          fault.allocation
              ? emulated::allocationFailuresInjected() > 0
              : emulated::failuresInjected(Op::GetFullPathNameW) > 0;
      emulated::failAllocation(0);
      for (const std::string &target : writtenTargets())
        EXPECT_EQ(target.compare(0, top.size(), top), 0)
            << label << ": wrote " << target;
      if (!fault.allocation && injected) {
        EXPECT_EQ(call.result, SETPERM_FAILED) << label;
        EXPECT_FALSE(call.arrayWritten || call.countWritten) << label;
        EXPECT_TRUE(emulated::writeLog().empty()) << label;
      }
      if (call.result == SETPERM_NO_MEMORY) {
        EXPECT_FALSE(call.arrayWritten || call.countWritten) << label;
      }
      expectNothingLeft(label);
      if (!injected) {
        EXPECT_EQ(call.result, SETPERM_OK) << label;
        EXPECT_EQ(writtenTargets(), (Paths{top, top + "\\a.txt"})) << label;
        break;
      }
    }
    EXPECT_GT(nth, 3u) << fault.name
                       << ": fewer points than the resolution has";
  }
}

// The call reads every descriptor into one buffer: one read per object when
// it fits (the first read, into the empty buffer, only learns the length),
// and one more for an object whose descriptor does not fit, after which the
// buffer stays large enough for the others.
TEST_F(SetPermissionsTest, DescriptorBufferServesTheWholeCall) {
  std::string large = "D:";
  for (int index = 0; index < 40; index++)
    large +=
        "(A;;0x1200A9;;;S-1-5-21-1-2-3-" + std::to_string(1000 + index) + ")";
  struct Row {
    const char *name;
    std::vector<std::string> largeObjects;
    unsigned long reads;
  };
  const Row rows[] = {
      {"every descriptor fits", {}, 4 + 1},
      {"two large descriptors",
       {"C:\\top\\a.txt", "C:\\top\\sub\\b.txt"},
       4 + 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EmulatedTest::SetUp();
    ASSERT_TRUE(buildTop()) << row.name;
    for (const std::string &object : row.largeObjects)
      ASSERT_TRUE(emulated::setSecurity(object, sddl::security(large)))
          << object;
    host::Call call = host::call("C:\\top", 0);
    EXPECT_EQ(call.result, SETPERM_OK) << row.name;
    EXPECT_FALSE(call.handedBack()) << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetKernelObjectSecurity), row.reads)
        << row.name;
    for (const char *object : kTopObjects) {
      // The volume's default DACL limits the LocalSystem grant; the large
      // ones name none of the rule accounts.
      bool isLarge = std::find(row.largeObjects.begin(), row.largeObjects.end(),
                               object) != row.largeObjects.end();
      EXPECT_EQ(daclOf(object),
                isLarge ? kStandardDacl
                        : "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)"
                          "(A;OICI;0x1F01FF;;;SY)")
          << row.name << ": " << object;
    }
    expectNothingLeft(row.name);
  }
}

// A top whose DACL cannot be written is recorded first; a directory is
// still walked when it can be opened for listing, a file is not retried.
TEST_F(SetPermissionsTest, TopThatCannotBeRewritten) {
  const char kTopBefore[] = "O:BAG:SYD:(A;;0x1F01FF;;;WD)";
  const std::string kRewritten =
      "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
  struct Row {
    const char *name;
    const char *top;
    std::function<void()> arrange;
    std::vector<std::string> written;  // targets, in order
  };
  const Row rows[] = {
      // The open with the rights for the DACL is refused; the next open,
      // for listing only, is granted.
      {"directory: open for the rewrite refused",
       "C:\\top",
       [] { emulated::failCall(Op::CreateFileW, 1); },
       {"C:\\top\\a.txt", "C:\\top\\sub", "C:\\top\\sub\\b.txt"}},
      {"directory: its write refused",
       "C:\\top",
       [] { emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\top"); },
       {"C:\\top\\a.txt", "C:\\top\\sub", "C:\\top\\sub\\b.txt"}},
      {"directory: every open refused",
       "C:\\top",
       [] { emulated::failOnPath(Op::CreateFileW, "C:\\top"); },
       {}},
      {"file: open for the rewrite refused",
       "C:\\top\\a.txt",
       [] { emulated::failCall(Op::CreateFileW, 1); },
       {}},
      {"directory: its identity cannot be read",
       "C:\\top",
       [] { emulated::failOnPath(Op::NtQueryInformationFile, "C:\\top"); },
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EmulatedTest::SetUp();
    ASSERT_TRUE(buildTop()) << row.name;
    ASSERT_TRUE(emulated::setSecurity(row.top, sddl::security(kTopBefore)));
    row.arrange();
    host::Call call = host::call(row.top, 0);
    EXPECT_EQ(call.result, SETPERM_FAILED) << row.name;
    EXPECT_EQ(call.paths, Paths{row.top}) << row.name;
    EXPECT_EQ(securityOf(row.top), sddl::format(sddl::security(kTopBefore)))
        << row.name;
    EXPECT_EQ(writtenTargets(), row.written) << row.name;
    for (const std::string &object : row.written)
      EXPECT_EQ(daclOf(object), kRewritten) << row.name << ": " << object;
    expectNothingLeft(row.name);
  }
}

// The attribute query only says whether the object exists and how to open
// it; the handle opened says what it is. An object replaced between the two
// is handled as what was opened: a file as a file, and a directory opened
// as a file is rewritten but cannot be listed through that handle, so it
// is recorded and nothing below it is touched.
TEST_F(SetPermissionsTest, ObjectOpenedDecidesBetweenFileAndDirectory) {
  struct Row {
    const char *name;
    bool directoryAtFirst;
    int result;
    std::vector<std::string> written;  // targets, in order
  };
  const Row rows[] = {
      {"file replaced by a directory", false, SETPERM_FAILED, {"C:\\obj"}},
      {"directory replaced by a file", true, SETPERM_OK, {"C:\\obj"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EmulatedTest::SetUp();
    bool directoryAtFirst = row.directoryAtFirst;
    ASSERT_TRUE(directoryAtFirst ? emulated::addDirectory("C:\\obj")
                                 : emulated::addFile("C:\\obj"));
    if (directoryAtFirst) {
      ASSERT_TRUE(emulated::addFile("C:\\obj\\old"));
    }
    // The first action runs at the attribute query and stages the second,
    // which runs at the open that follows.
    ASSERT_TRUE(emulated::beforeOpen("C:\\obj", [directoryAtFirst] {
      ASSERT_TRUE(emulated::beforeOpen("C:\\obj", [directoryAtFirst] {
        ASSERT_TRUE(emulated::removeEntry("C:\\obj"));
        if (directoryAtFirst) {
          ASSERT_TRUE(emulated::addFile("C:\\obj"));
        } else {
          ASSERT_TRUE(emulated::addDirectory("C:\\obj"));
          ASSERT_TRUE(emulated::addFile("C:\\obj\\inner"));
        }
      }));
    }));
    host::Call call = host::call("C:\\obj", 0);
    EXPECT_EQ(call.result, row.result) << row.name;
    if (row.result == SETPERM_FAILED) {
      EXPECT_EQ(call.paths, Paths{"C:\\obj"}) << row.name;
    } else {
      EXPECT_FALSE(call.arrayWritten) << row.name;
      EXPECT_FALSE(call.countWritten) << row.name;
    }
    EXPECT_EQ(writtenTargets(), row.written) << row.name;
    expectNothingLeft(row.name);
  }
}

}  // namespace
