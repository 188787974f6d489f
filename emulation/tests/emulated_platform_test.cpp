// The emulated platform on its own: the operations the library calls, as the
// library can observe them, and the control interface the tests rely on.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "sddl.h"
#include "volume.h"

namespace {

using emulated::Op;
using emulated::Security;
using emulated::widen;

// Put into the last error before a call so that a test can tell a call that set an error from one
// that left it alone: rows that expect kSentinel afterwards state that success does not touch the
// last error. The same value also fills output parameters, to prove that a failing call wrote
// nothing to them.
const DWORD kSentinel = 0xDEADBEEF;

// The emulation keeps its state outside the fixture, so each test starts and ends with a reset;
// without it, files, injected faults, counters and code pages set by one test would reach the
// next. Tests that loop over rows and need fresh counters or files for each row call
// emulated::reset() again inside the loop.
class EmulatedPlatform : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override { emulated::reset(); }
};

// Opens path as the library opens an object it rewrites: links followed,
// a directory too, with the rights to read and write its DACL.
HANDLE openObject(const std::string &path) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and leaving out
  // FILE_FLAG_OPEN_REPARSE_POINT is what makes it follow links. The caller owns the handle and
  // must compare it with INVALID_HANDLE_VALUE, not with null.
  return CreateFileW(widen(path).c_str(), READ_CONTROL | WRITE_DAC,
                     FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The descriptor of an open object as the library reads it: size query,
// then read; empty when either fails.
std::vector<uint8_t> readDescriptor(HANDLE h) {
  // Starts at zero so that a size query that fails outright, without reporting a size, ends in an
  // empty result. The return value of the query below is ignored on purpose: with no buffer it
  // fails with ERROR_INSUFFICIENT_BUFFER even when all is well, and needed carries the answer.
  DWORD needed = 0;
  GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  std::vector<uint8_t> bytes(needed);
  // There is no retry here: if the descriptor has grown since the size query, the read fails and
  // the caller gets an empty vector. DescriptorGrowsAfterTheSizeQuery therefore makes its calls by
  // hand instead of using this helper.
  if (needed == 0 || !GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                              bytes.data(), needed, &needed)) {
    bytes.clear();
  }
  return bytes;
}

// An empty vector stands for a failed open as well as for a failed read; a caller that must know
// which of the two it was has to look at the last error or open the object itself.
std::vector<uint8_t> readDescriptor(const std::string &path) {
  HANDLE h = openObject(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<uint8_t> bytes = readDescriptor(h);
  CloseHandle(h);
  return bytes;
}

// Writes the DACL of descriptor to the object at path through a handle;
// the last error tells why it failed.
BOOL writeDescriptor(const std::string &path, PSECURITY_DESCRIPTOR descriptor) {
  HANDLE h = openObject(path);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, descriptor);
  // Callers read the last error of the failed write after this helper returns, so they depend on a
  // successful CloseHandle leaving the last error as it was. DaclWriteRejectsMalformedAcls, for
  // one, expects ERROR_INVALID_ACL at that point.
  CloseHandle(h);
  return ok;
}

// Writes a DACL the way the library does: a heap ACL filled with AddAce, a
// 40-byte absolute descriptor that refers to it, and SetKernelObjectSecurity.
BOOL writeDacl(const std::string &path, const std::string &aces) {
  // sddl::acl gives the finished bytes, an 8-byte header and the entries, but they serve only as a
  // source of entries: the ACL that is written is built again through the emulated calls. Each
  // step below runs only while ok holds, so the first failure skips the rest and its last error is
  // kept, while both blocks are still freed.
  std::vector<uint8_t> built = sddl::acl(aces);
  size_t size = built.size();
  PACL acl = static_cast<PACL>(emulatedMalloc(size));
  PSECURITY_DESCRIPTOR descriptor =
      emulatedMalloc(SECURITY_DESCRIPTOR_MIN_LENGTH);
  BOOL ok = InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION);
  // Entries start right behind the 8-byte ACL header, and each holds its own size as a
  // little-endian 16-bit value at its bytes 2 and 3. For "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" the
  // offset goes 8, 28 and 52, as the entries take 20 and 24 bytes; 52 is the size of the ACL and
  // ends the loop.
  for (size_t offset = 8; ok && offset < size;) {
    WORD aceSize =
        static_cast<WORD>(built[offset + 2] | built[offset + 3] << 8);
    // MAXDWORD as the index appends, so the entries keep the order of the text. That order is part
    // of the result, because the tests compare the formatted DACL as one string.
    ok = AddAce(acl, ACL_REVISION, MAXDWORD, built.data() + offset, aceSize);
    offset += aceSize;
  }
  ok = ok &&
       InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION);
  // The absolute descriptor stores the pointer to acl and no copy of it, so acl has to stay
  // allocated until writeDescriptor has returned; that is why both frees come last.
  ok = ok && SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE);
  ok = ok && writeDescriptor(path, descriptor);
  emulatedFree(acl);
  emulatedFree(descriptor);
  return ok;
}

DWORD attributesOf(const std::string &path, DWORD *error) {
  // The path is converted before the sentinel is set, so nothing runs between SetLastError and the
  // call under test that could change the last error. The error output is thus kSentinel exactly
  // when GetFileAttributesW left the last error alone, or set that very value.
  std::u16string wide = widen(path);
  SetLastError(kSentinel);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  *error = GetLastError();
  return attributes;
}

// Names a listing through the directory's handle hands out, "." and ".."
// included, as the walk lists a directory.
std::vector<std::string> listing(const std::string &directory) {
  // A directory that can't be opened and one whose first query fails both give an empty list, so a
  // test can use an empty result as the sign of failure: even an empty directory other than the
  // root would list "." and "..".
  std::vector<std::string> names;
  HANDLE h = CreateFileW(widen(directory).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return names;
  // The records hold 64-bit fields, hence the alignment of 8. A directory whose records take more
  // than 4096 bytes is delivered in several batches, one for each pass of the outer loop.
  alignas(8) BYTE buffer[4096];
  // The length of the fixed part of a record, up to where its name begins. The structure declares
  // only one character of the name, so the fixed part and the name are copied separately.
  const size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  // The end of the directory is reported by the call failing, and any other error ends the loop in
  // the same way; names gathered before that are still returned.
  while (GetFileInformationByHandleEx(h, kind, buffer, sizeof(buffer))) {
    for (size_t offset = 0;;) {
      FILE_ID_BOTH_DIR_INFO record;
      std::memcpy(&record, buffer + offset, header);
      // FileNameLength counts bytes, and the name has no terminator: "file" has a length of 8,
      // which makes a string of 4 UTF-16 units. Sizing the string first gives memcpy its
      // destination.
      std::u16string name(record.FileNameLength / 2, u'\0');
      std::memcpy(&name[0], buffer + offset + header, record.FileNameLength);
      names.push_back(emulated::narrow(name));
      if (record.NextEntryOffset == 0) break;
      // NextEntryOffset is relative to the current record, not to the buffer, so it is added up.
      // Zero marks the last record of a batch and has to be tested before this line, or the loop
      // would read the same record again for good.
      offset += record.NextEntryOffset;
    }
    // The first query uses the restart class to begin at the first entry; later ones must use the
    // plain class to go on from there. Without this switch each query would start over, and the
    // outer loop would not end.
    kind = FileIdBothDirectoryInfo;
  }
  CloseHandle(h);
  return names;
}

// ---------------------------------------------------------------- heap

TEST_F(EmulatedPlatform, HeapCountsBlocksBytesAndPeak) {
  void *first = emulatedMalloc(0);
  void *second = emulatedMalloc(0);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second) << "malloc(0) hands out unique blocks";
  void *big = emulatedMalloc(100);
  // Blocks of size zero count as live blocks but add no bytes: after two empty blocks and one of
  // 100 bytes there are 3 blocks and 100 bytes.
  EXPECT_EQ(3, emulated::liveBlocks());
  EXPECT_EQ(100u, emulated::liveBytes());
  emulatedFree(big);
  void *small = emulatedMalloc(10);
  // The peak stays at 100 although only 10 bytes are live by now, since the big block was freed
  // before the small one was taken. The allocation count of 4 is a running total that frees do not
  // lower.
  EXPECT_EQ(100u, emulated::peakBytes());
  EXPECT_EQ(4u, emulated::allocationCount());
  emulatedFree(first);
  emulatedFree(second);
  emulatedFree(small);
  // Freeing null is accepted and changes no counter; if it counted as a free, the live block count
  // checked next would be -1.
  emulatedFree(nullptr);
  EXPECT_EQ(0, emulated::liveBlocks());
  EXPECT_EQ(0u, emulated::liveBytes());
}

TEST_F(EmulatedPlatform, HeapBlocksFromBeforeResetNoLongerCount) {
  // The block outlives the reset that sets the counters to zero. Freeing it afterwards must not be
  // subtracted from them, or a late free in one test would leave the next test with a negative
  // count.
  void *old = emulatedMalloc(8);
  emulated::reset();
  emulatedFree(old);
  EXPECT_EQ(0, emulated::liveBlocks());
  EXPECT_EQ(0u, emulated::liveBytes());
}

TEST_F(EmulatedPlatform, FailAllocationCountsDown) {
  // nth is the one-based allocation at which the fault strikes, and 0 means no fault. With
  // persistent set, each allocation from the nth on fails; otherwise the fault is used up after
  // one. So {2, true} gives "SFFFF" and {3, false} gives "SSFSS".
  struct Row {
    unsigned long nth;
    bool persistent;
    const char *outcome;  // of five allocations: 'S' success, 'F' failure
  };
  const Row rows[] = {
      {1, false, "FSSSS"}, {3, false, "SSFSS"}, {2, true, "SFFFF"},
      {0, false, "SSSSS"}, {5, true, "SSSSF"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    // Needed for each row: it takes away the previous row's countdown, which a persistent fault
    // would otherwise carry on, and puts the counters compared below back to zero.
    emulated::reset();
    emulated::failAllocation(rows[i].nth, rows[i].persistent);
    std::string outcome;
    std::vector<void *> blocks;
    for (int k = 0; k < 5; k++) {
      void *block = emulatedMalloc(16);
      outcome += block != nullptr ? 'S' : 'F';
      blocks.push_back(block);
    }
    EXPECT_EQ(rows[i].outcome, outcome) << "row " << i;
    // Failed attempts count as allocations too, so the count is 5 in each row whatever the
    // outcome; the injected failures are counted separately and must equal the number of 'F' in
    // the outcome.
    EXPECT_EQ(5u, emulated::allocationCount()) << "row " << i;
    EXPECT_EQ(static_cast<unsigned long>(
                  std::count(outcome.begin(), outcome.end(), 'F')),
              emulated::allocationFailuresInjected())
        << "row " << i;
    for (void *block : blocks) emulatedFree(block);
    EXPECT_EQ(0, emulated::liveBlocks()) << "row " << i;
  }
}

// ---------------------------------------------------------------- SIDs

TEST_F(EmulatedPlatform, AllocateAndInitializeSid) {
  // The length of a SID is 8 bytes plus 4 for each sub-authority, so 1 gives 12, 2 gives 16 and 8
  // gives 40. The call has parameters for eight sub-authorities, which makes 8 the highest count;
  // 0 and 9 are the nearest values outside the range.
  struct Row {
    BYTE count;
    BOOL result;
    DWORD error;   // when it fails
    DWORD length;  // when it succeeds
  };
  const Row rows[] = {
      {1, TRUE, 0, 12},
      {2, TRUE, 0, 16},
      {8, TRUE, 0, 40},
      {0, FALSE, ERROR_INVALID_SID, 0},
      {9, FALSE, ERROR_INVALID_SID, 0},
  };
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    // A pointer value that no allocation is expected to return. Finding it again after a refused
    // call proves that the output was not written, not even with null.
    PSID sid = reinterpret_cast<PSID>(0x1234);
    SetLastError(kSentinel);
    // All eight sub-authorities are passed in each row, and count decides how many of them are
    // taken; the rest must not show up in the length.
    BOOL result = AllocateAndInitializeSid(&nt, rows[i].count, 32, 544, 3, 4, 5,
                                           6, 7, 8, &sid);
    EXPECT_EQ(rows[i].result, result) << "row " << i;
    if (!result) {
      EXPECT_EQ(rows[i].error, GetLastError()) << "row " << i;
      EXPECT_EQ(reinterpret_cast<PSID>(0x1234), sid) << "row " << i;
      continue;
    }
    EXPECT_EQ(rows[i].length, GetLengthSid(sid)) << "row " << i;
    EXPECT_TRUE(IsValidSid(sid)) << "row " << i;
    EXPECT_EQ(1, emulated::liveSids()) << "row " << i;
    EXPECT_EQ(0, emulated::liveBlocks()) << "SIDs are not library blocks";
    // FreeSid reports success with a null return, the reverse of most calls here. The live SID
    // count is checked on both sides of it, so a SID that was not really released would be
    // noticed.
    EXPECT_EQ(nullptr, FreeSid(sid)) << "row " << i;
    EXPECT_EQ(0, emulated::liveSids()) << "row " << i;
  }
}

