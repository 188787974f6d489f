// The rewrite of one open object on the emulated volume, checked on the
// descriptor the volume stores: the new DACL, what stays untouched, that
// reads and writes reach the object opened, every row of the failure table,
// the call's descriptor buffer kept and grown, each allocation failing in
// turn, and damaged DACLs that must fail the object without being read past
// their end or at a misaligned address.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/failed_paths.h"
#include "failed_path_list.h"
#include "entry/platform_probe.h"
#include "rules/apply_to_object.h"
#include "walk/object_handle.h"
#include "rules/rule_set.h"
#include "sddl.h"
#include "setperm.h"
#include "volume.h"

namespace {

using emulated::Op;

#define GUID_A "bf967aba-0de6-11d0-a285-00aa003049e2"

// The standard rule set, whole.
#define FULL_DACL \
  "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;SY)"
#define SACL "S:(AU;SA;0x1;;;WD)"

const char kFile[] = "C:\\obj.txt";
const char kDirectory[] = "C:\\dir";

WORD read16(const uint8_t *p) {
  WORD value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

void write16(uint8_t *p, WORD value) { std::memcpy(p, &value, sizeof(value)); }

void write32(uint8_t *p, DWORD value) { std::memcpy(p, &value, sizeof(value)); }

// A self-relative descriptor that holds only a DACL: its header says the
// DACL is at daclOffset, and the ACL bytes are placed at aclAt, the end of
// the header unless a row moves them.
std::vector<uint8_t> rawDescriptor(const std::vector<uint8_t> &acl,
                                   DWORD daclOffset = 20, size_t aclAt = 20) {
  std::vector<uint8_t> bytes(aclAt + acl.size(), 0);
  bytes[0] = SECURITY_DESCRIPTOR_REVISION;
  write16(bytes.data() + 2, SE_DACL_PRESENT | SE_SELF_RELATIVE);
  write32(bytes.data() + 16, daclOffset);
  std::copy(acl.begin(), acl.end(), bytes.begin() + aclAt);
  return bytes;
}

class ApplyToObjectTest : public EmulatedTest {
 protected:
  void SetUp() override {
    EmulatedTest::SetUp();
    ASSERT_TRUE(emulated::addFile(kFile));
    ASSERT_TRUE(emulated::addDirectory(kDirectory));
    buildRuleSet(0, &ruleSet);
    ASSERT_EQ(ruleSet.count, 3u);
  }
  void TearDown() override {
    freeFailedPaths(failedPaths);
    freeRuleSet(&ruleSet);
    EmulatedTest::TearDown();
  }

  // Starts a row afresh: the blocks of the last row go, then the volume.
  void restart() {
    freeFailedPaths(failedPaths);
    failedPaths = nullptr;
    freeRuleSet(&ruleSet);
    openForRewrite = true;
    onceOpen = nullptr;
    SetUp();
  }

  // Opens the object as the walk does (with the rights for its DACL unless
  // openForRewrite is cleared), runs onceOpen, and rewrites it through the
  // handle into buffer, or into a buffer of its own when none is given.
  int apply(const std::string &path, DescriptorBuffer *buffer = nullptr) {
    std::u16string wide = emulated::widen(path);
    HANDLE object = openTopObject(wide.c_str(), false, openForRewrite);
    if (object == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open " << path;
      return -1;
    }
    if (onceOpen) onceOpen();
    DescriptorBuffer own = {nullptr, 0};
    int result =
        applyToObject(object, wide.c_str(), ruleSet.entries, ruleSet.count,
                      buffer != nullptr ? buffer : &own, &failedPaths);
    freeDescriptorBuffer(&own);
    CloseHandle(object);
    EXPECT_EQ(emulated::openHandles(), 0u) << path;
    return result;
  }

  void setSecurity(const std::string &path, const std::string &text) {
    ASSERT_TRUE(emulated::setSecurity(path, sddl::security(text))) << text;
  }

  // The blocks a test expects to see live: the rule set and the list.
  long baseBlocks() const {
    return long(ruleSet.count) + 2 * long(listPaths(failedPaths).size());
  }

  RuleSet ruleSet = {};
  FailedPath *failedPaths = nullptr;
  bool openForRewrite = true;
  std::function<void()> onceOpen;
};

// The stored DACL: revision 2, exactly its entries long, every entry
// inheritable by files and directories and none marked inherited.
void expectWrittenAcl(const std::string &path, const std::string &name) {
  emulated::Security security;
  ASSERT_TRUE(emulated::getSecurity(path, &security)) << name;
  ASSERT_TRUE(security.daclPresent) << name;
  ASSERT_FALSE(security.daclNull) << name;
  const std::vector<uint8_t> &acl = security.dacl;
  ASSERT_GE(acl.size(), 8u) << name;
  EXPECT_EQ(acl[0], ACL_REVISION) << name;
  size_t size = 8;
  WORD count = read16(acl.data() + 4);
  for (WORD index = 0; index < count; index++) {
    ASSERT_LE(size + 4, acl.size()) << name;
    EXPECT_EQ(acl[size], ACCESS_ALLOWED_ACE_TYPE) << name << ", ACE " << index;
    EXPECT_EQ(acl[size + 1], OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
        << name << ", ACE " << index;
    size += read16(acl.data() + size + 2);
  }
  EXPECT_EQ(read16(acl.data() + 2), size) << name << ": 8 + the entries";
}

TEST_F(ApplyToObjectTest, WritesTheComposedDacl) {
  struct Row {
    const char *name;
    const char *object;
    int mode;
    std::string before;
    std::string after;
  };
  const Row rows[] = {
      {"no DACL", kFile, 0, "O:BAG:SY" SACL, "O:BAG:SY" FULL_DACL SACL},
      {"null DACL", kFile, 0, "O:BAG:SYD:NULL" SACL, "O:BAG:SY" FULL_DACL SACL},
      {"empty DACL", kFile, 0, "O:BAG:SYD:" SACL, "O:BAG:SY" FULL_DACL SACL},
      {"DACL naming none of the accounts", kFile, 0,
       "O:BAG:SYD:(A;;0x1F01FF;;;WD)(D;;0x1;;;BU)"
       "(A;OICI;0x1200A9;;;S-1-5-21-1-2-3-1000)" SACL,
       "O:BAG:SY" FULL_DACL SACL},
      {"directory naming none of the accounts", kDirectory, 0,
       "O:BAG:SYD:(A;OICI;0x1F01FF;;;WD)" SACL, "O:BAG:SY" FULL_DACL SACL},
      // A summary that leaves no grant gives an empty DACL, not a null one.
      // Accounts left with nothing keep their entries, with mask 0.
      {"nothing left standing", kFile, 0,
       "O:BAG:SYD:(D;;0x1200A9;;;AU)(D;;0x10000000;;;BA)(A;;0;;;SY)" SACL,
       "O:BAG:SYD:(A;OICI;0x0;;;AU)(A;OICI;0x0;;;BA)(A;OICI;0x0;;;SY)" SACL},
      {"nothing left standing, directory", kDirectory, MODE_ADMINS_ONLY,
       "O:BAG:SYD:(D;;0;;;BA)(D;;0x101F01FF;;;SY)",
       "O:BAG:SYD:(A;OICI;0x0;;;BA)(A;OICI;0x0;;;SY)"},
      // Inherited entries limit like any other; the new ones are not
      // inherited.
      {"inherited entries", kFile, 0,
       "O:BAG:SYD:(A;ID;0x1F01FF;;;BA)(A;OICIID;0x120089;;;AU)",
       "O:BAG:SYD:(A;OICI;0x120089;;;AU)(A;OICI;0x1F01FF;;;BA)"
       "(A;OICI;0x101F01FF;;;SY)"},
      {"deny then allow of one account", kFile, 0,
       "O:BAG:SYD:(D;;0x10000;;;BA)(A;;0x1F01FF;;;BA)",
       "O:BAG:SYD:(A;OICI;0x1200A9;;;AU)(A;OICI;0x1E01FF;;;BA)"
       "(A;OICI;0x101F01FF;;;SY)"},
      {"object entry for AU", kDirectory, 0,
       "O:BAG:SYD:(OA;CI;0x120089;" GUID_A ";;AU)",
       "O:BAG:SYD:(A;OICI;0x120089;;;AU)(A;OICI;0x101F01FF;;;BA)"
       "(A;OICI;0x101F01FF;;;SY)"},
      // The descriptor passed on carries no protection or auto-inheritance;
      // the emulation stores the DACL control bits of what it is given.
      {"protected, auto-inherited DACL", kFile, 0,
       "O:BAG:SYD:PAI(A;;0x1F01FF;;;WD)S:PAI(AU;SA;0x1;;;WD)",
       "O:BAG:SY" FULL_DACL "S:PAI(AU;SA;0x1;;;WD)"},
      {"admins only", kFile, MODE_ADMINS_ONLY, "O:BAG:SYD:(A;;0x1F01FF;;;SY)",
       "O:BAG:SYD:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    freeRuleSet(&ruleSet);
    buildRuleSet(row.mode, &ruleSet);
    setSecurity(row.object, row.before);
    size_t writes = emulated::writeLog().size();

    EXPECT_EQ(apply(row.object), SETPERM_OK) << row.name;
    EXPECT_EQ(failedPaths, nullptr) << row.name;
    EXPECT_EQ(securityOf(row.object), row.after) << row.name;
    expectWrittenAcl(row.object, row.name);
    ASSERT_EQ(emulated::writeLog().size(), writes + 1) << row.name;
    emulated::Write write = emulated::writeLog().back();
    EXPECT_EQ(write.path, row.object) << row.name;
    EXPECT_EQ(write.target, row.object) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << row.name;
  }
}

// Owner, group, SACL and every control bit outside the DACL stay; the DACL
// bits are those of the descriptor passed, which has SE_DACL_PRESENT alone.
TEST_F(ApplyToObjectTest, OnlyTheDaclChanges) {
  emulated::Security before =
      sddl::security("O:S-1-5-21-1-2-3-1000G:BUD:(A;;0x1;;;WD)" SACL);
  before.extraControl |= SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED |
                         SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED |
                         SE_DACL_DEFAULTED | SE_DACL_PROTECTED |
                         SE_DACL_AUTO_INHERITED;
  ASSERT_TRUE(emulated::setSecurity(kFile, before));
  ASSERT_EQ(apply(kFile), SETPERM_OK);

  emulated::Security after;
  ASSERT_TRUE(emulated::getSecurity(kFile, &after));
  EXPECT_EQ(after.owner, before.owner);
  EXPECT_EQ(after.group, before.group);
  EXPECT_EQ(after.saclPresent, before.saclPresent);
  EXPECT_EQ(after.sacl, before.sacl);
  EXPECT_EQ(after.extraControl, SE_OWNER_DEFAULTED | SE_GROUP_DEFAULTED |
                                    SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED)
      << "the DACL is neither defaulted, protected nor auto-inherited";
  EXPECT_EQ(sddl::formatDacl(after), FULL_DACL);
}

// Everything after the open goes through the handle: the object the name
// leads to by the time of the read and the write is neither read nor
// written, and the DACL read is that of the object opened.
TEST_F(ApplyToObjectTest, ReadAndWriteReachTheObjectOpened) {
  const char kMoved[] = "C:\\moved.txt";
  const char kNewcomer[] = "O:BAG:SYD:(A;;0x1F01FF;;;WD)";
  setSecurity(kFile, "O:BAG:SYD:(D;;0x10000;;;BA)(A;;0x1F01FF;;;BA)");
  onceOpen = [&] {
    ASSERT_TRUE(emulated::renameEntry(kFile, kMoved));
    ASSERT_TRUE(emulated::addFile(kFile));
    setSecurity(kFile, kNewcomer);
  };
  ASSERT_EQ(apply(kFile), SETPERM_OK);
  // The deny entry of the object opened limits the Administrators grant.
  EXPECT_EQ(securityOf(kMoved),
            "O:BAG:SYD:(A;OICI;0x1200A9;;;AU)(A;OICI;0x1E01FF;;;BA)"
            "(A;OICI;0x101F01FF;;;SY)");
  EXPECT_EQ(securityOf(kFile), kNewcomer);
  std::vector<emulated::Write> log = emulated::writeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, kFile) << "the path the handle was opened by";
  EXPECT_EQ(log[0].target, kMoved);
}

// Each way an object can fail: its path is recorded behind those recorded
// before, the result is SETPERM_FAILED, and nothing is written.
TEST_F(ApplyToObjectTest, FailedObjectIsRecordedAndLeftAsItWas) {
  const char kBefore[] =
      "O:BAG:SYD:(A;;0x1F01FF;;;BA)(A;;0x1;;;WD)(D;;0x2;;;SY)" SACL;
  struct Row {
    const char *name;
    const char *object;
    std::function<void()> arrange;
  };
  const Row rows[] = {
      // The first read, into the still empty buffer, is to learn the
      // length; failing, it reports none.
      {"first read fails", kFile,
       [] { emulated::failCall(Op::GetKernelObjectSecurity, 1); }},
      // The read into the buffer made for that length fails.
      {"second read fails", kFile,
       [] { emulated::failCall(Op::GetKernelObjectSecurity, 2); }},
      {"every read refused", kFile,
       [] { emulated::failOnPath(Op::GetKernelObjectSecurity, kFile); }},
      // Grows past the buffer made for the length the first read reported.
      {"descriptor grows beyond the buffer before the read", kFile,
       [] { emulated::growDescriptorAfterSizeQuery(kFile, 4096); }},
      // A missing object fails like any other, never as not found.
      {"object removed once open", "C:\\removed.txt",
       [this] {
         ASSERT_TRUE(emulated::addFile("C:\\removed.txt"));
         onceOpen = [] {
           ASSERT_TRUE(emulated::removeEntry("C:\\removed.txt"));
         };
       }},
      {"handle without the rights for the DACL", kFile,
       [this] { openForRewrite = false; }},
      {"GetSecurityDescriptorDacl fails", kFile,
       [] { emulated::failCall(Op::GetSecurityDescriptorDacl, 1); }},
      {"GetAclInformation fails", kFile,
       [] { emulated::failCall(Op::GetAclInformation, 1); }},
      {"GetAce fails on the first entry", kFile,
       [] { emulated::failCall(Op::GetAce, 1); }},
      {"GetAce fails on the last entry", kFile,
       [] { emulated::failCall(Op::GetAce, 3); }},
      {"InitializeAcl fails", kFile,
       [] { emulated::failCall(Op::InitializeAcl, 1); }},
      {"AddAce fails on the first entry", kFile,
       [] { emulated::failCall(Op::AddAce, 1); }},
      {"AddAce fails on the last entry", kFile,
       [] { emulated::failCall(Op::AddAce, 3); }},
      {"InitializeSecurityDescriptor fails", kFile,
       [] { emulated::failCall(Op::InitializeSecurityDescriptor, 1); }},
      {"SetSecurityDescriptorDacl fails", kFile,
       [] { emulated::failCall(Op::SetSecurityDescriptorDacl, 1); }},
      {"write refused", kFile,
       [] { emulated::failOnPath(Op::SetKernelObjectSecurity, kFile); }},
      {"write refused, directory", kDirectory,
       [] { emulated::failOnPath(Op::SetKernelObjectSecurity, kDirectory); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    setSecurity(kFile, kBefore);
    setSecurity(kDirectory, kBefore);
    failedPaths = appendFailedPath(nullptr, u"C:\\earlier");
    ASSERT_NE(failedPaths, nullptr);
    row.arrange();

    EXPECT_EQ(apply(row.object), SETPERM_FAILED) << row.name;
    EXPECT_EQ(listPaths(failedPaths),
              (std::vector<std::string>{"C:\\earlier", row.object}))
        << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    EXPECT_EQ(securityOf(kFile), kBefore) << row.name;
    EXPECT_EQ(securityOf(kDirectory), kBefore) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << row.name;
    freeFailedPaths(failedPaths);
    failedPaths = nullptr;
    freeRuleSet(&ruleSet);
  }
}

// A DACL naming many accounts outside the rule set: its descriptor is
// larger than the buffer a small one leaves.
std::string largeSecurity() {
  std::string text = "O:BAG:SYD:";
  for (int index = 0; index < 40; index++)
    text +=
        "(A;;0x1200A9;;;S-1-5-21-1-2-3-" + std::to_string(1000 + index) + ")";
  return text;
}

// The length of the descriptor a DACL read of path returns now.
size_t daclDescriptorLength(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return 0;
  return emulated::selfRelativeDescriptor(security, DACL_SECURITY_INFORMATION)
      .size();
}

// One buffer serves every object of a call: a descriptor that fits is read
// once into the block already there; the buffer grows for one that does
// not fit, and stays grown for those after it.
TEST_F(ApplyToObjectTest, DescriptorBufferIsKeptAcrossObjects) {
  const char kLarge[] = "C:\\large.txt";
  const char kLast[] = "C:\\last.txt";
  ASSERT_TRUE(emulated::addFile(kLarge));
  ASSERT_TRUE(emulated::addFile(kLast));
  setSecurity(kFile, "O:BAG:SYD:(A;;0x1;;;WD)");
  setSecurity(kLarge, largeSecurity());
  struct Step {
    const char *object;
    bool grows;  // the buffer is replaced by a larger block
  };
  const Step steps[] = {
      {kDirectory, true},  // the first object: the buffer is still empty
      {kFile, false},     {kLarge, true}, {kLast, false}, {kFile, false},
  };
  DescriptorBuffer buffer = {nullptr, 0};
  for (size_t index = 0; index < sizeof(steps) / sizeof(steps[0]); index++) {
    const Step &step = steps[index];
    std::string label = "step " + std::to_string(index) + ", " + step.object;
    BYTE *bytes = buffer.bytes;
    DWORD size = buffer.size;
    size_t length = daclDescriptorLength(step.object);
    size_t writes = emulated::writeLog().size();
    unsigned long reads = emulated::callCount(Op::GetKernelObjectSecurity);

    EXPECT_EQ(apply(step.object, &buffer), SETPERM_OK) << label;
    EXPECT_EQ(failedPaths, nullptr) << label;
    EXPECT_EQ(emulated::writeLog().size(), writes + 1) << label;
    expectWrittenAcl(step.object, label);
    EXPECT_GE(buffer.size, length) << label;
    if (step.grows) {
      EXPECT_GT(buffer.size, size) << label;
    } else {
      EXPECT_EQ(buffer.bytes, bytes) << label << ": the same block";
      EXPECT_EQ(buffer.size, size) << label;
      EXPECT_EQ(emulated::callCount(Op::GetKernelObjectSecurity), reads + 1)
          << label << ": one read into the block there";
    }
  }
  EXPECT_EQ(emulated::liveBlocks(), baseBlocks() + 1) << "the buffer's block";
  freeDescriptorBuffer(&buffer);
  EXPECT_EQ(buffer.bytes, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  EXPECT_EQ(emulated::liveBlocks(), baseBlocks());
}

// A descriptor that does not fit the buffer is read once more into a buffer
// grown to the length the failed read reported. That read succeeds unless
// the descriptor grew again in between, which fails the object: no third
// read, nothing written.
TEST_F(ApplyToObjectTest, DescriptorThatDoesNotFitIsReadOnceMore) {
  const char kSmall[] = "O:BAG:SYD:(A;;0x1;;;WD)";
  struct Row {
    explicit Row(const char *name) : name(name) {}
    Row &afterAnEarlierObject() {
      sized = true;
      return *this;
    }
    Row &largerThanTheBlock() {
      large = true;
      return *this;
    }
    Row &growingBy(size_t bytes) {
      growth = bytes;
      return *this;
    }
    Row &gives(int value) {
      result = value;
      return *this;
    }

    const char *name;
    bool sized = false;  // an object before has left the buffer a block
    bool large = false;  // the descriptor is larger than that block
    size_t growth = 0;   // bytes it grows by after the first read that fails
    int result = -1;
  };
  const Row rows[] = {
      // The first read finds the buffer empty and reports the length; the
      // block made for it has room to spare.
      Row("grew after the first read, within the block made")
          .growingBy(16)
          .gives(SETPERM_OK),
      Row("larger than the block from the start")
          .largerThanTheBlock()
          .gives(SETPERM_OK),
      Row("larger than the block an object before left")
          .afterAnEarlierObject()
          .largerThanTheBlock()
          .gives(SETPERM_OK),
      Row("grew after the first read, beyond the block made")
          .growingBy(4096)
          .gives(SETPERM_FAILED),
      Row("larger from the start, and grew between the two reads")
          .largerThanTheBlock()
          .growingBy(64)
          .gives(SETPERM_FAILED),
      Row("larger than the block left, and grew between the two reads")
          .afterAnEarlierObject()
          .largerThanTheBlock()
          .growingBy(64)
          .gives(SETPERM_FAILED),
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    const std::string before = row.large ? largeSecurity() : kSmall;
    setSecurity(kFile, before);
    const std::string stored = securityOf(kFile);
    DescriptorBuffer buffer = {nullptr, 0};
    if (row.sized) {
      ASSERT_EQ(apply(kDirectory, &buffer), SETPERM_OK) << row.name;
      ASSERT_LT(buffer.size, daclDescriptorLength(kFile)) << row.name;
    }
    if (row.growth > 0) {
      ASSERT_TRUE(emulated::growDescriptorAfterSizeQuery(kFile, row.growth));
    }
    size_t writes = emulated::writeLog().size();
    unsigned long reads = emulated::callCount(Op::GetKernelObjectSecurity);

    EXPECT_EQ(apply(kFile, &buffer), row.result) << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetKernelObjectSecurity), reads + 2)
        << row.name << ": one read more than for a descriptor that fits";
    if (row.result == SETPERM_OK) {
      EXPECT_EQ(failedPaths, nullptr) << row.name;
      EXPECT_EQ(securityOf(kFile), "O:BAG:SY" FULL_DACL) << row.name;
      EXPECT_EQ(emulated::writeLog().size(), writes + 1) << row.name;
    } else {
      EXPECT_EQ(listPaths(failedPaths), std::vector<std::string>{kFile})
          << row.name;
      EXPECT_EQ(securityOf(kFile), stored) << row.name;
      EXPECT_EQ(emulated::writeLog().size(), writes) << row.name;
    }
    freeDescriptorBuffer(&buffer);
    EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << row.name;
  }
}

// The allocations of one object in the order they are made, and what each
// gives when it fails: lack of memory while reading, summarising or
// composing stops the object unrecorded; inside writeDacl it is a failed
// write, recorded like any other.
TEST_F(ApplyToObjectTest, EachFailedAllocationGivesWhatTheTableSays) {
  // Three accounts named (three summary entries), three grants surviving.
  const char kBefore[] =
      "O:BAG:SYD:(A;;0x1F01FF;;;BA)(D;;0x10000;;;SY)(A;;0x1;;;WD)"
      "(A;;0x2;;;BA)";
  struct Point {
    std::string name;
    int result;
  };
  std::vector<Point> points = {{"descriptor buffer", SETPERM_NO_MEMORY}};
  for (int index = 1; index <= 3; index++)
    points.push_back(
        {"summary entry " + std::to_string(index), SETPERM_NO_MEMORY});
  points.push_back({"table of copies", SETPERM_NO_MEMORY});
  for (int index = 1; index <= 3; index++)
    points.push_back({"copy " + std::to_string(index), SETPERM_NO_MEMORY});
  for (int index = 1; index <= 3; index++)
    points.push_back(
        {"survivor node " + std::to_string(index), SETPERM_NO_MEMORY});
  points.push_back({"composed array", SETPERM_NO_MEMORY});
  points.push_back({"new ACL", SETPERM_FAILED});
  points.push_back({"new descriptor", SETPERM_FAILED});

  setSecurity(kFile, kBefore);
  unsigned long start = emulated::allocationCount();
  ASSERT_EQ(apply(kFile), SETPERM_OK);
  ASSERT_EQ(emulated::allocationCount() - start, points.size())
      << "one allocation per point, nothing else";

  for (size_t index = 0; index < points.size(); index++) {
    const Point &point = points[index];
    SCOPED_TRACE(point.name);
    setSecurity(kFile, kBefore);
    size_t writes = emulated::writeLog().size();
    failedPaths = appendFailedPath(nullptr, u"C:\\earlier");
    ASSERT_NE(failedPaths, nullptr);
    FailedPath *head = failedPaths;

    emulated::failAllocation(index + 1);
    EXPECT_EQ(apply(kFile), point.result) << point.name;
    emulated::failAllocation(0);
    EXPECT_EQ(failedPaths, head) << point.name;
    std::vector<std::string> expected = {"C:\\earlier"};
    if (point.result == SETPERM_FAILED) expected.push_back(kFile);
    EXPECT_EQ(listPaths(failedPaths), expected) << point.name;
    EXPECT_EQ(emulated::writeLog().size(), writes) << point.name;
    EXPECT_EQ(securityOf(kFile), kBefore) << point.name;
    EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << point.name;
    freeFailedPaths(failedPaths);
    failedPaths = nullptr;
  }
}

// When the path of a failed object cannot be recorded, the object stops the
// call as a lack of memory, and the list is as it was.
TEST_F(ApplyToObjectTest, FailedRecordingIsALackOfMemory) {
  struct Row {
    const char *name;
    std::function<void()> arrange;
  };
  const Row rows[] = {
      {"write refused",
       [] { emulated::failOnPath(Op::SetKernelObjectSecurity, kFile); }},
      {"first read fails",
       [] { emulated::failCall(Op::GetKernelObjectSecurity, 1); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Count the allocations of the failing object, the two of its record
    // last.
    restart();
    setSecurity(kFile, "O:BAG:SYD:(A;;0x1;;;WD)");
    row.arrange();
    unsigned long start = emulated::allocationCount();
    ASSERT_EQ(apply(kFile), SETPERM_FAILED) << row.name;
    unsigned long allocations = emulated::allocationCount() - start;
    freeFailedPaths(failedPaths);
    failedPaths = nullptr;
    ASSERT_GE(allocations, 2u) << row.name;

    const char *parts[] = {"text block", "node"};
    for (unsigned long part = 0; part < 2; part++) {
      SCOPED_TRACE(parts[part]);
      restart();
      setSecurity(kFile, "O:BAG:SYD:(A;;0x1;;;WD)");
      row.arrange();
      failedPaths = appendFailedPath(nullptr, u"C:\\earlier");
      FailedPath *head = failedPaths;
      emulated::failAllocation(allocations - 1 + part);
      EXPECT_EQ(apply(kFile), SETPERM_NO_MEMORY)
          << row.name << ", " << parts[part];
      emulated::failAllocation(0);
      EXPECT_EQ(failedPaths, head) << row.name;
      EXPECT_EQ(listPaths(failedPaths), std::vector<std::string>{"C:\\earlier"})
          << row.name << ", " << parts[part];
      EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << row.name;
      freeFailedPaths(failedPaths);
      failedPaths = nullptr;
      freeRuleSet(&ruleSet);
    }
  }
}

// Damaged descriptors handed out verbatim: the object fails like a failed
// GetAce, and nothing is read past the ACE, the ACL or the descriptor. Each
// is read into a fresh buffer, and into one that an earlier, larger
// descriptor left full of sound entries: what lies behind the damaged
// descriptor in the buffer must not be taken for part of it.
TEST_F(ApplyToObjectTest, MalformedDaclFailsTheObject) {
  typedef std::function<void(std::vector<uint8_t> &)> Damage;
  // A descriptor built from the entries, then damaged.
  struct Row {
    Row(const char *name, const char *aces) : name(name), aces(aces) {}
    Row &damagingTheAcl(Damage damage) {
      aclDamage = std::move(damage);
      return *this;
    }
    Row &daclOffsetOf(DWORD offset) {
      daclOffset = offset;
      return *this;
    }
    Row &aclPlacedAt(size_t offset) {
      aclAt = offset;
      return *this;
    }
    Row &damagingTheDescriptor(Damage damage) {
      descriptorDamage = std::move(damage);
      return *this;
    }

    const char *name;
    const char *aces;         // the DACL's entries, in the notation
    Damage aclDamage;         // on the ACL bytes, before they are placed
    DWORD daclOffset = 20;    // where the header says the DACL is
    size_t aclAt = 20;        // where the ACL bytes are
    Damage descriptorDamage;  // on the whole descriptor, once placed
  };
  const Row rows[] = {
      Row("ACE size runs past the ACL", "(A;;0x1;;;BA)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) {
            write16(acl.data() + 8 + 2, 40);
          }),
      Row("more ACEs counted than the ACL holds", "(A;;0x1;;;BA)")
          .damagingTheAcl(
              [](std::vector<uint8_t> &acl) { write16(acl.data() + 4, 2); }),
      Row("ACL size past the descriptor", "(A;;0x1;;;BA)")
          .damagingTheAcl(
              [](std::vector<uint8_t> &acl) { write16(acl.data() + 2, 200); }),
      Row("DACL offset past the descriptor", "(A;;0x1;;;BA)").daclOffsetOf(400),
      Row("DACL header cut by the descriptor's end", "")
          .daclOffsetOf(24)
          .damagingTheDescriptor(
              [](std::vector<uint8_t> &bytes) { bytes.resize(24 + 4); }),
      // Shorter than the header of a self-relative descriptor.
      Row("header cut inside the DACL offset", "(A;;0x1;;;BA)")
          .damagingTheDescriptor([](std::vector<uint8_t> &bytes) {
            // What lies behind decides between a null DACL and another
            // offset.
            write32(bytes.data() + 16, 0);
            bytes.resize(18);
          }),
      Row("header cut short, no DACL", "")
          .damagingTheDescriptor([](std::vector<uint8_t> &bytes) {
            write16(bytes.data() + 2, SE_SELF_RELATIVE);
            bytes.resize(19);
          }),
      // A sound, empty ACL at an odd offset: its 16-bit fields cannot be
      // read in place.
      Row("DACL at an odd offset", "").daclOffsetOf(21).aclPlacedAt(21),
      // ACEs that fit the ACL but whose contents do not fit the ACE.
      Row("ACE no longer than its header", "(A;;0x1;;;BA)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) {
            write16(acl.data() + 2, 8 + 4);
            write16(acl.data() + 8 + 2, 4);
            acl.resize(8 + 4);
          }),
      Row("SID past its ACE", "(A;;0x1;;;BA)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) {
            // 16 bytes: the SID's fixed part fits, its two sub-authorities
            // not.
            write16(acl.data() + 2, 8 + 16);
            write16(acl.data() + 8 + 2, 16);
            acl.resize(8 + 16);
          }),
      Row("SID claims 15 sub-authorities", "(A;;0x1;;;BA)(A;;0x1;;;WD)")
          .damagingTheAcl(
              [](std::vector<uint8_t> &acl) { acl[8 + 8 + 1] = 15; }),
      Row("object ACE whose GUIDs run past it", "(OA;;0x1;;;BA)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) { acl[8 + 8] = 3; }),
      Row("object ACE too short for its flags", "(OA;;0x1;;;BA)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) {
            write16(acl.data() + 2, 8 + 8);
            write16(acl.data() + 8 + 2, 8);
            acl.resize(8 + 8);
          }),
      // The first ACE is one byte longer than its contents, so the second
      // starts at an odd address; both are whole and inside the ACL.
      Row("ACE behind one of odd size", "(A;;0x1;;;BA)(A;;0x1;;;WD)")
          .damagingTheAcl([](std::vector<uint8_t> &acl) {
            const size_t second = 8 + 24;  // behind the BA entry
            acl.insert(acl.begin() + second, 0);
            write16(acl.data() + 8 + 2, 24 + 1);
            write16(acl.data() + 2, WORD(acl.size()));
          }),
  };
  for (bool earlier : {false, true}) {
    for (const Row &row : rows) {
      std::string label =
          std::string(row.name) +
          (earlier ? ", buffer left by a larger descriptor" : ", fresh buffer");
      SCOPED_TRACE(label);
      restart();
      DescriptorBuffer buffer = {nullptr, 0};
      if (earlier) {
        setSecurity(kDirectory, largeSecurity());
        ASSERT_EQ(apply(kDirectory, &buffer), SETPERM_OK) << label;
      }
      std::vector<uint8_t> acl = sddl::acl(row.aces);
      if (row.aclDamage) row.aclDamage(acl);
      std::vector<uint8_t> descriptor =
          rawDescriptor(acl, row.daclOffset, row.aclAt);
      if (row.descriptorDamage) row.descriptorDamage(descriptor);
      ASSERT_TRUE(emulated::setRawDescriptor(kFile, descriptor)) << label;
      size_t writes = emulated::writeLog().size();

      EXPECT_EQ(apply(kFile, &buffer), SETPERM_FAILED) << label;
      EXPECT_EQ(listPaths(failedPaths), std::vector<std::string>{kFile})
          << label;
      EXPECT_EQ(emulated::writeLog().size(), writes) << label;
      freeDescriptorBuffer(&buffer);
      EXPECT_EQ(emulated::liveBlocks(), baseBlocks()) << label;
    }
  }
}

// The same raw path with a sound DACL is rewritten: the rows above fail on
// their damage alone.
TEST_F(ApplyToObjectTest, SoundRawDescriptorIsRewritten) {
  ASSERT_TRUE(emulated::setRawDescriptor(
      kFile, rawDescriptor(sddl::acl("(A;;0x1F01FF;;;BA)(OA;;0x1;;;WD)"))));
  EXPECT_EQ(apply(kFile), SETPERM_OK);
  EXPECT_EQ(failedPaths, nullptr);
  emulated::Security after;
  ASSERT_TRUE(emulated::getSecurity(kFile, &after));
  EXPECT_EQ(sddl::formatDacl(after),
            "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x1F01FF;;;BA)"
            "(A;OICI;0x101F01FF;;;SY)");
}

TEST_F(ApplyToObjectTest, WriteDaclWithNoEntriesSetsAnEmptyDacl) {
  setSecurity(kFile, "O:BAG:SYD:(A;;0x1F01FF;;;WD)");
  AceArray none = static_cast<AceArray>(emulatedMalloc(sizeof(GrantAce *)));
  std::u16string wide = emulated::widen(kFile);
  HANDLE object = openTopObject(wide.c_str(), false, true);
  ASSERT_NE(object, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(writeDacl(none, 0, object));
  CloseHandle(object);
  emulatedFree(none);
  EXPECT_EQ(securityOf(kFile), "O:BAG:SYD:");
  expectWrittenAcl(kFile, "no entries");
}

}  // namespace