TEST_F(EmulatedPlatform, AllocatedSidHasThePublishedLayout) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  // Compares two independent builders of the same SID: the emulated call, given the authority and
  // the two sub-authorities, and the test's own SDDL parser, given the alias "BA". Equality over
  // the full 16 bytes fixes the layout as well as the values.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                       0, &sid));
  std::vector<uint8_t> bytes(static_cast<uint8_t *>(sid),
                             static_cast<uint8_t *>(sid) + GetLengthSid(sid));
  EXPECT_EQ(sddl::sid("BA"), bytes);
  FreeSid(sid);
}

TEST_F(EmulatedPlatform, IsValidSidAndEqualSid) {
  std::vector<uint8_t> system = sddl::sid("SY");
  std::vector<uint8_t> admins = sddl::sid("BA");
  std::vector<uint8_t> systemCopy = sddl::sid("S-1-5-18");
  // Differs from the system SID S-1-5-18 in the identifier authority alone, so an EqualSid that
  // compared just the sub-authorities would wrongly call the two equal.
  std::vector<uint8_t> otherAuthority = sddl::sid("S-1-16-18");
  std::vector<uint8_t> fifteen =
      sddl::sid("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
  std::vector<uint8_t> badRevision = system;
  badRevision[0] = 2;
  // The count byte is raised to 16, one more than a SID may hold, and the vector is enlarged to 8
  // + 16 * 4 = 72 bytes. The bytes the count asks for are therefore present, and the SID is
  // refused for its count rather than for missing memory.
  std::vector<uint8_t> sixteen = fifteen;
  sixteen[1] = 16;
  sixteen.resize(8 + 16 * 4);
  struct Row {
    const char *name;
    const std::vector<uint8_t> *left;
    const std::vector<uint8_t> *right;
    BOOL leftValid;
    BOOL equal;
  };
  const Row rows[] = {
      {"same", &system, &systemCopy, TRUE, TRUE},
      {"other sub-authorities", &system, &admins, TRUE, FALSE},
      {"other authority", &system, &otherAuthority, TRUE, FALSE},
      {"fifteen sub-authorities", &fifteen, &fifteen, TRUE, TRUE},
      {"sixteen sub-authorities", &sixteen, &sixteen, FALSE, FALSE},
      {"revision 2", &badRevision, &badRevision, FALSE, FALSE},
  };
  // The last two rows compare an invalid SID with itself: EqualSid has to answer FALSE there
  // although the bytes are the same, so validity is decided before the comparison.
  for (const Row &row : rows) {
    PSID left = const_cast<uint8_t *>(row.left->data());
    PSID right = const_cast<uint8_t *>(row.right->data());
    EXPECT_EQ(row.leftValid, IsValidSid(left)) << row.name;
    EXPECT_EQ(row.equal, EqualSid(left, right)) << row.name;
  }
  EXPECT_FALSE(IsValidSid(nullptr));
  // A SID cut short by the end of its heap block is not valid.
  uint8_t *cut = static_cast<uint8_t *>(emulatedMalloc(8));
  // The copied count byte announces one sub-authority, which makes a SID of 12 bytes, but the
  // block holds 8. The check can work because the block comes from the emulated heap, whose block
  // sizes the emulation knows.
  std::memcpy(cut, system.data(), 8);
  EXPECT_FALSE(IsValidSid(cut));
  EXPECT_FALSE(EqualSid(cut, cut));
  emulatedFree(cut);
}

// ---------------------------------------------------------------- ACLs

TEST_F(EmulatedPlatform, InitializeAcl) {
  struct Row {
    DWORD length;
    DWORD revision;
    BOOL result;
    DWORD error;
  };
  // The accepted lengths run from 8, the size of the ACL header, to 0xFFFF, the largest value the
  // 16-bit AclSize can hold; 7 and 0x10000 lie just outside and fail with different errors.
  // Revisions 1 and 5 lie just outside the accepted 2 to 4.
  const Row rows[] = {
      {8, ACL_REVISION, TRUE, kSentinel},
      {30, ACL_REVISION, TRUE, kSentinel},  // no multiple of 4 needed
      {0xFFFF, ACL_REVISION_DS, TRUE, kSentinel},
      {7, ACL_REVISION, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {0x10000, ACL_REVISION, FALSE, ERROR_INVALID_PARAMETER},
      {8, 1, FALSE, ERROR_INVALID_PARAMETER},
      {8, 5, FALSE, ERROR_INVALID_PARAMETER},
  };
  // Large enough for the longest row, and filled with 0xCC in place of zeros, so that the AceCount
  // of 0 checked after the first call must have been written by it.
  std::vector<uint8_t> block(0x10000, 0xCC);
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    SetLastError(kSentinel);
    PACL acl = reinterpret_cast<PACL>(block.data());
    EXPECT_EQ(rows[i].result,
              InitializeAcl(acl, rows[i].length, rows[i].revision))
        << "row " << i;
    EXPECT_EQ(rows[i].error, GetLastError()) << "row " << i;
    if (rows[i].result) {
      EXPECT_EQ(rows[i].revision, acl->AclRevision) << "row " << i;
      EXPECT_EQ(rows[i].length, acl->AclSize) << "row " << i;
      EXPECT_EQ(0, acl->AceCount) << "row " << i;
    }
  }
}

TEST_F(EmulatedPlatform, AddAceAppendsAndRefusesWhatDoesNotFit) {
  std::vector<uint8_t> system = sddl::ace("(A;OICI;FA;;;SY)");  // 20 bytes
  std::vector<uint8_t> admins = sddl::ace("(A;OICI;FA;;;BA)");  // 24 bytes
  std::vector<uint8_t> block(8 + 20 + 24, 0);
  PACL acl = reinterpret_cast<PACL>(block.data());
  // One byte less than the two entries need: after the header and the first entry 51 - 28 = 23
  // bytes are left, and the second entry takes 24. The block itself is 52 bytes, so the refusal
  // comes from AclSize and not from the end of the memory.
  ASSERT_TRUE(InitializeAcl(acl, 8 + 20 + 23, ACL_REVISION));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, system.data(), 20));

  SetLastError(kSentinel);
  std::vector<uint8_t> before = block;
  EXPECT_FALSE(AddAce(acl, ACL_REVISION, MAXDWORD, admins.data(), 24));
  EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, GetLastError());
  EXPECT_EQ(before, block) << "a refused entry leaves the ACL alone";

  // A list length that does not match the entries' AceSize is refused.
  SetLastError(kSentinel);
  // The entry says in its own header that it is 20 bytes long, while the call passes 16.
  EXPECT_FALSE(AddAce(acl, ACL_REVISION, MAXDWORD, system.data(), 16));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // Initializing the same block again sets the entry count back to zero, which empties the ACL.
  // With 52 bytes both entries fit exactly, so this also shows that an entry may end right at the
  // end of the ACL.
  ASSERT_TRUE(InitializeAcl(acl, 8 + 20 + 24, ACL_REVISION));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, system.data(), 20));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, admins.data(), 24));
  EXPECT_EQ("(A;OICI;0x1F01FF;;;SY)(A;OICI;0x1F01FF;;;BA)",
            sddl::formatAcl(block));
  ASSERT_TRUE(InitializeAcl(acl, 8 + 20 + 24, ACL_REVISION));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, MAXDWORD, system.data(), 20));
  // Index 0 has to move the entry already present: the system entry goes from offset 8 to offset
  // 32, behind the 24 bytes of the new one.
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, admins.data(), 24));
  EXPECT_EQ("(A;OICI;0x1F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)",
            sddl::formatAcl(block))
      << "index 0 inserts in front";
}

TEST_F(EmulatedPlatform, GetAceAndGetAclInformation) {
  // The ACL is 52 bytes long: 8 for the header, 20 for the SY entry and 24 for the BA entry. With
  // the 12 bytes added below, AclSize becomes 64, which still fits in its low byte, so changing
  // byte 2 alone is enough.
  std::vector<uint8_t> bytes = sddl::acl("(A;;FA;;;SY)(D;;0x2;;;BA)");
  bytes.resize(bytes.size() + 12);  // free space at the end
  bytes[2] = static_cast<uint8_t>(bytes.size());
  PACL acl = reinterpret_cast<PACL>(bytes.data());

  ACL_SIZE_INFORMATION information = {kSentinel, kSentinel, kSentinel};
  ASSERT_TRUE(GetAclInformation(acl, &information, sizeof(information),
                                AclSizeInformation));
  EXPECT_EQ(2u, information.AceCount);
  EXPECT_EQ(8u + 20 + 24, information.AclBytesInUse);
  EXPECT_EQ(12u, information.AclBytesFree);

  ACL_SIZE_INFORMATION untouched = {kSentinel, kSentinel, kSentinel};
  SetLastError(kSentinel);
  // ACL_SIZE_INFORMATION is three DWORDs, 12 bytes, so 11 is the largest size that is still too
  // small. The structure must be left untouched then, not filled in part.
  EXPECT_FALSE(GetAclInformation(acl, &untouched, 11, AclSizeInformation));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(kSentinel, untouched.AceCount);

  struct Row {
    DWORD index;
    BOOL result;
    size_t offset;  // of the entry in the ACL
  };
  // The second entry starts at 8 + 20 = 28. Index 2 equals the entry count and is the first one
  // refused. MAXDWORD, which means "at the end" to AddAce, has no such meaning for GetAce and is
  // refused like any other index out of range.
  const Row rows[] = {
      {0, TRUE, 8}, {1, TRUE, 28}, {2, FALSE, 0}, {MAXDWORD, FALSE, 0}};
  for (const Row &row : rows) {
    PVOID ace = reinterpret_cast<PVOID>(0x1234);
    SetLastError(kSentinel);
    EXPECT_EQ(row.result, GetAce(acl, row.index, &ace))
        << "index " << row.index;
    if (row.result) {
      EXPECT_EQ(bytes.data() + row.offset, ace) << "index " << row.index;
    } else {
      EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError())
          << "index " << row.index;
      EXPECT_EQ(reinterpret_cast<PVOID>(0x1234), ace) << "index " << row.index;
    }
  }
}

// The readers take damaged ACLs as the platform's do: an entry may run past
// the ACL, or be shorter than its header; only an entry that starts at or
// past the ACL's end is refused. The rows were measured under Wine; where a
// row says what Wine does, Wine refuses even less (it hands out such an
// entry, and sums the sizes without a bound) and the row follows the
// platform's own rule, that every entry counted must start inside the ACL.
TEST_F(EmulatedPlatform, AclReadersAreAsLenientAsThePlatform) {
  // Allow SY at 8 (20 bytes), deny BA at 28 (24 bytes): 52 bytes in all.
  struct Row {
    const char *name;
    // Offset 0 marks the row that changes nothing. In the header AclSize is at 2 and AceCount at
    // 4; the size of an entry is at 2 from its start, hence 8 + 2 and 28 + 2 in the rows.
    size_t at;                  // the 16-bit field to change
    WORD value;                 // its new value
    BOOL information;           // GetAclInformation succeeds
    DWORD inUse, free;          // what it reports then
    std::vector<long> offsets;  // GetAce of each counted index; -1: refused
  };
  // The bytes in use are where the last entry ends, but no more than AclSize. A last AceSize of 40
  // gives 28 + 40 = 68, reported as 52. A first AceSize of 0 leaves the walk at offset 8, so index
  // 1 is found at 8 as well, with 8 bytes in use and 52 - 8 = 44 free. A first AceSize of 60 puts
  // index 1 at 68, past the end, and both readers refuse.
  const Row rows[] = {
      {"sound", 0, 0, TRUE, 52, 0, {8, 28}},
      {"last AceSize past AclSize", 28 + 2, 40, TRUE, 52, 0, {8, 28}},
      {"AclSize 12 past the entries", 2, 64, TRUE, 52, 12, {8, 28}},
      {"AclSize cuts the last entry", 2, 50, TRUE, 50, 0, {8, 28}},
      {"AclSize leaves the last entry 2 bytes", 2, 30, TRUE, 30, 0, {8, 28}},
      {"first AceSize 0", 8 + 2, 0, TRUE, 8, 44, {8, 8}},
      // Wine: GetAclInformation 52 in use, GetAce(1) at 68.
      {"first AceSize past AclSize", 8 + 2, 60, FALSE, 0, 0, {8, -1}},
      // Wine: GetAclInformation 52 in use, GetAce(2) at 52.
      {"AceCount 3, the third at the end", 4, 3, FALSE, 0, 0, {8, 28, -1}},
      // Wine: GetAclInformation 28 in use, GetAce(1) at 28.
      {"AclSize 28, the second at the end", 2, 28, FALSE, 0, 0, {8, -1}},
  };
  for (const Row &row : rows) {
    std::vector<uint8_t> bytes = sddl::acl("(A;;FA;;;SY)(D;;0x2;;;BA)");
    ASSERT_EQ(52u, bytes.size()) << row.name;
    bytes.resize(64);  // room behind the ACL, so the readers may look there
    if (row.at != 0) {
      std::memcpy(bytes.data() + row.at, &row.value, sizeof(WORD));
    }
    PACL acl = reinterpret_cast<PACL>(bytes.data());
    ACL_SIZE_INFORMATION information = {kSentinel, kSentinel, kSentinel};
    SetLastError(kSentinel);
    EXPECT_EQ(row.information,
              GetAclInformation(acl, &information, sizeof(information),
                                AclSizeInformation))
        << row.name;
    if (row.information) {
      EXPECT_EQ(acl->AceCount, information.AceCount) << row.name;
      EXPECT_EQ(row.inUse, information.AclBytesInUse) << row.name;
      EXPECT_EQ(row.free, information.AclBytesFree) << row.name;
    } else {
      EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << row.name;
      EXPECT_EQ(kSentinel, information.AceCount) << row.name;
    }
    // Checked with ASSERT because the loop below uses the entry index to read row.offsets; a
    // changed AceCount without a matching list of offsets would read past the end of that list.
    ASSERT_EQ(row.offsets.size(), acl->AceCount) << row.name;
    for (DWORD index = 0; index < acl->AceCount; index++) {
      PVOID ace = reinterpret_cast<PVOID>(0x1234);
      SetLastError(kSentinel);
      BOOL found = GetAce(acl, index, &ace);
      long expected = row.offsets[index];
      // One bad entry does not spoil the others: in the rows where GetAclInformation fails, GetAce
      // must still hand out the entries before the bad one, and refuse only the index marked -1.
      EXPECT_EQ(expected >= 0, found != FALSE) << row.name << ", " << index;
      if (found) {
        EXPECT_EQ(bytes.data() + expected, ace) << row.name << ", " << index;
      } else {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError())
            << row.name << ", " << index;
      }
    }
  }
}

// ---------------------------------------------------------- descriptors

TEST_F(EmulatedPlatform, AbsoluteDescriptorRefersToItsDacl) {
  // 40 bytes is the size of an absolute descriptor with 8-byte pointers. The fields pointer below
  // looks at this same block, so each later check sees what the calls wrote without reading it
  // again.
  PSECURITY_DESCRIPTOR descriptor = emulatedMalloc(40);
  ASSERT_TRUE(
      InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
  const SECURITY_DESCRIPTOR *fields =
      static_cast<const SECURITY_DESCRIPTOR *>(descriptor);
  EXPECT_EQ(1, fields->Revision);
  EXPECT_EQ(0, fields->Control);
  EXPECT_EQ(nullptr, fields->Owner);
  EXPECT_EQ(nullptr, fields->Dacl);

  std::vector<uint8_t> bytes = sddl::acl("(A;;FA;;;SY)");
  PACL acl = reinterpret_cast<PACL>(bytes.data());
  ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE));
  EXPECT_EQ(SE_DACL_PRESENT, fields->Control);
  EXPECT_EQ(acl, fields->Dacl) << "no copy of the ACL";

  // The outputs start with values a successful call would not produce, so TRUE and FALSE below
  // must have been written by it.
  BOOL present = kSentinel;
  BOOL defaulted = kSentinel;
  PACL got = nullptr;
  ASSERT_TRUE(
      GetSecurityDescriptorDacl(descriptor, &present, &got, &defaulted));
  EXPECT_EQ(TRUE, present);
  EXPECT_EQ(acl, got);
  EXPECT_EQ(FALSE, defaulted);

  // Setting the DACL a second time replaces the first setting; the last argument adds
  // SE_DACL_DEFAULTED next to the present bit.
  ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, acl, TRUE));
  EXPECT_EQ(SE_DACL_PRESENT | SE_DACL_DEFAULTED, fields->Control);
  SetLastError(kSentinel);
  EXPECT_FALSE(InitializeSecurityDescriptor(descriptor, 2));
  EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_REVISION), GetLastError());
  emulatedFree(descriptor);
}

// Self-relative descriptors as GetKernelObjectSecurity returns them, read
// back with
// GetSecurityDescriptorDacl, in a heap block as the library holds them.
TEST_F(EmulatedPlatform, GetSecurityDescriptorDaclOnSelfRelative) {
  struct Row {
    const char *name;
    std::vector<uint8_t> bytes;
    BOOL result;
    DWORD error;   // when it fails
    BOOL present;  // when it succeeds
    long offset;   // of the DACL, or -1 for none
  };
  // A self-relative header of 20 bytes: revision 1, a zero byte, the control word 0x8004 in
  // little-endian order (self-relative, DACL present), then four 32-bit offsets for owner, group,
  // SACL and DACL. Only the last, at byte 16, is set; its 20 points right behind the header, where
  // withDacl has its ACL.
  std::vector<uint8_t> header = {1, 0, 0x04, 0x80, 0, 0, 0,  0, 0, 0,
                                 0, 0, 0,    0,    0, 0, 20, 0, 0, 0};
  std::vector<uint8_t> withDacl = header;
  std::vector<uint8_t> acl = sddl::acl("(A;;FA;;;SY)");
  withDacl.insert(withDacl.end(), acl.begin(), acl.end());
  // With the present bit kept, a DACL offset of zero means a null DACL: present is TRUE and the
  // pointer null. Clearing byte 2 of the control word as well, as done for absent, means there is
  // no DACL at all. The two must be told apart by present.
  std::vector<uint8_t> nullDacl = header;
  nullDacl[16] = 0;
  std::vector<uint8_t> absent = header;
  absent[2] = 0;
  absent[16] = 0;
  std::vector<uint8_t> badRevision = withDacl;
  badRevision[0] = 2;
  // The descriptor is 20 + 28 = 48 bytes long, and the DACL offset is set to 48, so the ACL would
  // begin exactly at the end. In the next case the offset 8 points back into the 20-byte header.
  // Both are refused although the header looks sound.
  std::vector<uint8_t> beyond = withDacl;
  beyond[16] = static_cast<uint8_t>(withDacl.size());
  std::vector<uint8_t> inHeader = withDacl;
  inHeader[16] = 8;
  std::vector<uint8_t> shortHeader(header.begin(), header.begin() + 12);
  const Row rows[] = {
      {"DACL", withDacl, TRUE, 0, TRUE, 20},
      {"null DACL", nullDacl, TRUE, 0, TRUE, -1},
      {"absent DACL", absent, TRUE, 0, FALSE, -1},
      {"revision 2", badRevision, FALSE, ERROR_UNKNOWN_REVISION, 0, 0},
      {"offset past the end", beyond, FALSE, ERROR_INVALID_SECURITY_DESCR, 0,
       0},
      {"offset inside the header", inHeader, FALSE,
       ERROR_INVALID_SECURITY_DESCR, 0, 0},
      {"short header", shortHeader, FALSE, ERROR_INVALID_SECURITY_DESCR, 0, 0},
  };
  for (const Row &row : rows) {
    // A self-relative descriptor does not store its total length. The block is therefore made
    // exactly as long as the bytes, so that its size gives the limit against which the offsets and
    // the short header are checked.
    uint8_t *block = static_cast<uint8_t *>(emulatedMalloc(row.bytes.size()));
    std::memcpy(block, row.bytes.data(), row.bytes.size());
    BOOL present = kSentinel;
    BOOL defaulted = kSentinel;
    PACL dacl = reinterpret_cast<PACL>(0x1234);
    SetLastError(kSentinel);
    BOOL result = GetSecurityDescriptorDacl(block, &present, &dacl, &defaulted);
    EXPECT_EQ(row.result, result) << row.name;
    if (!result) {
      EXPECT_EQ(row.error, GetLastError()) << row.name;
      EXPECT_EQ(static_cast<BOOL>(kSentinel), present) << row.name;
    } else {
      EXPECT_EQ(row.present, present) << row.name;
      if (row.present) {
        // An offset in the row becomes an address inside the block: the DACL returned must point
        // into the caller's descriptor, not to a copy, so it is valid only until the block is
        // freed.
        EXPECT_EQ(row.offset < 0 ? nullptr : block + row.offset,
                  reinterpret_cast<uint8_t *>(dacl))
            << row.name;
        EXPECT_EQ(FALSE, defaulted) << row.name;
      } else {
        // Like the platform, the other outputs are left alone.
        EXPECT_EQ(reinterpret_cast<PACL>(0x1234), dacl) << row.name;
        EXPECT_EQ(static_cast<BOOL>(kSentinel), defaulted) << row.name;
      }
    }
    emulatedFree(block);
  }
}

// ----------------------------------------------- object security protocol

TEST_F(EmulatedPlatform, SecuritySizeQueryThenRead) {
  ASSERT_TRUE(emulated::addFile("C:\\file"));
  // Owner, group and SACL are stored on purpose, although only the DACL is asked for: the size of
  // 48 and the zero offsets checked below show that they are left out of the result.
  ASSERT_TRUE(emulated::setSecurity(
      "C:\\file", sddl::security("O:BAG:SYD:(A;;FA;;;SY)S:(AU;SA;0x1;;;WD)")));
  HANDLE h = openObject("C:\\file");
  ASSERT_NE(INVALID_HANDLE_VALUE, h);

  DWORD needed = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0,
                                       &needed));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // Only the DACL was asked for: the header and a 28-byte ACL.
  ASSERT_EQ(20u + 28, needed);

  // One byte less than needed, 47 bytes, is the largest buffer that must still be refused. The
  // call has to report the full size again, so that a caller can take a new size from any failed
  // read.
  std::vector<uint8_t> small(needed - 1, 0xCC);
  DWORD smallNeeded = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                       small.data(), needed - 1, &smallNeeded));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(needed, smallNeeded);

  uint8_t *buffer = static_cast<uint8_t *>(emulatedMalloc(needed));
  DWORD readNeeded = 0;
  ASSERT_TRUE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buffer,
                                      needed, &readNeeded));
  // The handle is closed before the descriptor is examined; the bytes in the buffer stand alone
  // and need no open object.
  CloseHandle(h);
  const SECURITY_DESCRIPTOR_RELATIVE *header =
      reinterpret_cast<const SECURITY_DESCRIPTOR_RELATIVE *>(buffer);
  EXPECT_EQ(1, header->Revision);
  EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT, header->Control);
  EXPECT_EQ(0u, header->Owner);
  EXPECT_EQ(0u, header->Group);
  EXPECT_EQ(0u, header->Sacl);
  EXPECT_EQ(20u, header->Dacl);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // The 28 bytes taken from the DACL pointer below are the 8-byte ACL header and one 20-byte
  // entry, the length already confirmed by the size query.
  ASSERT_TRUE(GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted));
  EXPECT_EQ("(A;;0x1F01FF;;;SY)", sddl::formatAcl(std::vector<uint8_t>(
                                      reinterpret_cast<uint8_t *>(dacl),
                                      reinterpret_cast<uint8_t *>(dacl) + 28)));
  emulatedFree(buffer);
}

TEST_F(EmulatedPlatform, DaclStatesSurviveTheReadAndTheWrite) {
  // What GetKernelObjectSecurity returns for each stored DACL, and what the
  // object holds after a write of that same DACL.
  const char *const rows[] = {
      "",        // absent
      "D:NULL",  // null
      "D:",      // empty
      "D:(A;OICI;0x1F01FF;;;SY)(D;;0x2;;;S-1-5-21-1-2-3-1000)",
      "D:P(A;;0x1;;;WD)",  // protected
      "D:(OA;CI;0x10;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)",
  };
  for (const char *row : rows) {
    emulated::reset();
    ASSERT_TRUE(emulated::addFile("C:\\f"));
    Security stored = sddl::security(row);
    ASSERT_TRUE(emulated::setSecurity("C:\\f", stored));
    std::vector<uint8_t> descriptor = readDescriptor("C:\\f");
    ASSERT_FALSE(descriptor.empty()) << row;
    Security read;
    ASSERT_TRUE(emulated::parseDescriptor(descriptor, &read)) << row;
    // This first comparison covers the read alone, by parsing the returned bytes; the one after
    // the write covers the whole round trip. A state lost on the way can thus be traced to one
    // direction.
    EXPECT_EQ(row, sddl::format(read)) << row;
    // The self-relative descriptor read is also one the write accepts.
    void *block = emulatedMalloc(descriptor.size());
    std::memcpy(block, descriptor.data(), descriptor.size());
    EXPECT_TRUE(writeDescriptor("C:\\f", block)) << row;
    emulatedFree(block);
    EXPECT_EQ(row, daclOf("C:\\f")) << row;
  }
}

TEST_F(EmulatedPlatform, DaclWriteReplacesOnlyTheDacl) {
  ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
  ASSERT_TRUE(emulated::addFile("C:\\dir\\file"));
  ASSERT_TRUE(emulated::setSecurity(
      "C:\\dir\\file",
      sddl::security("O:BUG:BAD:PAI(A;;FA;;;WD)S:(AU;SA;0x1;;;WD)")));
  // The path has a doubled separator and another case than the stored name, which makes the two
  // log fields below differ: path keeps the case used by the caller with the separators cleaned
  // up, and target has the name as it was created.
  ASSERT_TRUE(writeDacl("C:\\dir\\\\FILE", "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  Security after;
  ASSERT_TRUE(emulated::getSecurity("C:\\dir\\file", &after));
  EXPECT_EQ(
      "O:BUG:BAD:(A;OICI;0x1F01FF;;;SY)(A;OICI;0x1F01FF;;;BA)S:(AU;SA;0x1;;;"
      "WD)",
      sddl::format(after))
      << "the write clears the protected and auto-inherited bits";
  std::vector<emulated::Write> log = emulated::writeLog();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("C:\\dir\\FILE", log[0].path) << "the path opened, made absolute";
  EXPECT_EQ("C:\\dir\\file", log[0].target);
  // Shows that writeDacl gave back its ACL and its descriptor, and that the emulated write keeps
  // none of its own memory on the counted heap.
  EXPECT_EQ(0, emulated::liveBlocks());
}

TEST_F(EmulatedPlatform, DaclWriteRejectsMalformedAcls) {
  std::vector<uint8_t> good = sddl::acl("(A;;FA;;;SY)");
  struct Row {
    const char *name;
    size_t at;      // byte of the ACL to change
    uint8_t value;  // its new value
  };
  // The sound ACL has 28 bytes, with its entry at 8: AceSize is at 10, the SID's revision at 16
  // and its count at 17. Each row breaks one rule. An AceSize of 24 would end at 8 + 24 = 32, past
  // 28; a SID with two sub-authorities needs 16 bytes, but 12 are left in the entry. One byte is
  // enough for each change, as the high bytes are zero.
  const Row rows[] = {
      {"revision 1", 0, 1},
      {"revision 5", 0, 5},
      {"AclSize below the header", 2, 4},
      {"AclSize short of the entry", 2, 24},
      {"two entries counted", 4, 2},
      {"AceSize past the ACL", 10, 24},
      {"AceSize not a multiple of 4", 10, 18},
      {"SID revision 2", 16, 2},
      {"SID longer than its entry", 17, 2},
  };
  for (const Row &row : rows) {
    emulated::reset();
    ASSERT_TRUE(emulated::addFile("C:\\f"));
    std::vector<uint8_t> bad = good;
    bad[row.at] = row.value;
    PACL acl = static_cast<PACL>(emulatedMalloc(bad.size()));
    std::memcpy(acl, bad.data(), bad.size());
    PSECURITY_DESCRIPTOR descriptor = emulatedMalloc(40);
    ASSERT_TRUE(InitializeSecurityDescriptor(descriptor, 1));
    // Building the descriptor succeeds even with a malformed ACL, since only the pointer is
    // stored. The refusal is expected from the write, which is the call that examines the entries.
    ASSERT_TRUE(SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE));
    SetLastError(kSentinel);
    EXPECT_FALSE(writeDescriptor("C:\\f", descriptor)) << row.name;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_ACL), GetLastError())
        << row.name;
    // The DACL expected here is the one a new file has when none was set. Together with the empty
    // log it shows that a refused write leaves neither a change nor a trace.
    EXPECT_EQ("D:(A;;0x1F01FF;;;SY)", daclOf("C:\\f")) << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    emulatedFree(acl);
    emulatedFree(descriptor);
  }
}

TEST_F(EmulatedPlatform, RawDescriptorIsReturnedVerbatimUntilAWrite) {
  ASSERT_TRUE(emulated::addFile("C:\\f"));
  // Seven bytes, less than the 20 of a self-relative header, so no parser could accept them. The
  // read passes them on unchanged, with a size to match; the write that follows puts a regular
  // DACL in their place.
  const std::vector<uint8_t> junk = {1, 0, 0x04, 0x80, 0xFF, 0xFF, 0xFF};
  ASSERT_TRUE(emulated::setRawDescriptor("C:\\f", junk));
  EXPECT_EQ(junk, readDescriptor("C:\\f"));
  ASSERT_TRUE(writeDacl("C:\\f", "(A;;FA;;;SY)"));
  EXPECT_EQ("D:(A;;0x1F01FF;;;SY)", daclOf("C:\\f"));
}

// Reads the descriptor of C:\f into a heap block the way the library does
// and walks its DACL; false at the first call that fails.
bool walkDacl(std::vector<uint8_t> *sids) {
  HANDLE h = openObject("C:\\f");
  DWORD needed = 0;
  GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  // The object is open, but the query gave no size, so there is nothing to allocate. The handle is
  // closed on this early way out as well.
  if (needed == 0) {
    CloseHandle(h);
    return false;
  }
  void *buffer = emulatedMalloc(needed);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ACL_SIZE_INFORMATION information = {};
  bool ok = GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buffer,
                                    needed, &needed) &&
            GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted);
  CloseHandle(h);
  // An absent or a null DACL counts as a successful walk with nothing to visit, and
  // GetAclInformation is not called with a null pointer. The loop below tests present and dacl
  // again for the same reason.
  ok = ok && (!present || dacl == nullptr ||
              GetAclInformation(dacl, &information, sizeof(information),
                                AclSizeInformation));
  std::vector<uint8_t> system = sddl::sid("SY");
  for (DWORD i = 0; ok && present && dacl && i < information.AceCount; i++) {
    PVOID ace = nullptr;
    ok = GetAce(dacl, i, &ace);
    // In a plain entry the SID follows the 4-byte header and the 4-byte access mask, so it starts
    // 8 bytes in. In an object entry, or a damaged one, other data may be there; IsValidSid has to
    // refuse what cannot be a SID before its length is taken.
    PSID sid = ok ? static_cast<uint8_t *>(ace) + 8 : nullptr;
    if (ok && IsValidSid(sid)) {
      sids->push_back(static_cast<uint8_t>(GetLengthSid(sid)));
      // The result is dropped because the call is made just for the bytes it reads: a comparison
      // that ran past the end of the block would show up in the sanitizer build.
      EqualSid(sid, system.data());
    }
  }
  emulatedFree(buffer);
  return ok;
}

TEST_F(EmulatedPlatform, RawDescriptorReadersStayInsideTheirBlock) {
  ASSERT_TRUE(emulated::addFile("C:\\f"));
  // An absolute descriptor would carry a pointer taken from the bytes.
  std::vector<uint8_t> absolute(40, 0);
  // The control word has the present bit but not the self-relative one, so the descriptor claims
  // to be absolute, and bytes 32 to 39 are where such a descriptor has its DACL pointer. Following
  // it would mean reading at 0x4141414141414141; the walk must fail with an error instead.
  absolute[0] = 1;
  absolute[2] = SE_DACL_PRESENT;
  std::memset(absolute.data() + 32, 0x41, 8);
  ASSERT_TRUE(emulated::setRawDescriptor("C:\\f", absolute));
  std::vector<uint8_t> sids;
  SetLastError(kSentinel);
  EXPECT_FALSE(walkDacl(&sids));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_SECURITY_DESCR), GetLastError());

  // Bytes of a sound descriptor with some of them changed at random: the
  // readers fail or succeed, and never read past the block (the sanitizer
  // build checks that).
  const std::vector<uint8_t> seed = emulated::selfRelativeDescriptor(
      sddl::security("D:(A;OICI;FA;;;SY)(D;;0x2;;;S-1-5-21-1-2-3-1000)"
                     "(OA;;0x1;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)"),
      DACL_SECURITY_INFORMATION);
  // A small linear congruential generator with a fixed start, so each run makes the same 3000
  // trials and a failure can be repeated. The upper 16 bits are used because the lower bits of
  // such a generator repeat after short periods.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  size_t walked = 0;
  for (int trial = 0; trial < 3000; trial++) {
    std::vector<uint8_t> bytes = seed;
    // Between one and four bytes are changed, depending on the trial number: trial 0 changes one,
    // trial 3 four, trial 4 one again. The same position may be drawn twice.
    for (int change = 0; change < 1 + trial % 4; change++) {
      bytes[next() % bytes.size()] = static_cast<uint8_t>(next());
    }
    // Cuts off 0 to 7 bytes at the end, which makes descriptors whose last entry is incomplete, a
    // kind of damage that changed bytes alone do not give.
    bytes.resize(bytes.size() - next() % 8);
    ASSERT_TRUE(emulated::setRawDescriptor("C:\\f", bytes));
    if (walkDacl(&sids)) walked++;
  }
  // Guards the test itself: if each trial were refused at the first check, the readers behind it
  // would not be exercised at all, and the test would say nothing about them.
  EXPECT_LT(0u, walked) << "some trials read a whole DACL";
  EXPECT_EQ(0, emulated::liveBlocks());
}

TEST_F(EmulatedPlatform, DescriptorGrowsAfterTheSizeQuery) {
  ASSERT_TRUE(emulated::addFile("C:\\f"));
  ASSERT_TRUE(emulated::growDescriptorAfterSizeQuery("C:\\f", 16));
  HANDLE h = openObject("C:\\f");
  DWORD needed = 0;
  GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  // 20 bytes of header and the 28-byte default ACL. The growth takes effect after this answer, so
  // the read with 48 bytes fails and reports 48 + 16 = 64. The third call succeeds with 64, which
  // shows that the descriptor grows once and not after each query.
  ASSERT_EQ(48u, needed);
  std::vector<uint8_t> buffer(needed);
  DWORD second = 0;
  SetLastError(kSentinel);
  EXPECT_FALSE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                       buffer.data(), needed, &second));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(64u, second);
  buffer.resize(second);
  EXPECT_TRUE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                      buffer.data(), second, &second));
  CloseHandle(h);
}

// ----------------------------------------------------------- the volume

class EmulatedVolume : public EmulatedPlatform {
 protected:
  void SetUp() override {
    // The base class must reset first; done afterwards, the reset would take away the tree built
    // here. The tests count on this content: listing C:\dir gives five names, the three children
    // after "." and "..".
    EmulatedPlatform::SetUp();
    ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
    ASSERT_TRUE(emulated::addFile("C:\\dir\\file", FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(emulated::addDirectory("C:\\dir\\sub"));
    ASSERT_TRUE(emulated::addFile("C:\\dir\\\xC3\xA9t\xC3\xA9"));  // "été"
  }
};

TEST_F(EmulatedVolume, AttributesAndErrors) {
  const DWORD file = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
  // One unit more than a name may have. It is checked after the table because the path is put
  // together at run time, while the rows hold plain string literals.
  const std::string longName(256, 'n');
  struct Row {
    const char *path;
    DWORD attributes;  // or INVALID_FILE_ATTRIBUTES
    DWORD error;       // last error after the call
  };
  // A missing last component gives ERROR_FILE_NOT_FOUND, while a missing or non-directory
  // component before it gives ERROR_PATH_NOT_FOUND. A trailing separator is fine on a directory
  // and makes the name invalid on a file. The rows in between spell one file in several ways.
  // Files report the archive bit although the fixture did not ask for it.
  const Row rows[] = {
      {"C:\\", 0x16, kSentinel},
      {"C:\\dir", FILE_ATTRIBUTE_DIRECTORY, kSentinel},
      {"C:\\dir\\", FILE_ATTRIBUTE_DIRECTORY, kSentinel},
      {"C:\\dir\\file", file, kSentinel},
      {"C:\\DIR\\FILE", file, kSentinel},
      {"c:\\dir\\\\file", file, kSentinel},
      {"C:/dir/file", file, kSentinel},
      {"C:\\dir\\.\\sub\\..\\file", file, kSentinel},
      {"C:\\dir\\\xC3\x89T\xC3\x89", FILE_ATTRIBUTE_ARCHIVE, kSentinel},
      {"dir\\file", file, kSentinel},
      {"\\dir\\file", file, kSentinel},
      {"C:\\dir\\missing", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {"C:\\missing\\file", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"C:\\dir\\file\\x", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"C:\\dir\\file\\", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {"C:\\dir\\fi*le", INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME},
      {"D:\\dir", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
      {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const Row &row : rows) {
    DWORD error = 0;
    EXPECT_EQ(row.attributes, attributesOf(row.path, &error)) << row.path;
    EXPECT_EQ(row.error, error) << row.path;
  }
  DWORD error = 0;
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES,
            attributesOf("C:\\dir\\" + longName, &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), error);
}

TEST_F(EmulatedVolume, RelativePathsFollowTheCurrentDirectory) {
  emulated::setCurrentDirectory("C:\\dir\\sub");
  DWORD error = 0;
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
            attributesOf("..\\file", &error));
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, attributesOf(".", &error));
  // Looks for "file" in C:\dir\sub, where there is none. The file of that name one level up must
  // not be found, so the lookup has no fallback to the parent.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attributesOf("file", &error));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
  // The control interface resolves relative paths against the same current directory as the
  // emulated calls, so a file added as "inner" is the one that writeDacl then opens under that
  // name.
  ASSERT_TRUE(emulated::addFile("inner"));
  EXPECT_TRUE(emulated::exists("C:\\dir\\sub\\inner"));
  ASSERT_TRUE(writeDacl("inner", "(A;;FA;;;SY)"));
  EXPECT_EQ("C:\\dir\\sub\\inner", emulated::writeLog().at(0).target);
}

TEST_F(EmulatedVolume, NamesAreCaseInsensitiveAndKeepTheirCase) {
  EXPECT_FALSE(emulated::addFile("C:\\DIR\\FILE")) << "name taken";
  // The upper-case form uses other UTF-8 bytes than the stored name, so this needs case folding of
  // non-ASCII letters; comparing ASCII without regard to case would accept it as a new name.
  EXPECT_FALSE(emulated::addFile("C:\\dir\\\xC3\x89T\xC3\x89")) << "ÉTÉ";
  EXPECT_TRUE(emulated::addFile("C:\\dir\\Mixed"));
  std::vector<std::string> names = listing("C:\\DIR");
  // Six names are ".", "..", the three from the fixture and "Mixed"; the two refused additions
  // left nothing behind. "Mixed" comes last because it was added last, not because of its
  // spelling.
  ASSERT_EQ(6u, names.size());
  EXPECT_EQ("Mixed", names[5]);
}

TEST_F(EmulatedVolume, NamesLongerThan255UnitsAreRejected) {
  EXPECT_TRUE(emulated::addFile("C:\\dir\\" + std::string(255, 'a')));
  // The limit applies to one name and not to the path. The two checks after it cover the other
  // grounds for refusal: a character not allowed in names, and a parent directory that does not
  // exist and is not created on the way.
  EXPECT_FALSE(emulated::addFile("C:\\dir\\" + std::string(256, 'b')));
  EXPECT_FALSE(emulated::addFile("C:\\dir\\bad?name"));
  EXPECT_FALSE(emulated::addFile("C:\\missing\\file"));
}

TEST_F(EmulatedVolume, PathsLongerThanMaxPathWork) {
  std::string path = "C:\\dir";
  // Starts at 6 characters and adds 41 each time, so it stops after eight levels at 6 + 8 * 41 =
  // 334, well over the 260 of MAX_PATH while each name is just 40 long. Every level must be added
  // in turn, because a missing parent is an error.
  while (path.size() < 300) {
    path += "\\" + std::string(40, 'd');
    ASSERT_TRUE(emulated::addDirectory(path)) << path;
  }
  ASSERT_TRUE(emulated::addFile(path + "\\f"));
  DWORD error = 0;
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE, attributesOf(path + "\\f", &error));
  // Three names: ".", ".." and the file. The directory handle is opened with the long path too, so
  // CreateFileW is covered as well as GetFileAttributesW.
  EXPECT_EQ(3u, listing(path).size());
}

TEST_F(EmulatedVolume, EnumerationOrder) {
  EXPECT_EQ(
      (std::vector<std::string>{".", "..", "file", "sub", "\xC3\xA9t\xC3\xA9"}),
      listing("C:\\dir"));
  // The names given come first, in that order and matched without regard to case, yet they are
  // listed in their stored case. Children not mentioned follow, here "file"; the "." and ".."
  // entries stay in front. A name that isn't in the directory makes the call fail.
  ASSERT_TRUE(emulated::setEnumerationOrder("C:\\dir", {"SUB", "été"}));
  EXPECT_EQ(
      (std::vector<std::string>{".", "..", "sub", "\xC3\xA9t\xC3\xA9", "file"}),
      listing("C:\\dir"));
  EXPECT_FALSE(emulated::setEnumerationOrder("C:\\dir", {"nothing"}));
  EXPECT_EQ((std::vector<std::string>{"dir"}), listing("C:"))
      << "the root has no . and ..";
}

TEST_F(EmulatedVolume, LinksAreFollowedExceptForTheirOwnAttributes) {
  // The last argument says whether the link is a directory link, which decides its own attributes,
  // as the directory bit of toDir below shows. The second link has a relative target that is
  // resolved from the directory holding the link.
  ASSERT_TRUE(emulated::addLink("C:\\toDir", "C:\\dir", true));
  ASSERT_TRUE(emulated::addLink("C:\\dir\\toFile", "file", false));
  ASSERT_TRUE(emulated::addLink("C:\\dangling", "C:\\nothing", false));
  ASSERT_TRUE(emulated::setSecurity("C:\\dir\\file",
                                    sddl::security("D:(A;;0x1;;;WD)")));
  // When the link is the last component, its own attributes are reported, so even the dangling
  // link has some. When it stands in the middle, as in C:\toDir\file, it is followed and the
  // attributes are those of the file.
  DWORD error = 0;
  EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
            attributesOf("C:\\toDir", &error));
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT,
            attributesOf("C:\\dir\\toFile", &error));
  EXPECT_EQ(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
            attributesOf("C:\\toDir\\file", &error));
  EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE,
            attributesOf("C:\\dangling", &error));
  // Six, not five, because the link toFile was added to C:\dir and is listed there like any other
  // name.
  EXPECT_EQ(6u, listing("C:\\toDir").size());

  Security read;
  // This path goes through two links, first the directory link and then the file link in it, and
  // must arrive at the descriptor set on C:\dir\file.
  ASSERT_TRUE(
      emulated::parseDescriptor(readDescriptor("C:\\toDir\\toFile"), &read));
  EXPECT_EQ("D:(A;;0x1;;;WD)", sddl::format(read));
  ASSERT_TRUE(writeDacl("C:\\dir\\toFile", "(A;;0x2;;;SY)"));
  EXPECT_EQ("C:\\dir\\file", emulated::writeLog().at(0).target);
  EXPECT_EQ("D:(A;;0x2;;;SY)", daclOf("C:\\dir\\file"));

  SetLastError(kSentinel);
  // Unlike the attribute query, the open follows the last component, so a link without a target
  // fails here with the error for a missing file.
  EXPECT_EQ(INVALID_HANDLE_VALUE, openObject("C:\\dangling"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(EmulatedVolume, LinkCyclesFailInsteadOfHanging) {
  // The two links point at each other and self points at itself, so resolving any path through
  // them would go on forever without a limit. The attributes of C:\a can still be read, as nothing
  // needs to be followed for them.
  ASSERT_TRUE(emulated::addLink("C:\\a", "C:\\b", true));
  ASSERT_TRUE(emulated::addLink("C:\\b", "C:\\a", true));
  ASSERT_TRUE(emulated::addLink("C:\\self", "self", true));
  ASSERT_TRUE(emulated::addLink("C:\\dir\\up", "..", true));
  struct Row {
    const char *path;
    DWORD attributes;
    DWORD error;
  };
  const Row rows[] = {
      {"C:\\a", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
       kSentinel},
      {"C:\\a\\x", INVALID_FILE_ATTRIBUTES, ERROR_CANT_RESOLVE_FILENAME},
      {"C:\\self\\x", INVALID_FILE_ATTRIBUTES, ERROR_CANT_RESOLVE_FILENAME},
      // A link to an ancestor is no cycle for one path; it only makes
      // paths through it longer.
      {"C:\\dir\\up\\dir\\up\\dir\\file",
       FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, kSentinel},
  };
  for (const Row &row : rows) {
    DWORD error = 0;
    EXPECT_EQ(row.attributes, attributesOf(row.path, &error)) << row.path;
    EXPECT_EQ(row.error, error) << row.path;
  }
  // Here the cycle is the last component: openObject follows it, so it fails with the same error
  // that the attribute query gives for a path going through the cycle.
  for (const char *cycle : {"C:\\a", "C:\\self"}) {
    SetLastError(kSentinel);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openObject(cycle)) << cycle;
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME), GetLastError())
        << cycle;
  }
}

TEST_F(EmulatedVolume, SeveralThreadsOnSeparateSubtrees) {
  const int kThreads = 4;
  // The whole tree is built before the first thread starts; the threads then only list, read and
  // write DACLs, each below its own root.
  for (int t = 0; t < kThreads; t++) {
    std::string root = "C:\\t" + std::to_string(t);
    ASSERT_TRUE(emulated::addDirectory(root));
    for (int f = 0; f < 10; f++) {
      ASSERT_TRUE(emulated::addFile(root + "\\f" + std::to_string(f)));
    }
  }
  std::vector<std::thread> threads;
  // One counter for each thread, in a vector whose size does not change while they run. No thread
  // touches another's element, so no lock is needed, and the join below comes before the values
  // are read.
  std::vector<int> written(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs; written
    // is captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([t, &written] {
      std::string root = "C:\\t" + std::to_string(t);
      for (const std::string &name : listing(root)) {
        if (name == "." || name == "..") continue;
        std::string path = root + "\\" + name;
        if (!readDescriptor(path).empty() &&
            writeDacl(path, "(A;OICI;FA;;;SY)")) {
          written[t]++;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(10, written[t]) << "thread " << t;
  // Four threads with ten files each. The log is shared by them all, so a write lost to a race
  // between threads would make the count fall short of 40.
  EXPECT_EQ(40u, emulated::writeLog().size());
  EXPECT_EQ(0, emulated::liveBlocks());
}

// ------------------------------------------------------------- version

TEST_F(EmulatedPlatform, GetVersionExW) {
  // fail makes the emulated call itself fail. It is independent of size, the value the caller puts
  // into dwOSVersionInfoSize, which leads to a different error when it is wrong.
  struct Row {
    DWORD platform;
    DWORD major;
    bool fail;
    DWORD size;
    BOOL result;
    DWORD error;
  };
  // The accepted size, 276, is that of OSVERSIONINFOW: five DWORDs and 128 wide characters, 20 +
  // 256. The rows with 284 and 0 must be refused for their size although the version set is a good
  // one.
  const Row rows[] = {
      {2, 10, false, 276, TRUE, kSentinel},
      {2, 4, false, 276, TRUE, kSentinel},
      {1, 4, false, 276, TRUE, kSentinel},
      {2, 10, false, 284, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {2, 10, false, 0, FALSE, ERROR_INSUFFICIENT_BUFFER},
      {2, 10, true, 276, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    emulated::setVersion(rows[i].platform, rows[i].major, rows[i].fail);
    OSVERSIONINFOW information;
    // The fill pattern shows whether the call wrote anything: after a refused call dwPlatformId
    // must still read 0xCCCCCCCC. The size has to be set after the fill, or it would be
    // overwritten.
    std::memset(&information, 0xCC, sizeof(information));
    information.dwOSVersionInfoSize = rows[i].size;
    SetLastError(kSentinel);
    EXPECT_EQ(rows[i].result, GetVersionExW(&information)) << "row " << i;
    EXPECT_EQ(rows[i].error, GetLastError()) << "row " << i;
    if (rows[i].result) {
      EXPECT_EQ(rows[i].platform, information.dwPlatformId) << "row " << i;
      EXPECT_EQ(rows[i].major, information.dwMajorVersion) << "row " << i;
    } else {
      EXPECT_EQ(0xCCCCCCCCu, information.dwPlatformId) << "row " << i;
    }
  }
  // Without this the last row's failing version would still be in force; what follows checks the
  // defaults that a reset brings back.
  emulated::reset();
  OSVERSIONINFOW information = {};
  information.dwOSVersionInfoSize = sizeof(information);
  ASSERT_EQ(276u, sizeof(information));
  ASSERT_TRUE(GetVersionExW(&information));
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT),
            information.dwPlatformId);
  EXPECT_EQ(10u, information.dwMajorVersion);
}

// ----------------------------------------------------------- code pages

// Converts bytes to wide text as a caller does: the length first, then the
// text into a buffer of that length, then into one a character short, which
// fails with ERROR_INSUFFICIENT_BUFFER.
void expectWidened(UINT page, DWORD flags, const std::string &bytes,
                   const std::u16string &expected, const std::string &label) {
  // A source length of -1 means the text up to and including its terminator, so the length
  // returned is one more than the number of characters: "abc" gives 4.
  int length = MultiByteToWideChar(page, flags, bytes.c_str(), -1, nullptr, 0);
  ASSERT_EQ(static_cast<int>(expected.size() + 1), length) << label;
  // Filled with 0xCCCC, so the terminator must come from the conversion: comparing through
  // wide.data() reads up to the first zero unit.
  std::vector<WCHAR> wide(length, 0xCCCC);
  EXPECT_EQ(length, MultiByteToWideChar(page, flags, bytes.c_str(), -1,
                                        wide.data(), length))
      << label;
  EXPECT_EQ(expected, std::u16string(wide.data())) << label;
  SetLastError(kSentinel);
  EXPECT_EQ(0, MultiByteToWideChar(page, flags, bytes.c_str(), -1, wide.data(),
                                   length - 1))
      << label;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError())
      << label;
}

// The same the other way, with a spare byte past the buffer given that must
// stay untouched.
void expectNarrowed(UINT page, DWORD flags, const std::u16string &wide,
                    const std::string &expected, const std::string &label) {
  int length = WideCharToMultiByte(page, flags, wide.c_str(), -1, nullptr, 0,
                                   nullptr, nullptr);
  ASSERT_EQ(static_cast<int>(expected.size() + 1), length) << label;
  // The call is told about one byte more than it needs. It must still return the length of the
  // text with its terminator, and leave the extra byte at 0x7F instead of padding or clearing the
  // rest of the buffer.
  std::vector<char> bytes(length + 1, '\x7F');
  EXPECT_EQ(length,
            WideCharToMultiByte(page, flags, wide.c_str(), -1, bytes.data(),
                                length + 1, nullptr, nullptr))
      << label;
  EXPECT_EQ(expected, std::string(bytes.data())) << label;
  EXPECT_EQ('\x7F', bytes[length]) << label << ": the spare byte";
  SetLastError(kSentinel);
  // length - 1 leaves no room for the terminator alone; even that must fail as a whole, with 0 as
  // the result, and not return a text cut short.
  EXPECT_EQ(0, WideCharToMultiByte(page, flags, wide.c_str(), -1, bytes.data(),
                                   length - 1, nullptr, nullptr))
      << label;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError())
      << label;
}

TEST_F(EmulatedPlatform, MultiByteToWideCharFromCodePage1252) {
  struct Row {
    std::string bytes;
    std::u16string wide;
  };
  const Row rows[] = {
      {"abc", u"abc"},
      {"\xE9t\xE9", u"\u00E9t\u00E9"},
      {"\x80\x8A\x9F", u"\u20AC\u0160\u0178"},
      // The bytes the code page leaves undefined.
      {"\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},
      {"\xA0\xFF", u"\u00A0\u00FF"},
  };
  for (const Row &row : rows) {
    // CP_ACP stands for code page 1252 here because the fixture's reset restores that default. The
    // bytes 1252 leaves undefined become the control characters of the same value, so they are
    // converted without a failure.
    expectWidened(CP_ACP, MB_PRECOMPOSED, row.bytes, row.wide, row.bytes);
  }
}

// The result of a strict conversion (MB_ERR_INVALID_CHARS,
// WC_ERR_INVALID_CHARS), called with room for all of it: the whole length, or
// a failure with ERROR_NO_UNICODE_TRANSLATION where the text is malformed.
void expectStrict(bool malformed, int length, int result,
                  const std::string &label) {
  // Reads the last error left by the conversion, so the caller must set the sentinel before the
  // conversion and call no other emulated function in between.
  EXPECT_EQ(malformed ? 0 : length, result) << label;
  if (malformed) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError())
        << label;
  }
}

// A row of the tables of WideCharToMultiByte: wide text and its bytes.
struct Narrowing {
  // name is used as the label in failure messages. bytes is what a conversion without the strict
  // flag gives, replacement characters included.
  const char *name;
  std::u16string wide;
  std::string bytes;
};

TEST_F(EmulatedPlatform, WideCharToMultiByteToCodePage437) {
  // With WC_COMPOSITECHECK a letter and its combining mark are joined first, and the result is
  // then looked up. "A" and a grave accent become a letter that 437 lacks, whose best fit is "A".
  // "x" and an acute accent join to nothing, so each is converted by itself, to "x'". A surrogate
  // pair gives a single "?", not one for each half.
  const Narrowing rows[] = {
      {"ASCII", u"C:\\dir", "C:\\dir"},
      {"precomposed e acute", u"\u00E9", "\x82"},
      {"e and combining acute", u"e\u0301", "\x82"},
      {"n and combining tilde", u"n\u0303", "\xA4"},
      {"A and combining diaeresis", u"A\u0308", "\x8E"},
      {"A and grave, which 437 lacks: best fit of A grave", u"A\u0300", "A"},
      {"x and acute, which compose to nothing", u"x\u0301", "x'"},
      {"combining mark alone, best fit", u"\u0301x", "'x"},
      {"sharp s", u"\u00DF", "\xE1"},
      {"A grave, best fit", u"\u00C0", "A"},
      {"a tilde, best fit", u"\u00E3", "a"},
      {"ligature OE, best fit", u"\u0152", "O"},
      {"euro sign", u"\u20AC", "?"},
      {"surrogate pair", u"\U0001F600", "?"},
      {"unpaired high surrogate", std::u16string(1, char16_t(0xD800)) + u"a",
       "?a"},
      {"unpaired low surrogate", std::u16string(1, char16_t(0xDC00)), "?"},
  };
  for (const Narrowing &row : rows) {
    expectNarrowed(CP_OEMCP, WC_COMPOSITECHECK, row.wide, row.bytes, row.name);
  }
}

// A conversion the emulation refuses: it returns 0 with this error.
struct RefusedConversion {
  const char *name;
  // The call is stored and not made when the table is built, so that expectRefused can set the
  // sentinel right before it. The lambdas hold references to buffers of the test that builds the
  // table, so a table must be used before that test returns.
  std::function<int()> call;
  DWORD error;
};

// Taking the array by reference lets N be deduced, so a table can grow without a count to keep in
// step; it has to be passed as an array and not as a pointer.
template <size_t N>
void expectRefused(const RefusedConversion (&rows)[N]) {
  for (const RefusedConversion &row : rows) {
    SetLastError(kSentinel);
    EXPECT_EQ(0, row.call()) << row.name;
    EXPECT_EQ(row.error, GetLastError()) << row.name;
  }
}

// Calls the conversions refuse: bad arguments, and on the legacy pages what
// the emulation leaves unmodelled because the library never asks for it
// (the platform takes these flags and a default character of the caller's).
TEST_F(EmulatedPlatform, ConversionArgumentErrors) {
  WCHAR wide[4];
  char narrow[4];
  BOOL used = FALSE;
  // The buffers would hold "a" and its terminator in each row that has one, so none of these
  // refusals is due to a lack of room. Each row has one thing wrong and names the error that
  // belongs to it.
  const RefusedConversion rows[] = {
      {"no input",
       [&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"no output but a length",
       [&] { return MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page",
       [&] {
         return WideCharToMultiByte(12345, 0, u"a", -1, narrow, 4, nullptr,
                                    nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"437, no best fit",
       [&] {
         return WideCharToMultiByte(437, 0x400, u"a", -1, narrow, 4, nullptr,
                                    nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"437, discard nonspacing",
       [&] {
         return WideCharToMultiByte(437, WC_COMPOSITECHECK | 0x10, u"a", -1,
                                    narrow, 4, nullptr, nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"1252, default character",
       [&] {
         return WideCharToMultiByte(1252, 0, u"a", -1, narrow, 4, "#", nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"1252, used-default flag",
       [&] {
         return WideCharToMultiByte(1252, 0, u"a", -1, narrow, 4, nullptr,
                                    &used);
       },
       ERROR_INVALID_PARAMETER},
  };
  expectRefused(rows);
  // Two characters in and two out: the result has no terminator and does not count one, while the
  // same text with a length of -1 would give 3.
  EXPECT_EQ(2, MultiByteToWideChar(CP_ACP, 0, "ab", 2, wide, 4))
      << "an explicit length converts no terminator";
}

// The code pages CP_ACP and CP_OEMCP stand for, and what the explicit
// numbers give whatever those are.
TEST_F(EmulatedPlatform, CodePagesChooseWhatCpAcpAndCpOemcpMean) {
  struct Row {
    const char *name;
    UINT acp, oemcp;
    UINT convert;       // the code page passed
    std::u16string ae;  // what byte 0xE4 (a diaeresis in 1252) decodes to
  };
  // Byte 0xE4 is chosen because each page reads it differently: a letter with diaeresis in 1252, a
  // Greek capital sigma in 437, and in UTF-8 the start of a three-byte sequence, which alone is
  // malformed and becomes U+FFFD. The decoded character thus tells which page was really used.
  const Row rows[] = {
      {"default ANSI", 1252, 437, CP_ACP, u"\u00E4"},
      {"default OEM", 1252, 437, CP_OEMCP, u"\u03A3"},
      {"ANSI UTF-8: 0xE4 alone is malformed", CP_UTF8, 437, CP_ACP, u"\uFFFD"},
      {"OEM UTF-8", 1252, CP_UTF8, CP_OEMCP, u"\uFFFD"},
      {"ANSI 437", 437, 437, CP_ACP, u"\u03A3"},
      {"explicit 1252 under UTF-8 pages", CP_UTF8, CP_UTF8, 1252, u"\u00E4"},
      {"explicit 437 under UTF-8 pages", CP_UTF8, CP_UTF8, 437, u"\u03A3"},
  };
  for (const Row &row : rows) {
    emulated::reset();
    ASSERT_TRUE(emulated::setCodePages(row.acp, row.oemcp)) << row.name;
    EXPECT_EQ(row.acp, GetACP()) << row.name;
    EXPECT_EQ(row.oemcp, GetOEMCP()) << row.name;
    // Zero-filled, since a conversion with an explicit length of 1 writes no terminator, and the
    // string compared below ends at the first zero unit.
    WCHAR wide[4] = {};
    EXPECT_EQ(1, MultiByteToWideChar(row.convert, 0, "\xE4", 1, wide, 4))
        << row.name;
    EXPECT_EQ(row.ae, std::u16string(wide)) << row.name;
  }
  emulated::reset();
  ASSERT_TRUE(emulated::setCodePages(CP_UTF8, 437));
  EXPECT_FALSE(emulated::setCodePages(850, 437)) << "unknown page";
  // CP_OEMCP is itself a stand-for value, so it can't be what the OEM page is set to. Both refused
  // calls come after a successful one, so that GetACP can show that the earlier choice is still in
  // force.
  EXPECT_FALSE(emulated::setCodePages(1252, CP_OEMCP)) << "not a number";
  EXPECT_EQ(UINT(CP_UTF8), GetACP()) << "a refused choice changes nothing";
  emulated::reset();
  EXPECT_EQ(1252u, GetACP()) << "reset";
  EXPECT_EQ(437u, GetOEMCP()) << "reset";
}

TEST_F(EmulatedPlatform, MultiByteToWideCharFromUtf8) {
  struct Row {
    const char *name;
    std::string bytes;
    std::u16string wide;
  };
  // A sequence cut short is replaced as a whole by one U+FFFD, and the "a" after it is kept; the
  // overlong form gives one replacement for each of its two bytes. The literals are split before
  // "a" because a hexadecimal escape would otherwise take in the letter as another digit.
  const Row rows[] = {
      {"ASCII", "C:\\dir", u"C:\\dir"},
      {"Cyrillic", "\xD0\x96\xD0\xB4", u"\u0416\u0434"},
      {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"emoji: a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"combining mark stays apart", "e\xCC\x81", u"e\u0301"},
      {"stray byte",
       "\xFF"
       "a",
       u"\uFFFDa"},
      {"sequence cut short",
       "\xE2\x82"
       "a",
       u"\uFFFDa"},
      {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
  };
  for (const Row &row : rows) {
    // Each row runs twice, once with the page given by number and once through CP_ACP with the
    // ANSI page set to UTF-8, to show that both ways obey the same rules.
    for (UINT page : {UINT(CP_UTF8), UINT(CP_ACP)}) {
      std::string label =
          std::string(row.name) + (page == CP_ACP ? " (CP_ACP)" : "");
      emulated::reset();
      ASSERT_TRUE(emulated::setCodePages(CP_UTF8, 437));
      expectWidened(page, 0, row.bytes, row.wide, label);
      int length = static_cast<int>(row.wide.size() + 1);
      std::vector<WCHAR> wide(length, 0xCCCC);
      SetLastError(kSentinel);
      // Without the flag malformed input is replaced, and expectWidened has just checked that;
      // with it the same input must fail. The buffer has the full length, so a lack of room can't
      // be the cause.
      int result =
          MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, row.bytes.c_str(), -1,
                              wide.data(), length);
      // A row counts as malformed when its expected text contains U+FFFD. That works because no
      // row has a real U+FFFD in its input; adding one would need a separate field.
      expectStrict(row.wide.find(u'\uFFFD') != std::u16string::npos, length,
                   result, label);
    }
  }
}

TEST_F(EmulatedPlatform, WideCharToMultiByteToUtf8) {
  // In contrast to the table for 437, a letter and its combining mark stay two characters here, as
  // UTF-8 is converted without WC_COMPOSITECHECK. Half of a surrogate pair becomes the three bytes
  // of U+FFFD.
  const Narrowing rows[] = {
      {"ASCII", u"C:\\dir", "C:\\dir"},
      {"Cyrillic", u"\u0416\u0434", "\xD0\x96\xD0\xB4"},
      {"CJK", u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"emoji: a surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"combining mark stays apart", u"e\u0301", "e\xCC\x81"},
      {"precomposed", u"\u00E9", "\xC3\xA9"},
      {"unpaired high surrogate", std::u16string(1, char16_t(0xD800)) + u"a",
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const Narrowing &row : rows) {
    for (UINT page : {UINT(CP_UTF8), UINT(CP_OEMCP)}) {
      std::string label =
          std::string(row.name) + (page == CP_OEMCP ? " (CP_OEMCP)" : "");
      emulated::reset();
      ASSERT_TRUE(emulated::setCodePages(1252, CP_UTF8));
      expectNarrowed(page, 0, row.wide, row.bytes, label);
      int length = static_cast<int>(row.bytes.size() + 1);
      std::vector<char> bytes(length, '\x7F');
      SetLastError(kSentinel);
      int result =
          WideCharToMultiByte(page, WC_ERR_INVALID_CHARS, row.wide.c_str(), -1,
                              bytes.data(), length, nullptr, nullptr);
      // The three bytes searched for are U+FFFD in UTF-8. As in the other direction, their
      // presence in the expected bytes marks the row as malformed, so no row may have that
      // character in its input.
      expectStrict(row.bytes.find("\xEF\xBF\xBD") != std::string::npos, length,
                   result, label);
    }
  }
}

// UTF-8 takes none of the flags the legacy pages are converted with, nor a
// default character: the calls the library made before it asked for the
// code page.
TEST_F(EmulatedPlatform, Utf8RefusesTheLegacyFlags) {
  // Both pages are set to UTF-8 so that the rows using CP_ACP and CP_OEMCP come under its rules
  // and not under those of 1252 and 437, which accept the composing flags.
  ASSERT_TRUE(emulated::setCodePages(CP_UTF8, CP_UTF8));
  WCHAR wide[4];
  char narrow[4];
  BOOL used = FALSE;
  // The row with the size query shows that the flags are checked even when nothing is to be
  // written, so a caller learns of the bad flag at its first call. Flags and default characters
  // are refused with different errors.
  const RefusedConversion rows[] = {
      {"MB_PRECOMPOSED, CP_ACP",
       [&] {
         return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "a", -1, wide, 4);
       },
       ERROR_INVALID_FLAGS},
      {"MB_PRECOMPOSED, CP_UTF8",
       [&] {
         return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, wide, 4);
       },
       ERROR_INVALID_FLAGS},
      {"WC_COMPOSITECHECK, CP_OEMCP",
       [&] {
         return WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, u"a", -1,
                                    narrow, 4, nullptr, nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"WC_COMPOSITECHECK, size query",
       [&] {
         return WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, u"a", -1,
                                    nullptr, 0, nullptr, nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"no best fit",
       [&] {
         return WideCharToMultiByte(CP_UTF8, 0x400, u"a", -1, narrow, 4,
                                    nullptr, nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"default character",
       [&] {
         return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 4, "?",
                                    nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"used-default flag",
       [&] {
         return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 4, nullptr,
                                    &used);
       },
       ERROR_INVALID_PARAMETER},
  };
  expectRefused(rows);
  // The legacy pages keep taking them by number.
  EXPECT_EQ(2, MultiByteToWideChar(1252, MB_PRECOMPOSED, "a", -1, wide, 4));
  // The result 2 is "a" and its terminator. Both checks use explicit page numbers while CP_ACP and
  // CP_OEMCP mean UTF-8, so the rule depends on the page converted with, not on the current
  // setting.
  EXPECT_EQ(2, WideCharToMultiByte(437, WC_COMPOSITECHECK, u"a", -1, narrow, 4,
                                   nullptr, nullptr));
}

// ------------------------------------------------------ fault injection

TEST_F(EmulatedPlatform, FailCallCountsDown) {
  struct Row {
    unsigned long nth;
    bool persistent;
    const char *outcome;  // of five calls
  };
  // Counts like failAllocation does: the nth call fails, and with persistent set each one after it
  // as well. The last row has nth at 0, which means no fault, even though persistent is set.
  const Row rows[] = {
      {1, false, "FSSSS"},
      {3, false, "SSFSS"},
      {2, true, "SFFFF"},
      {0, true, "SSSSS"},
  };
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    emulated::reset();
    emulated::failCall(Op::GetFileAttributesW, rows[i].nth, ERROR_INVALID_NAME,
                       rows[i].persistent);
    std::string outcome;
    for (int k = 0; k < 5; k++) {
      SetLastError(kSentinel);
      // The root exists right after a reset, so without a fault this call succeeds; each 'F' is
      // therefore the injected one, and it must carry the error given to failCall.
      DWORD attributes = GetFileAttributesW(u"C:\\");
      outcome += attributes != INVALID_FILE_ATTRIBUTES ? 'S' : 'F';
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError())
            << "row " << i;
      }
    }
    EXPECT_EQ(rows[i].outcome, outcome) << "row " << i;
    EXPECT_EQ(5u, emulated::callCount(Op::GetFileAttributesW)) << "row " << i;
    EXPECT_EQ(static_cast<unsigned long>(
                  std::count(outcome.begin(), outcome.end(), 'F')),
              emulated::failuresInjected(Op::GetFileAttributesW))
        << "row " << i;
  }
}

TEST_F(EmulatedVolume, FailOnPathMatchesTheObjectHoweverItIsNamed) {
  ASSERT_TRUE(emulated::addLink("C:\\toDir", "C:\\dir", true));
  // The fault belongs to the object and not to the spelling of its path: another case, a doubled
  // separator, a way through a link and a relative path with ".." must all meet it. The read of
  // C:\dir\sub afterwards shows that other objects are not affected.
  emulated::failOnPath(Op::CreateFileW, "C:\\dir\\file", ERROR_INVALID_HANDLE);
  const char *const failing[] = {"C:\\dir\\file", "c:\\DIR\\\\file",
                                 "C:\\toDir\\file", "dir\\sub\\..\\file"};
  for (const char *path : failing) {
    SetLastError(kSentinel);
    EXPECT_EQ(INVALID_HANDLE_VALUE, openObject(path)) << path;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError()) << path;
  }
  EXPECT_FALSE(readDescriptor("C:\\dir\\sub").empty());

  // The path may itself go through a link when the fault is set. The open of sub still succeeds,
  // as the earlier fault is for another object, and the query on its handle fails, which makes the
  // listing empty. The parent directory keeps its five names.
  emulated::failOnPath(Op::GetFileInformationByHandleEx, "C:\\toDir\\sub");
  EXPECT_TRUE(listing("C:\\dir\\sub").empty());
  EXPECT_EQ(5u, listing("C:\\dir").size());
}

// Runs call on a handle of path opened for everything, then closes it.
bool withHandle(const char *path, const std::function<bool(HANDLE)> &call) {
  // Gives false both when the open fails and when call fails. EveryOperationCountsAndFails relies
  // on this, and on the closing of the handle not changing the last error that call left.
  HANDLE h = CreateFileW(
      widen(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY, 0,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = call(h);
  CloseHandle(h);
  return ok;
}

// Runs call on a handle of a new file C:\\d\\f open to read and write it,
// then closes it.
bool withNewFile(const std::function<bool(HANDLE)> &call) {
  // CREATE_NEW fails if the file exists, so C:\d must be there and the file must not. The reset
  // before each use in the test below provides for that.
  HANDLE h = CreateFileW(u"C:\\d\\f", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = call(h);
  CloseHandle(h);
  return ok;
}

// A native result as the Win32 calls report theirs: the invalid-handle
// status the fault below injects becomes the thread's last error.
bool nativeResult(NTSTATUS status) {
  // Native calls return their status and do not set the last error, yet the test below checks the
  // last error for each operation. Only the status used there is translated; any other failure is
  // returned as false with the last error unchanged.
  if (status == STATUS_INVALID_HANDLE) SetLastError(ERROR_INVALID_HANDLE);
  return NT_SUCCESS(status);
}

// Every operation counts its calls and honours failCall.
TEST_F(EmulatedPlatform, EveryOperationCountsAndFails) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  // These values are shared by the lambdas below through references, so they have to live as long
  // as the table. The calls read them and do not change them, which lets each lambda run twice.
  std::vector<uint8_t> acl = sddl::acl("(A;;FA;;;SY)");
  std::vector<uint8_t> system = sddl::ace("(A;;FA;;;SY)");
  std::vector<uint8_t> sid = sddl::sid("SY");
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // One call of each operation in the order of Op, true on success; none
  // for the retired names.
  const std::function<bool()> calls[] = {
      [&] {
        // The position of each lambda in the table is the number of its operation in Op, so a new
        // one must go where its operation stands in the enumeration and not at the end by habit.
        PSID out = nullptr;
        bool ok =
            AllocateAndInitializeSid(&nt, 1, 18, 0, 0, 0, 0, 0, 0, 0, &out);
        if (ok) FreeSid(out);
        return ok;
      },
      [&] {
        PSID out = nullptr;
        AllocateAndInitializeSid(&nt, 1, 18, 0, 0, 0, 0, 0, 0, 0, &out);
        // FreeSid returns null on success and the pointer on failure, so a null result is the
        // success to report here. The injected fault must therefore make it return something other
        // than null.
        return FreeSid(out) == nullptr;
      },
      [&] { return GetLengthSid(sid.data()) == 12; },
      [&] { return IsValidSid(sid.data()) != FALSE; },
      [&] { return EqualSid(sid.data(), sid.data()) != FALSE; },
      [&] {
        std::vector<uint8_t> descriptor = readDescriptor("C:\\d");
        BOOL present, defaulted;
        PACL dacl;
        return GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl,
                                         &defaulted) != FALSE;
      },
      [&] {
        ACL_SIZE_INFORMATION information;
        return GetAclInformation(reinterpret_cast<PACL>(acl.data()),
                                 &information, sizeof(information),
                                 AclSizeInformation) != FALSE;
      },
      [&] {
        PVOID ace;
        return GetAce(reinterpret_cast<PACL>(acl.data()), 0, &ace) != FALSE;
      },
      [&] {
        std::vector<uint8_t> block(8);
        return InitializeAcl(reinterpret_cast<PACL>(block.data()), 8, 2) !=
               FALSE;
      },
      [&] {
        // 28 bytes hold the header and one 20-byte entry exactly. InitializeAcl must run first, as
        // AddAce needs a valid header to append to.
        std::vector<uint8_t> block(28);
        InitializeAcl(reinterpret_cast<PACL>(block.data()), 28, 2);
        return AddAce(reinterpret_cast<PACL>(block.data()), 2, MAXDWORD,
                      system.data(), 20) != FALSE;
      },
      [&] {
        SECURITY_DESCRIPTOR descriptor;
        return InitializeSecurityDescriptor(&descriptor, 1) != FALSE;
      },
      [&] {
        SECURITY_DESCRIPTOR descriptor = {};
        // The revision is set by hand instead of by InitializeSecurityDescriptor, so this entry
        // makes one emulated call only. A null DACL is enough, as the aim is just to see the call
        // succeed.
        descriptor.Revision = 1;
        return SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE) !=
               FALSE;
      },
      [&] {
        WCHAR wide[4];
        return MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 4) == 3;
      },
      [&] {
        char narrow[4];
        return WideCharToMultiByte(CP_OEMCP, 0, u"ab", -1, narrow, 4, nullptr,
                                   nullptr) == 3;
      },
      [&] { return GetACP() == 1252; },
      [&] { return GetOEMCP() == 437; },
      [&] { return GetFileAttributesW(u"C:\\d") != INVALID_FILE_ATTRIBUTES; },
      [&] {
        OSVERSIONINFOW information = {};
        information.dwOSVersionInfoSize = sizeof(information);
        return GetVersionExW(&information) != FALSE;
      },
      [&] {
        WCHAR full[16];
        // On success the result is the number of characters without the terminator, 4 for "C:\d",
        // unlike the conversions above, whose 3 for "ab" includes it.
        return GetFullPathNameW(u"C:\\d", 16, full, nullptr) == 4;
      },
      [&] {
        HANDLE h =
            CreateFileW(u"C:\\d", READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
      },
      [&] {
        alignas(8) BYTE buffer[512];
        return withHandle("C:\\d", [&](HANDLE h) {
          return GetFileInformationByHandleEx(h, FileIdBothDirectoryRestartInfo,
                                              buffer, sizeof(buffer)) != FALSE;
        });
      },
      [&] {
        BYTE buffer[256];
        DWORD needed = 0;
        return withHandle("C:\\d", [&](HANDLE h) {
          return GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, buffer,
                                         sizeof(buffer), &needed) != FALSE;
        });
      },
      [&] {
        // Writes back the descriptor just read, so the write gets valid input. The read uses other
        // operations, which work normally while the fault is set on this one.
        std::vector<uint8_t> descriptor = readDescriptor("C:\\d");
        return withHandle("C:\\d", [&](HANDLE h) {
          return SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                         descriptor.data()) != FALSE;
        });
      },
      [&] {
        return withHandle("C:\\d", [&](HANDLE h) {
          FILE_ID_DESCRIPTOR id = {};
          id.dwSize = sizeof(id);
          id.Type = FileIdType;
          // The identifier is asked for at the time of the call, because the directory is made
          // anew after each reset and an identifier kept from before might not match. The handle h
          // tells OpenFileById which volume to look on.
          id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d"));
          HANDLE opened = OpenFileById(h, &id, READ_CONTROL, 0, nullptr,
                                       FILE_FLAG_BACKUP_SEMANTICS);
          if (opened == INVALID_HANDLE_VALUE) return false;
          CloseHandle(opened);
          return true;
        });
      },
      [&] {
        WCHAR path[64];
        return withHandle("C:\\d", [&](HANDLE h) {
          return GetFinalPathNameByHandleW(
                     h, path, 64, FILE_NAME_NORMALIZED | VOLUME_NAME_NT) != 0;
        });
      },
      [&] {
        HANDLE h =
            CreateFileW(u"C:\\d", READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        return CloseHandle(h) != FALSE;  // reset() drops it when this fails
      },
      [&] {
        return withHandle("C:\\", [&](HANDLE root) {
          std::u16string name(u"d");
          // The lengths of a UNICODE_STRING are in bytes, so 2 stands for the single character
          // "d". The name is relative to the root handle passed in the attributes and so has no
          // leading separator.
          UNICODE_STRING text = {2, 2, &name[0]};
          OBJECT_ATTRIBUTES attributes = {
              sizeof(attributes), root, &text, 0, nullptr, nullptr};
          IO_STATUS_BLOCK status = {};
          HANDLE h = nullptr;
          return nativeResult(NtOpenFile(&h, READ_CONTROL, &attributes, &status,
                                         0, 0)) &&
                 CloseHandle(h) != FALSE;
        });
      },
      [&] {
        alignas(8) BYTE buffer[128];
        IO_STATUS_BLOCK status = {};
        return withHandle("C:\\d", [&](HANDLE h) {
          return nativeResult(NtQueryInformationFile(
              h, &status, buffer, sizeof(buffer), FileHardLinkInformation));
        });
      },
      [&] {
        // The property has not been set after the reset, and reading it is still a success, so
        // this call needs no preparation.
        WCHAR value[4];
        DWORD length = 4;
        return MsiGetPropertyW(emulated::installHandle(), u"P", value,
                               &length) == ERROR_SUCCESS;
      },
      [&] {
        // A record handle of 0 means that none was created. The handle is closed before the result
        // is returned, and here as elsewhere the last error of the failed call has to survive
        // that.
        MSIHANDLE record = MsiCreateRecord(1);
        MsiCloseHandle(record);
        return record != 0;
      },
      [&] {
        MSIHANDLE record = MsiCreateRecord(1);
        bool set = MsiRecordSetStringW(record, 1, u"x") == ERROR_SUCCESS;
        MsiCloseHandle(record);
        return set;
      },
      [&] {
        MSIHANDLE record = MsiCreateRecord(1);
        bool set = MsiRecordSetInteger(record, 1, 7) == ERROR_SUCCESS;
        MsiCloseHandle(record);
        return set;
      },
      [&] {
        MSIHANDLE record = MsiCreateRecord(1);
        bool sent = MsiProcessMessage(emulated::installHandle(),
                                      INSTALLMESSAGE_INFO, record) == IDOK;
        MsiCloseHandle(record);
        return sent;
      },
      [&] { return MsiCloseHandle(MsiCreateRecord(1)) == ERROR_SUCCESS; },
      [&] {
        alignas(8) BYTE buffer[128];
        ULONG needed = 0;
        return withHandle("C:\\d", [&](HANDLE h) {
          return nativeResult(NtQueryObject(h, ObjectNameInformation, buffer,
                                            sizeof(buffer), &needed));
        });
      },
      [&] {
        DWORD written = 0;
        return withNewFile([&](HANDLE h) {
          return WriteFile(h, "ab", 2, &written, nullptr) != FALSE;
        });
      },
      [&] {
        // The new file is empty, so a successful read delivers no bytes; the check is on the
        // return value and not on the amount read.
        char buffer[4];
        DWORD read = 0;
        return withNewFile([&](HANDLE h) {
          return ReadFile(h, buffer, 4, &read, nullptr) != FALSE;
        });
      },
      [&] {
        return withNewFile(
            [&](HANDLE h) { return FlushFileBuffers(h) != FALSE; });
      },
      [&] {
        BY_HANDLE_FILE_INFORMATION information;
        return withHandle("C:\\d", [&](HANDLE h) {
          return GetFileInformationByHandle(h, &information) != FALSE;
        });
      },
      [&] {
        std::vector<uint8_t> descriptor = readDescriptor("C:\\d");
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        return GetSecurityDescriptorControl(descriptor.data(), &control,
                                            &revision) != FALSE;
      },
      [&] {
        alignas(8) BYTE absolute[sizeof(SECURITY_DESCRIPTOR)];
        // The descriptor must be initialized before its control bits can be changed. The && also
        // stops at the first failure, so the last error is that of the call that failed.
        return InitializeSecurityDescriptor(absolute,
                                            SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorControl(absolute, SE_DACL_PROTECTED,
                                            SE_DACL_PROTECTED) != FALSE;
      },
      [&] {
        std::vector<uint8_t> descriptor = readDescriptor("C:\\d");
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        return GetSecurityDescriptorOwner(descriptor.data(), &owner,
                                          &defaulted) != FALSE;
      },
      nullptr,  // OpenProcessToken: the emulation has no accounts
      nullptr,  // GetTokenInformation: likewise
      [&] {
        // The file is added through the control interface, so DeleteFileW is the one emulated
        // operation made here and the fault can't strike anywhere else.
        return emulated::addFile("C:\\d\\f") &&
               DeleteFileW(u"C:\\d\\f") != FALSE;
      },
      [&] {
        return MsiSetPropertyW(emulated::installHandle(), u"P", u"v") ==
               ERROR_SUCCESS;
      },
      [&] {
        alignas(8) BYTE absolute[sizeof(SECURITY_DESCRIPTOR)];
        // The SID S-1-5-18 written out: revision 1, one sub-authority, the six authority bytes
        // ending in 5, and 18 in little-endian order, 12 bytes in all.
        alignas(8) BYTE sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
        return InitializeSecurityDescriptor(absolute,
                                            SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorOwner(absolute, sid, FALSE) != FALSE;
      },
  };
  // Adding an operation to Op without a call here stops the build. The check is on the count alone
  // and can't see whether the entries are in the right order.
  static_assert(
      sizeof(calls) / sizeof(calls[0]) == static_cast<size_t>(Op::Count),
      "one call per operation");
  // Each operation runs twice from a fresh state: first without a fault, to show that its call
  // works and is counted, then with one that strikes from the first call on. Without the first
  // pass, a lambda that fails for some other reason could pass for an injected failure.
  for (size_t i = 0; i < static_cast<size_t>(Op::Count); i++) {
    Op op = static_cast<Op>(i);
    // The null entries of retired names become empty std::function objects, which must not be
    // called; they keep the entries after them at the right index.
    if (!calls[i]) continue;  // no such operation any more
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\d"));
    EXPECT_TRUE(calls[i]()) << emulated::opName(op);
    // At least one and not exactly one, because some lambdas use their operation more than once:
    // the helpers they call open, read and close objects too.
    EXPECT_LE(1u, emulated::callCount(op)) << emulated::opName(op);
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\d"));
    emulated::failCall(op, 1, ERROR_INVALID_HANDLE, true);
    EXPECT_FALSE(calls[i]()) << emulated::opName(op);
    // Checked after the lambda has cleaned up, so this also covers that successful closing calls
    // after a failure leave the last error in place.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError())
        << emulated::opName(op);
  }
}

// DeleteFileW removes a file's name, a link itself (never its target),
// and refuses a directory, a missing name and a file another handle holds
// without sharing delete.
TEST_F(EmulatedPlatform, DeleteFileRemovesANameOnly) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\target"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\link", "C:\\d\\target", false));
  EXPECT_TRUE(DeleteFileW(u"C:\\d\\f"));
  EXPECT_FALSE(emulated::exists("C:\\d\\f"));
  // Deleting the link must not go through it: the target is checked right after, and it is used
  // again further down as the file that is held open.
  EXPECT_TRUE(DeleteFileW(u"C:\\d\\link"));
  EXPECT_FALSE(emulated::exists("C:\\d\\link"));
  EXPECT_TRUE(emulated::exists("C:\\d\\target"));
  struct Row {
    const char16_t *path;
    DWORD error;
  };
  // The second row names the file deleted above, so the error for a missing name also confirms
  // that the earlier deletion took effect.
  const Row rows[] = {
      {u"C:\\d", ERROR_ACCESS_DENIED},
      {u"C:\\d\\f", ERROR_FILE_NOT_FOUND},
  };
  for (const Row &row : rows) {
    SetLastError(0);
    EXPECT_FALSE(DeleteFileW(row.path));
    EXPECT_EQ(GetLastError(), row.error);
  }
  // The share mode is 0, so the handle does not allow deletion by others while it is open. Once it
  // is closed the same call succeeds, which shows that the refusal left the file in place.
  HANDLE held = CreateFileW(u"C:\\d\\target", GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileW(u"C:\\d\\target"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(held);
  EXPECT_TRUE(DeleteFileW(u"C:\\d\\target"));
}

// ------------------------------------------------ runtime string helpers

TEST_F(EmulatedPlatform, WcslenAndInterlocked) {
  EXPECT_EQ(0u, wcslen(u""));
  EXPECT_EQ(8u, wcslen(u"C:\\dir\\*"));
  EXPECT_EQ(2u, wcslen(u"\U0001F600")) << "UTF-16 units";

  LONG volatile value = 1;
  // Both calls return the value from before the call. The exchange gives 1 and stores 5; the
  // compare with 4 gives 5 and stores nothing, as 4 is not the current value; the compare with 5
  // gives 5 and stores 7.
  EXPECT_EQ(1, InterlockedExchange(&value, 5));
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 4));
  EXPECT_EQ(5, value);
  EXPECT_EQ(5, InterlockedCompareExchange(&value, 7, 5));
  EXPECT_EQ(7, value);
}

TEST_F(EmulatedPlatform, WidenAndNarrowRoundTrip) {
  const std::u16string rows[] = {
      u"C:\\plain", u"\u00E9t\u00E9", u"\U0001F600",
      std::u16string(u"x") + char16_t(0xD800) + u"y",  // unpaired surrogate
  };
  for (const std::u16string &row : rows) {
    // narrow must give an unpaired surrogate a byte form that widen turns back into the same unit,
    // unlike WideCharToMultiByte, which replaces it. A name with such a unit therefore keeps its
    // identity when tests pass it around as bytes.
    EXPECT_EQ(row, widen(emulated::narrow(row))) << emulated::narrow(row);
  }
  // The round trip holds from wide text to bytes and back, not from any bytes: a stray byte
  // becomes U+FFFD, and its original value is lost.
  EXPECT_EQ(u"\uFFFDa", widen("\xFF"
                              "a"));
}

}  // namespace
