// The emulated platform's handles: opening by path, by exact name relative to
// an open directory and by identity; what a handle reports of its object;
// listing through a handle; and the races and faults tests stage on them.

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "handle_queries.h"
#include "sddl.h"

namespace {

using emulated::Op;
using emulated::widen;

// Put into the last error or an output length before a call, so that a value the call failed to
// set shows up in the comparison. It works the other way too: AccessGrantedAtOpenIsChecked expects
// the sentinel to be still there after a successful write of the DACL.
const DWORD kSentinel = 0xDEADBEEF;
// The default rights of the helpers' opens. READ_CONTROL lets kernelDescriptor read, WRITE_DAC
// lets SetKernelObjectSecurity write and FILE_LIST_DIRECTORY lets listAll list;
// AccessGrantedAtOpenIsChecked shows that an operation is refused when its right is left out.
const DWORD kAll = READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY |
                   FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// The helpers share everything, as the library does, so that the volume may
// change under their handles.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The emulated volume, its handles and the armed faults are state of the whole process, not of a
// test object. Each test therefore starts from reset() and leaves by it, and builds the tree it
// needs itself.
class EmulatedHandles : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override {
    // Counted before reset(), which drops open handles itself: in the other order a handle that a
    // test forgot to close would go unnoticed. A test that ends with its own reset(), as
    // IdentityQueriesOfTheHandle does, has nothing left to count here.
    EXPECT_EQ(0u, emulated::openHandles()) << "handles left open";
    emulated::reset();
  }
};

// Opens what exists at path and returns INVALID_HANDLE_VALUE on failure, with the last error left
// for the caller to check. The default flag is what lets a directory be opened; with flags of 0
// the same call gives ERROR_ACCESS_DENIED. The caller closes the handle, or TearDown reports it.
HANDLE openPath(const std::string &path, DWORD access = kAll,
                DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
  return CreateFileW(widen(path).c_str(), access, kShareAll, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// NtOpenFile of name below root; the handle in *out on success.
NTSTATUS openRelative(HANDLE root, const std::u16string &name, HANDLE *out,
                      ULONG options = 0, DWORD access = kAll) {
  // UNICODE_STRING wants a pointer to writable characters, hence the copy. Its lengths count
  // bytes, so a name of one character has length 2. For an empty name the pointer still leads to
  // the terminator and the length is 0, which opens root itself.
  std::u16string text(name);
  UNICODE_STRING unicode = {static_cast<USHORT>(text.size() * 2),
                            static_cast<USHORT>(text.size() * 2), &text[0]};
  OBJECT_ATTRIBUTES attributes = {
      sizeof(attributes), root, &unicode, 0, nullptr, nullptr};
  IO_STATUS_BLOCK status = {};
  // Backup intent is added to whatever options the caller gives, so files and directories both
  // open unless FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE narrows the choice. On failure the
  // tests expect *out to stay as it was, so they set it to nullptr first where they check it.
  return NtOpenFile(out, access, &attributes, &status, kShareAll,
                    options | FILE_OPEN_FOR_BACKUP_INTENT);
}

// The identity of the handle's object, as the walk reads it; 0 when the
// query fails.
uint64_t indexOf(HANDLE h) {
  // 0 is free to stand for failure because the volume numbers its objects from 1. Tests that
  // expect a link's own identity also compare with 0, so that a failed query does not pass for a
  // different object.
  uint64_t index = 0;
  return NT_SUCCESS(queryIndex(h, &index)) ? index : 0;
}

// On failure the last error is still the one the query set, since nothing is called in between;
// callers read it straight after. The query needs no access right on the handle, so this works for
// handles opened with an access of 0.
DWORD attributesOf(HANDLE h) {
  FILE_BASIC_INFO basic = {};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)))
    return INVALID_FILE_ATTRIBUTES;
  return basic.FileAttributes;
}

// Returns 0 when the query fails, a count that no open object in these tests reports: even the
// root and a device answer 1. The last error stays readable, as the check after reset() in
// IdentityQueriesOfTheHandle needs.
DWORD linksOf(HANDLE h) {
  FILE_STANDARD_INFO standard = {};
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard,
                                    sizeof(standard)))
    return 0;
  return standard.NumberOfLinks;
}

std::string finalPath(HANDLE h) {
  WCHAR path[512];
  // On success the return value is the length without the terminator; when the buffer is too small
  // it is the size needed with the terminator. So 0 means failure and 512 or more means that path
  // was not filled, and both come back as an empty string.
  DWORD n = GetFinalPathNameByHandleW(h, path, 512,
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
  return n == 0 || n >= 512 ? "" : emulated::narrow(std::u16string(path, n));
}

// One entry of a listing through a handle.
struct Item {
  std::string name;
  DWORD attributes;
  // The object's identity as the listing gives it, comparable with fileId() and indexOf(). The
  // entries "." and ".." carry 0. In Wine's view a link's entry carries the identity of its
  // target.
  uint64_t id;
  bool operator==(const Item &o) const {
    return name == o.name && attributes == o.attributes && id == o.id;
  }
};

// Reads the records of one successful batch, checking their layout.
std::vector<Item> records(const BYTE *buffer, DWORD length) {
  std::vector<Item> items;
  // A record is this fixed part followed by a name of its own length. Only the fixed part is
  // copied into the structure: copying sizeof(record) could read past the end of a short last
  // record.
  const size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  for (size_t offset = 0;;) {
    EXPECT_EQ(0u, offset % 8) << "record at " << offset;
    FILE_ID_BOTH_DIR_INFO record;
    std::memcpy(&record, buffer + offset, header);
    // The name has to end inside the buffer. The limit is the size of the buffer that was passed
    // to the call, not the number of bytes the call filled, because the call does not report the
    // latter.
    EXPECT_LE(offset + header + record.FileNameLength, length);
    // FileNameLength counts bytes, so "bb" is recorded as 4 and gives a string of 2 characters.
    // The name has no terminator to rely on; its length alone tells where it ends.
    std::u16string name(record.FileNameLength / 2, u'\0');
    std::memcpy(&name[0], buffer + offset + header, record.FileNameLength);
    items.push_back({emulated::narrow(name), record.FileAttributes,
                     uint64_t(record.FileId.QuadPart)});
    // The offset is relative to the current record, and 0 marks the last one of the batch. Testing
    // for 0 before adding is what ends the loop; otherwise it would read the last record again and
    // again.
    if (record.NextEntryOffset == 0) break;
    offset += record.NextEntryOffset;
  }
  return items;
}

// Lists a directory handle to its end in batches of a buffer of this size.
// *batches counts the successful calls; *error is the error that ended it.
std::vector<Item> listAll(HANDLE h, DWORD size, int *batches = nullptr,
                          DWORD *error = nullptr) {
  // Words of 8 bytes give the buffer the alignment the records need. The count rounds up, so the
  // storage is at least as large as size: 4096 bytes ask for 513 words, or 4104 bytes. The call is
  // still told the exact size.
  std::vector<uint64_t> storage(size / 8 + 1);
  BYTE *buffer = reinterpret_cast<BYTE *>(storage.data());
  std::vector<Item> all;
  int count = 0;
  // The restart class rewinds the handle, so a second listAll on the same handle sees the whole
  // directory again. Only the first call may use it: kept for the later calls, it would return the
  // first batch forever.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(h, kind, buffer, size)) {
    std::vector<Item> batch = records(buffer, size);
    all.insert(all.end(), batch.begin(), batch.end());
    kind = FileIdBothDirectoryInfo;
    count++;
  }
  if (batches != nullptr) *batches = count;
  // The loop ends only through a failed call, so the last error belongs to that call. A listing
  // read to its end leaves ERROR_NO_MORE_FILES; a fault on the way leaves its own error, with the
  // entries gathered before it still returned.
  if (error != nullptr) *error = GetLastError();
  return all;
}

// Reads the DACL in two calls: one without a buffer, which must fail with
// ERROR_INSUFFICIENT_BUFFER and give the length, then one with a buffer of that length. An empty
// result means failure, and *error then holds the last error of the call that went wrong. On
// success *error is left alone.
std::vector<uint8_t> kernelDescriptor(HANDLE h, DWORD *error = nullptr) {
  DWORD needed = kSentinel;
  SetLastError(kSentinel);
  std::vector<uint8_t> bytes;
  if (GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0,
                              &needed) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    if (error != nullptr) *error = GetLastError();
    return bytes;
  }
  bytes.resize(needed);
  DWORD again = 0;
  if (!GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, bytes.data(),
                               needed, &again)) {
    if (error != nullptr) *error = GetLastError();
    // The vector already has its full length here, so it is emptied to keep the rule that an empty
    // result means failure.
    bytes.clear();
    return bytes;
  }
  EXPECT_EQ(needed, again) << "needed length on success";
  return bytes;
}

// The descriptor of the object path opens now, read through a new handle.
std::vector<uint8_t> fileDescriptor(const std::string &path) {
  // Resolves the path anew, so after a rename or exchange it reads the object that has the name
  // now, while kernelDescriptor on an older handle reads the object that was opened. Comparing the
  // two shows which object a write reached. A path that does not open gives an empty result.
  HANDLE h = openPath(path, READ_CONTROL);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::vector<uint8_t> bytes = kernelDescriptor(h);
  CloseHandle(h);
  return bytes;
}

// A descriptor granting one SID everything, as the library passes it.
std::vector<uint8_t> descriptorGranting(BYTE rid) {
  // Gives the descriptor in the same self-relative form that kernelDescriptor returns, so the
  // tests compare bytes. The volume's default DACL already grants S-1-5-18 the mask 0x1F01FF;
  // tests that must see a change in the DACL therefore pass 32, and those that only need a valid
  // descriptor pass 18.
  emulated::Security security;
  security.daclPresent = true;
  security.dacl =
      sddl::acl("(A;;0x1F01FF;;;S-1-5-" + std::to_string(unsigned(rid)) + ")");
  return emulated::selfRelativeDescriptor(security, DACL_SECURITY_INFORMATION);
}

// ------------------------------------------------------- opening by name

TEST_F(EmulatedHandles, RelativeOpenMatchesTheNameExactly) {
  // Names the normal path syntax cannot create come in literally.
  const char *const names[] = {"f", "f.", "e ", "...", "NUL", "aux.txt"};
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  for (const char *name : names) {
    ASSERT_TRUE(emulated::addFile(std::string("\\\\?\\C:\\d\\") + name))
        << name;
  }
  auto id = [](const char *name) {
    return emulated::fileId(std::string("\\\\?\\C:\\d\\") + name);
  };
  // Makes sure the setup holds two objects. If "f" and "f." shared one identity, the rows below
  // could not tell an exact match from a trimmed one.
  ASSERT_NE(id("f"), id("f."));
  HANDLE d = openPath("C:\\d");
  ASSERT_NE(INVALID_HANDLE_VALUE, d);
  struct Row {
    const char16_t *name;
    NTSTATUS status;
    uint64_t id;  // of the object opened
  };
  // A relative name is a single component taken literally except for its case: "F" finds "f", but
  // "e" does not find "e " and "f.." finds nothing. Device names have no special meaning here, so
  // "COM1" is simply absent. Dot names, separators and wildcards are refused as invalid before any
  // question of existence, and an empty name opens the root directory again.
  const Row rows[] = {
      {u"f", STATUS_SUCCESS, id("f")},
      {u"F", STATUS_SUCCESS, id("f")},
      {u"f.", STATUS_SUCCESS, id("f.")},
      {u"e ", STATUS_SUCCESS, id("e ")},
      {u"...", STATUS_SUCCESS, id("...")},
      {u"NUL", STATUS_SUCCESS, id("NUL")},
      {u"nul", STATUS_SUCCESS, id("NUL")},
      {u"aux.txt", STATUS_SUCCESS, id("aux.txt")},
      {u"", STATUS_SUCCESS, emulated::fileId("C:\\d")},
      {u"e", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"f..", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"aux", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"COM1", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u".", STATUS_OBJECT_NAME_INVALID, 0},
      {u"..", STATUS_OBJECT_NAME_INVALID, 0},
      {u"d\\f", STATUS_OBJECT_NAME_INVALID, 0},
      {u"x/y", STATUS_OBJECT_NAME_INVALID, 0},
      {u"f*", STATUS_OBJECT_NAME_INVALID, 0},
  };
  for (const Row &row : rows) {
    std::string label = emulated::narrow(row.name);
    // Fresh for each row, so that the check on failure can tell that the call wrote no handle.
    HANDLE h = nullptr;
    EXPECT_EQ(row.status, openRelative(d, row.name, &h)) << label;
    if (row.status != STATUS_SUCCESS) {
      EXPECT_EQ(nullptr, h) << label;
      continue;
    }
    EXPECT_EQ(row.id, indexOf(h)) << label;
    EXPECT_TRUE(CloseHandle(h)) << label;
  }
  // The same names by path: the normal syntax trims, the literal one not.
  HANDLE trimmed = openPath("C:\\d\\f.");
  HANDLE literal = openPath("\\\\?\\C:\\d\\f.");
  EXPECT_EQ(id("f"), indexOf(trimmed));
  EXPECT_EQ(id("f."), indexOf(literal));
  CloseHandle(trimmed);
  CloseHandle(literal);
  CloseHandle(d);
}

TEST_F(EmulatedHandles, DirectoryAndFileOptionsAreChecked) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addDirectory("C:\\d\\sub"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\file"));
  HANDLE d = openPath("C:\\d");
  HANDLE h = nullptr;
  // Both refusals depend on what the name leads to, not on whether it exists: "file" and "sub" are
  // there, but each is of the kind the option excludes. The third open shows that the option lets
  // the right kind through.
  EXPECT_EQ(STATUS_NOT_A_DIRECTORY,
            openRelative(d, u"file", &h, FILE_DIRECTORY_FILE));
  EXPECT_EQ(STATUS_FILE_IS_A_DIRECTORY,
            openRelative(d, u"sub", &h, FILE_NON_DIRECTORY_FILE));
  ASSERT_EQ(STATUS_SUCCESS, openRelative(d, u"sub", &h, FILE_DIRECTORY_FILE));
  CloseHandle(h);
  // A file is no root directory; a directory opens only for backup.
  HANDLE file = openPath("C:\\d\\file");
  EXPECT_EQ(STATUS_INVALID_PARAMETER, openRelative(file, u"x", &h));
  // The expected status relies on 0x7777 not being the value of an open handle. A value that is no
  // handle gives STATUS_INVALID_HANDLE, whereas an open handle to a file as root gives
  // STATUS_INVALID_PARAMETER.
  EXPECT_EQ(STATUS_INVALID_HANDLE,
            openRelative(reinterpret_cast<HANDLE>(0x7777), u"sub", &h));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE, openPath("C:\\d\\sub", kAll, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE, openPath("C:\\d\\missing"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  // No root: a full native name, as it stands; no other form.
  h = nullptr;
  ASSERT_EQ(STATUS_SUCCESS,
            openRelative(nullptr, u"\\??\\C:\\d\\file", &h));
  EXPECT_EQ(emulated::fileId("C:\\d\\file"), indexOf(h));
  CloseHandle(h);
  EXPECT_EQ(STATUS_NOT_A_DIRECTORY,
            openRelative(nullptr, u"\\??\\C:\\d\\file", &h,
                         FILE_DIRECTORY_FILE));
  // The native form does not trim, so "file." is a name of its own and is not found, although
  // "C:\d\file" exists.
  EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
            openRelative(nullptr, u"\\??\\C:\\d\\file.", &h));
  // h still has the value of the handle closed above, since the two failed opens did not touch it.
  // It must be null again for the check that the failed open below stores nothing.
  h = nullptr;
  EXPECT_EQ(STATUS_OBJECT_PATH_SYNTAX_BAD,
            openRelative(nullptr, u"C:\\d\\file", &h));
  EXPECT_EQ(nullptr, h);
  CloseHandle(file);
  CloseHandle(d);
}

// ------------------------------------------------------------------ links

TEST_F(EmulatedHandles, LinkOpenedAsItselfOrFollowed) {
  ASSERT_TRUE(emulated::addDirectory("C:\\t"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\x"));
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\dirlink", "C:\\t", true));
  ASSERT_TRUE(emulated::addLink("C:\\d\\filelink", "C:\\t\\x", false));
  const uint64_t t = emulated::fileId("C:\\t");
  const uint64_t x = emulated::fileId("C:\\t\\x");
  HANDLE d = openPath("C:\\d");
  struct Row {
    const char *label;
    const char16_t *name;
    bool wine;         // Wine's view of links
    bool itself;       // FILE_OPEN_REPARSE_POINT
    uint64_t target;   // id expected, 0: the link's own (not the target's)
    DWORD attributes;  // of the object opened
  };
  // The attributes of a link itself are 0x410 for a directory link (0x400 reparse point and 0x10
  // directory) and 0x420 for a file link (0x400 and 0x20 archive), as addLink sets them. In Wine's
  // view the request for the link itself has no effect: the last two rows expect the same target
  // and attributes as the rows that follow the link.
  const Row rows[] = {
      {"dir followed", u"dirlink", false, false, t, FILE_ATTRIBUTE_DIRECTORY},
      {"dir itself", u"dirlink", false, true, 0, 0x410},
      {"file followed", u"filelink", false, false, x, FILE_ATTRIBUTE_ARCHIVE},
      {"file itself", u"filelink", false, true, 0, 0x420},
      {"wine dir itself", u"dirlink", true, true, t, FILE_ATTRIBUTE_DIRECTORY},
      {"wine file itself", u"filelink", true, true, x, FILE_ATTRIBUTE_ARCHIVE},
  };
  for (const Row &row : rows) {
    emulated::setWineLinkView(row.wine);
    HANDLE h = nullptr;
    ASSERT_EQ(
        STATUS_SUCCESS,
        openRelative(d, row.name, &h, row.itself ? FILE_OPEN_REPARSE_POINT : 0))
        << row.label;
    std::string byPath = "C:\\d\\" + emulated::narrow(row.name);
    // The same link opened by its full path, with the flag that matches the native option. Both
    // handles go through the same checks, so the two ways to open must agree on when a link is
    // followed.
    HANDLE p = openPath(byPath, kAll,
                        FILE_FLAG_BACKUP_SEMANTICS |
                            (row.itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
    for (HANDLE each : {h, p}) {
      if (row.target != 0) {
        EXPECT_EQ(row.target, indexOf(each)) << row.label;
      } else {
        // fileId() follows links, so it cannot supply the identity of a link itself. What can be
        // checked is that the handle's object is neither target and that the query did not fail.
        EXPECT_NE(t, indexOf(each)) << row.label;
        EXPECT_NE(x, indexOf(each)) << row.label;
        EXPECT_NE(0u, indexOf(each)) << row.label;
      }
      EXPECT_EQ(row.attributes, attributesOf(each)) << row.label;
      CloseHandle(each);
    }
  }
  CloseHandle(d);
}

TEST_F(EmulatedHandles, ListingShowsLinksInEitherView) {
  ASSERT_TRUE(emulated::addDirectory("C:\\t"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\x", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\dirlink", "C:\\t", true));
  ASSERT_TRUE(emulated::addLink("C:\\d\\filelink", "C:\\t\\x", false));
  ASSERT_TRUE(emulated::addLink("C:\\d\\dangling", "C:\\missing", false));
  HANDLE d = openPath("C:\\d");
  // The link's own identity can be had only through a handle on the link itself. It is read before
  // Wine's view is switched on, because then this open would reach the target.
  HANDLE own =
      openPath("C:\\d\\dirlink", kAll,
               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  const uint64_t dirlink = indexOf(own);
  CloseHandle(own);
  std::vector<Item> platform = listAll(d, 4096);
  // The entries ".", "..", then the three links in the order they were made, so the links start at
  // index 2. The dangling link is listed like the others, since the platform's view does not look
  // at targets.
  ASSERT_EQ(5u, platform.size());
  EXPECT_EQ((Item{"dirlink", 0x410, dirlink}), platform[2]);
  EXPECT_EQ(0x420u, platform[3].attributes);
  EXPECT_EQ("dangling", platform[4].name);
  emulated::setWineLinkView(true);
  std::vector<Item> wine = listAll(d, 4096);
  ASSERT_EQ(4u, wine.size()) << "Wine lists no dangling link";
  // In Wine's view both links carry the identity of their targets, but they differ in attributes.
  // The directory link keeps 0x410, while the file link shows what its target has, including the
  // read-only attribute of "x", and nothing marks it as a link.
  EXPECT_EQ((Item{"dirlink", 0x410, emulated::fileId("C:\\t")}), wine[2]);
  EXPECT_EQ((Item{"filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY,
                  emulated::fileId("C:\\t\\x")}),
            wine[3]);
  CloseHandle(d);
  emulated::reset();
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\l", "C:\\missing", false));
  d = openPath("C:\\d");
  EXPECT_EQ(3u, listAll(d, 4096).size()) << "reset() clears Wine's view";
  CloseHandle(d);
}

// -------------------------------------------------------------- identity

TEST_F(EmulatedHandles, HardLinksShareIdentitySecurityAndCount) {
  ASSERT_TRUE(emulated::addDirectory("C:\\a"));
  ASSERT_TRUE(emulated::addDirectory("C:\\b"));
  ASSERT_TRUE(emulated::addFile("C:\\a\\one"));
  ASSERT_TRUE(emulated::addHardLink("C:\\b\\Two", "C:\\a\\one"));
  // Hard links are for files only: addHardLink refuses an existing object that is a directory. The
  // next line fails for another reason, as names are compared without case and "two" collides with
  // "Two".
  EXPECT_FALSE(emulated::addHardLink("C:\\b\\dir", "C:\\a"));
  EXPECT_FALSE(emulated::addHardLink("C:\\b\\two", "C:\\a\\one")) << "taken";
  EXPECT_EQ(emulated::fileId("C:\\a\\one"), emulated::fileId("C:\\b\\two"));
  HANDLE one = openPath("C:\\a\\one");
  HANDLE two = openPath("C:\\b\\two");
  EXPECT_EQ(2u, linksOf(two));
  EXPECT_EQ(indexOf(one), indexOf(two));
  // One security: written through one name, read through the other.
  std::vector<uint8_t> granting = descriptorGranting(32);
  // Security belongs to the object and not to the name, so a write through the handle opened as
  // "one" must show through the handle opened as "Two" and also through a new open of that path.
  ASSERT_TRUE(
      SetKernelObjectSecurity(one, DACL_SECURITY_INFORMATION, granting.data()));
  EXPECT_EQ(granting, kernelDescriptor(two));
  EXPECT_EQ(granting, fileDescriptor("C:\\b\\two"));
  // The names, each with the directory that holds it.
  alignas(8) BYTE buffer[256];
  IO_STATUS_BLOCK status = {};
  ASSERT_EQ(STATUS_SUCCESS,
            NtQueryInformationFile(two, &status, buffer, sizeof(buffer),
                                   FileHardLinkInformation));
  FILE_LINKS_INFORMATION links;
  std::memcpy(&links, buffer, sizeof(links));
  ASSERT_EQ(2u, links.EntriesReturned);
  // When all names fit, the bytes written equal the bytes needed. The call with the small buffer
  // below must report the same need.
  EXPECT_EQ(links.BytesNeeded, status.Information);
  const size_t header = offsetof(FILE_LINK_ENTRY_INFORMATION, FileName);
  struct Name {
    uint64_t parent;
    std::string name;
  };
  std::vector<Name> names;
  for (size_t offset = offsetof(FILE_LINKS_INFORMATION, Entry);;) {
    EXPECT_EQ(0u, offset % 8);
    FILE_LINK_ENTRY_INFORMATION entry;
    std::memcpy(&entry, buffer + offset, header);
    // FileNameLength counts characters in this structure, unlike the listing records, where it
    // counts bytes. Hence no division here, and a factor of 2 in the copy.
    std::u16string name(entry.FileNameLength, u'\0');
    std::memcpy(&name[0], buffer + offset + header, name.size() * 2);
    names.push_back({uint64_t(entry.ParentFileId), emulated::narrow(name)});
    if (entry.NextEntryOffset == 0) break;
    offset += entry.NextEntryOffset;
  }
  ASSERT_EQ(2u, names.size());
  // The names come in the order in which the object received them, each with the identity of its
  // own directory: "one" in C:\a first, then "Two" in C:\b.
  EXPECT_EQ(emulated::fileId("C:\\a"), names[0].parent);
  EXPECT_EQ("one", names[0].name);
  EXPECT_EQ(emulated::fileId("C:\\b"), names[1].parent);
  EXPECT_EQ("Two", names[1].name);
  // Too small: the header tells the room needed; below it, nothing.
  FILE_LINKS_INFORMATION small = {kSentinel, kSentinel, {}};
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW,
            NtQueryInformationFile(two, &status, &small, sizeof(small),
                                   FileHardLinkInformation));
  EXPECT_EQ(links.BytesNeeded, small.BytesNeeded);
  EXPECT_EQ(
      STATUS_BUFFER_TOO_SMALL,
      NtQueryInformationFile(two, &status, buffer, 7, FileHardLinkInformation));
  // Removing one name keeps the object, reached by the other.
  ASSERT_TRUE(emulated::removeEntry("C:\\a\\one"));
  EXPECT_EQ(1u, linksOf(one));
  // This handle was opened as C:\a\one. With that name removed it reports the name the object
  // still has, in the case in which it was stored.
  EXPECT_EQ("\\Device\\HarddiskVolume1\\b\\Two", finalPath(one));
  EXPECT_EQ(granting, kernelDescriptor(one));
  CloseHandle(one);
  CloseHandle(two);
}

// What the walk asks of each object it opens: the attributes
// (FileBasicInfo), the kind and count of names (FileStandardInfo) and the
// identity (FileInternalInformation), through a handle without rights.
TEST_F(EmulatedHandles, IdentityQueriesOfTheHandle) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(emulated::addFile("C:\\d\\two"));
  ASSERT_TRUE(emulated::addHardLink("C:\\d\\second", "C:\\d\\two"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\dirlink", "C:\\d", true));
  ASSERT_TRUE(emulated::addLink("C:\\d\\filelink", "C:\\d\\f", false));
  const DWORD itself =
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  struct Row {
    const char *path;
    DWORD flags;
    DWORD attributes;
    DWORD links;
    bool directory;  // FileStandardInfo's Directory
    bool sameAs;     // its identity is that of the path in fileId
  };
  // The root's 0x16 is directory 0x10, system 0x4 and hidden 0x2. A directory link has the
  // directory attribute, yet its Directory field is false. The rows marked as not the same are
  // those where fileId() leads elsewhere: it follows the two links to their targets, and it finds
  // no "NUL" in C:\d because that open goes to the device.
  const Row rows[] = {
      {"C:\\", FILE_FLAG_BACKUP_SEMANTICS, 0x16, 1, true, true},
      {"C:\\d", FILE_FLAG_BACKUP_SEMANTICS,
       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, 1, true, true},
      {"C:\\d\\f", 0, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 1,
       false, true},
      {"C:\\d\\second", 0, FILE_ATTRIBUTE_ARCHIVE, 2, false, true},
      {"C:\\d\\dirlink", itself, 0x410, 1, false, false},
      {"C:\\d\\filelink", itself, 0x420, 1, false, false},
      {"C:\\d\\NUL", 0, FILE_ATTRIBUTE_ARCHIVE, 1, false, false},
  };
  for (const Row &row : rows) {
    // An access of 0 asks for no right at all, and every query in this loop must still answer.
    HANDLE h = openPath(row.path, 0, row.flags);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << row.path;
    FILE_BASIC_INFO basic = {};
    ASSERT_TRUE(
        GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)))
        << row.path;
    EXPECT_EQ(row.attributes, basic.FileAttributes) << row.path;
    FILE_STANDARD_INFO standard = {};
    ASSERT_TRUE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard,
                                             sizeof(standard)))
        << row.path;
    EXPECT_EQ(row.links, standard.NumberOfLinks) << row.path;
    EXPECT_EQ(row.directory, standard.Directory != 0) << row.path;
    uint64_t id = indexOf(h);
    EXPECT_NE(0u, id) << row.path;
    if (row.sameAs) {
      EXPECT_EQ(emulated::fileId(row.path), id) << row.path;
    } else {
      EXPECT_NE(emulated::fileId(row.path), id)
          << row.path << ": not the object the path leads to";
    }
    // Buffers one byte short.
    SetLastError(kSentinel);
    // A buffer one byte short is refused whole and not filled in part. The two Win32 queries
    // report ERROR_BAD_LENGTH, and the native one below reports STATUS_INFO_LENGTH_MISMATCH for
    // the same case.
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileBasicInfo, &basic,
                                              sizeof(basic) - 1))
        << row.path;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError()) << row.path;
    SetLastError(kSentinel);
    EXPECT_FALSE(GetFileInformationByHandleEx(h, FileStandardInfo, &standard,
                                              sizeof(standard) - 1))
        << row.path;
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_LENGTH), GetLastError()) << row.path;
    FILE_INTERNAL_INFORMATION internal = {};
    IO_STATUS_BLOCK status = {};
    EXPECT_EQ(
        STATUS_INFO_LENGTH_MISMATCH,
        NtQueryInformationFile(h, &status, &internal, sizeof(internal) - 1,
                               FileInternalInformation))
        << row.path;
    CloseHandle(h);
  }
  // Armed on the object, whatever handle asks; gone with the object.
  HANDLE f = openPath("C:\\d\\f", 0, 0);
  // Opened through the link without asking for the link itself, so this is a second handle on the
  // object of C:\d\f. The faults are armed under the file's path, and they must strike through
  // this handle as well.
  HANDLE again = openPath("C:\\d\\filelink", 0, 0);
  emulated::failOnPath(Op::GetFileInformationByHandleEx, "C:\\d\\f",
                       ERROR_NOT_ENOUGH_MEMORY);
  emulated::failOnPath(Op::NtQueryInformationFile, "C:\\d\\f",
                       ERROR_ACCESS_DENIED);
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attributesOf(again));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
  FILE_INTERNAL_INFORMATION internal = {};
  IO_STATUS_BLOCK status = {};
  EXPECT_EQ(STATUS_ACCESS_DENIED,
            NtQueryInformationFile(again, &status, &internal, sizeof(internal),
                                   FileInternalInformation));
  // reset() drops the handles along with the volume, so f and again are not closed afterwards. The
  // next query on f finds no handle, which is a different error from that of a removed object.
  emulated::reset();
  SetLastError(kSentinel);
  EXPECT_EQ(0u, linksOf(f)) << "the handle is gone with reset()";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// Share modes as measured under Wine, which checks them as the platform
// does: with one handle held, what another program may still open, rename
// and delete. Only the rights to read (list, traverse), write and delete
// take part; the library's own opens hold none of them on a file, and on a
// directory only the rights to list and traverse, which it shares.
TEST_F(EmulatedHandles, ShareModesOfTheHandlesOpenDecide) {
  const DWORD walkFile =
      FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | WRITE_DAC;
  const DWORD walkDirectory = walkFile | FILE_LIST_DIRECTORY | FILE_TRAVERSE;
  const DWORD readWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Later {
    const char *name;
    DWORD access;
    DWORD share;
  };
  // These seven opens give the first seven letters of each row's string, in this order. The two
  // that ask only for the DACL or for attributes share nothing and yet must succeed in every row,
  // since their rights take no part in the check.
  const Later later[] = {
      {"read, sharing all", GENERIC_READ, kShareAll},
      {"write, sharing all", GENERIC_WRITE, kShareAll},
      {"delete, sharing all", DELETE, kShareAll},
      {"the DACL, sharing nothing", READ_CONTROL, 0},
      {"attributes, sharing nothing", FILE_READ_ATTRIBUTES, 0},
      {"read, sharing nothing", GENERIC_READ, 0},
      {"read, sharing read", GENERIC_READ, FILE_SHARE_READ},
  };
  struct Row {
    const char *name;
    bool directory;
    DWORD access, share;  // of the handle held
    const char *allowed;  // per later open, then rename and delete: y or n
  };
  // Two handles conflict when either has a right that the other does not share. Take a file read,
  // sharing read and write, "yynyynynn": reading and writing pass; delete is not shared; the DACL
  // and attributes pass; a reader sharing nothing shuts out the held read; one sharing read
  // passes; rename and delete both need delete sharing and fail.
  const Row rows[] = {
      {"file as the walk holds it", false, walkFile, kShareAll, "yyyyyyyyy"},
      {"file as the walk holds it, not sharing delete", false, walkFile,
       readWrite, "yyyyyyyyy"},
      {"file as the walk holds it, sharing nothing", false, walkFile, 0,
       "yyyyyyyyy"},
      {"file read, sharing read and write", false, GENERIC_READ, readWrite,
       "yynyynynn"},
      {"file read, sharing all", false, GENERIC_READ, kShareAll, "yyyyynyyy"},
      {"file held for delete, sharing read and write", false, DELETE, readWrite,
       "yynyynnnn"},
      {"directory as the walk holds it", true, walkDirectory, kShareAll,
       "yyyyynyyy"},
      {"directory as the walk holds it, not sharing delete", true,
       walkDirectory, readWrite, "yynyynynn"},
      {"directory, attributes only, sharing nothing", true,
       FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0, "yyyyyyyyy"},
      {"directory, its DACL only, sharing nothing", true,
       READ_CONTROL | WRITE_DAC | SYNCHRONIZE, 0, "yyyyyyyyy"},
      {"directory traversed, sharing read and write", true,
       FILE_TRAVERSE | SYNCHRONIZE, readWrite, "yynyynynn"},
  };
  for (const Row &row : rows) {
    emulated::reset();
    const std::string path = row.directory ? "C:\\d" : "C:\\f";
    ASSERT_TRUE(row.directory ? emulated::addDirectory(path)
                              : emulated::addFile(path))
        << row.name;
    // The backup flag is given for files too, so that one call serves both kinds of row; only a
    // directory needs it.
    HANDLE held =
        CreateFileW(widen(path).c_str(), row.access, row.share, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held) << row.name;
    size_t index = 0;
    for (const Later &open : later) {
      // index moves through the string once for each open, then once for the rename, and stands on
      // the last letter for the delete. A new open in the table needs a new letter in every row,
      // placed before the last two.
      bool allowed = row.allowed[index++] == 'y';
      SetLastError(kSentinel);
      HANDLE h =
          CreateFileW(widen(path).c_str(), open.access, open.share, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      EXPECT_EQ(allowed, h != INVALID_HANDLE_VALUE)
          << row.name << ", " << open.name;
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
      } else {
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError())
            << row.name << ", " << open.name;
      }
    }
    bool renamed = emulated::renameEntry(path, "C:\\moved");
    EXPECT_EQ(row.allowed[index++] == 'y', renamed) << row.name << ", rename";
    if (renamed) {
      // Puts the object back under its first name, because the delete below and the checks after
      // it use path. The rename back is subject to the same sharing as the one that just
      // succeeded.
      ASSERT_TRUE(emulated::renameEntry("C:\\moved", path)) << row.name;
    }
    bool removed = emulated::removeEntry(path);
    EXPECT_EQ(row.allowed[index] == 'y', removed) << row.name << ", delete";
    // A removal takes the name away at once, even while the handle is held, so exactly one of the
    // two is true: the entry was removed or the path still exists.
    EXPECT_NE(removed, emulated::exists(path)) << row.name;
    EXPECT_TRUE(CloseHandle(held)) << row.name;
    if (!removed) {
      // With the only handle closed the removal goes through, which shows that the handle and
      // nothing else stood in its way.
      EXPECT_TRUE(emulated::removeEntry(path)) << row.name << ", closed";
    }
  }
}

// The other ways to open check the same, and a removal checks every object
// it takes away; a rename checks only the object renamed (Wine renames a
// directory with a file below it held).
TEST_F(EmulatedHandles, SharingIsCheckedByEveryOpenAndBelowARemoval) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  HANDLE directory = openPath("C:\\d");
  ASSERT_NE(INVALID_HANDLE_VALUE, directory);
  // Holds the right to read and shares only reading. Any later open for writing or deleting must
  // therefore fail, whichever function does it, while opens for the DACL pass.
  HANDLE held = CreateFileW(u"C:\\d\\f", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);

  HANDLE h = nullptr;
  EXPECT_EQ(STATUS_SHARING_VIOLATION,
            openRelative(directory, u"f", &h, 0, GENERIC_WRITE));
  EXPECT_EQ(STATUS_SUCCESS,
            openRelative(directory, u"f", &h, 0, READ_CONTROL | WRITE_DAC));
  EXPECT_TRUE(CloseHandle(h));
  FILE_ID_DESCRIPTOR id = {sizeof(id), FileIdType, {}};
  id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d\\f"));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            OpenFileById(directory, &id, DELETE, kShareAll, nullptr, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());

  ASSERT_TRUE(emulated::addFile("C:\\g"));
  // An exchange moves both objects, so both must allow deletion. "g" is free, but the handle on
  // "f" is enough to refuse.
  EXPECT_FALSE(emulated::exchangeEntries("C:\\d\\f", "C:\\g"));
  // The handle on "d" itself shares everything and does not stand in the way. The removal looks at
  // each object below before it changes the tree, so a refusal leaves "f" where it was.
  EXPECT_FALSE(emulated::removeEntry("C:\\d")) << "f below is held";
  EXPECT_TRUE(emulated::exists("C:\\d\\f"));
  EXPECT_TRUE(emulated::renameEntry("C:\\d", "C:\\e"));
  EXPECT_TRUE(CloseHandle(held));
  // Removal succeeds although the directory handle is still open, because that handle shares
  // delete. Closing it afterwards still works.
  EXPECT_TRUE(emulated::removeEntry("C:\\e")) << "nothing below is held";
  EXPECT_TRUE(CloseHandle(directory));
}

TEST_F(EmulatedHandles, HandleStaysWithItsObject) {
  ASSERT_TRUE(emulated::addDirectory("C:\\a"));
  ASSERT_TRUE(emulated::addFile("C:\\a\\x"));
  ASSERT_TRUE(emulated::addDirectory("C:\\b"));
  ASSERT_TRUE(emulated::addFile("C:\\b\\y"));
  const uint64_t a = emulated::fileId("C:\\a");
  HANDLE h = openPath("C:\\a");
  ASSERT_EQ("\\Device\\HarddiskVolume1\\a", finalPath(h));
  // Exchanged: the name "a" leads to the other directory, the handle not.
  ASSERT_TRUE(emulated::exchangeEntries("C:\\a", "C:\\b"));
  // The exchange swaps the objects behind the two names. The object first found at C:\a keeps its
  // identity and is now at C:\b, so a later lookup of C:\a reaches the directory with "y", while h
  // stays with the one that has "x".
  EXPECT_EQ(a, emulated::fileId("C:\\b"));
  EXPECT_TRUE(emulated::exists("C:\\a\\y"));
  EXPECT_EQ("\\Device\\HarddiskVolume1\\b", finalPath(h));
  HANDLE x = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openRelative(h, u"x", &x));
  EXPECT_EQ("\\Device\\HarddiskVolume1\\b\\x", finalPath(x));
  // Renamed, then its name taken by a link elsewhere.
  ASSERT_TRUE(emulated::renameEntry("C:\\b", "C:\\Moved"));
  ASSERT_TRUE(emulated::addLink("C:\\b", "C:\\a", true));
  // C:\b is now a link to the other directory. A handle that remembered its path would be led
  // there; this one reports the new name of its object and lists "x".
  EXPECT_EQ("\\Device\\HarddiskVolume1\\Moved", finalPath(h));
  EXPECT_EQ(a, indexOf(h));
  std::vector<Item> listed = listAll(h, 4096);
  ASSERT_EQ(3u, listed.size());
  EXPECT_EQ("x", listed[2].name);
  // An object cannot move below itself, nor can it change places with something below it, since
  // either would cut the subtree off from the root.
  EXPECT_FALSE(emulated::renameEntry("C:\\Moved", "C:\\Moved\\inner"));
  EXPECT_FALSE(emulated::exchangeEntries("C:\\Moved", "C:\\Moved\\x"));
  EXPECT_FALSE(emulated::renameEntry("C:\\Moved", "C:\\a")) << "taken";
  // Removed: every operation on the handles fails, closing still works.
  ASSERT_TRUE(emulated::removeEntry("C:\\Moved"));
  // Removing the directory removes "x" below it too, so h and x both refer to objects that left
  // the volume. The Win32 calls report ERROR_FILE_NOT_FOUND for this and the native ones
  // STATUS_FILE_DELETED.
  EXPECT_EQ(0u, indexOf(h));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attributesOf(h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  DWORD error = 0;
  EXPECT_TRUE(kernelDescriptor(x, &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
  std::vector<uint8_t> granting = descriptorGranting(18);
  SetLastError(kSentinel);
  EXPECT_FALSE(
      SetKernelObjectSecurity(x, DACL_SECURITY_INFORMATION, granting.data()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ("", finalPath(h));
  HANDLE again = nullptr;
  EXPECT_EQ(STATUS_FILE_DELETED, openRelative(h, u"x", &again));
  alignas(8) BYTE buffer[256];
  IO_STATUS_BLOCK status = {};
  EXPECT_EQ(STATUS_FILE_DELETED,
            NtQueryInformationFile(x, &status, buffer, sizeof(buffer),
                                   FileHardLinkInformation));
  EXPECT_FALSE(GetFileInformationByHandleEx(h, FileIdBothDirectoryRestartInfo,
                                            buffer, sizeof(buffer)));
  // Its identity is not reused, nor can it be opened by it.
  FILE_ID_DESCRIPTOR id = {};
  id.dwSize = sizeof(id);
  id.Type = FileIdType;
  id.FileId.QuadPart = static_cast<LONGLONG>(a);
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            OpenFileById(h, &id, kAll, 0, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  ASSERT_TRUE(emulated::addDirectory("C:\\Moved"));
  // Identities come from a counter that only goes up, so a new directory under the old name gets a
  // new one. A caller that kept the old identity cannot mistake the new directory for the removed
  // one.
  EXPECT_NE(a, emulated::fileId("C:\\Moved"));
  EXPECT_TRUE(CloseHandle(x));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(EmulatedHandles, OpenFileByIdReachesTheLiveObject) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addDirectory("C:\\d\\sub"));
  HANDLE volume = openPath("C:\\");
  FILE_ID_DESCRIPTOR id = {};
  id.dwSize = sizeof(id);
  id.Type = FileIdType;
  // The identity is taken before the rename and used after it. The open must find the file under
  // its new name in "sub", which a lookup by the old path could not do.
  id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d\\f"));
  ASSERT_TRUE(emulated::renameEntry("C:\\d\\f", "C:\\d\\sub\\g"));
  HANDLE f = OpenFileById(volume, &id, kAll, 0, nullptr, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, f);
  EXPECT_EQ("\\Device\\HarddiskVolume1\\d\\sub\\g", finalPath(f));
  // The same descriptor is used again for a directory; only its identity changes. The next two
  // opens then differ in nothing but the flag for backup semantics.
  id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d\\sub"));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            OpenFileById(volume, &id, kAll, 0, nullptr, 0))
      << "a directory needs backup semantics";
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  HANDLE sub =
      OpenFileById(volume, &id, kAll, 0, nullptr, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_EQ(id.FileId.QuadPart, static_cast<LONGLONG>(indexOf(sub)));
  EXPECT_EQ(DWORD(FILE_ATTRIBUTE_DIRECTORY), attributesOf(sub));
  CloseHandle(sub);
  CloseHandle(f);
  CloseHandle(volume);
}

// --------------------------------------------------------------- listing

TEST_F(EmulatedHandles, ListingInBatches) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d", FILE_ATTRIBUTE_HIDDEN));
  const char *const names[] = {"a",   "bb",          "ccc", "dddd", "e.txt",
                               "sub", "longer name", "x",   "yy",   "\xC3\xA9"};
  for (const char *name : names) {
    std::string path = std::string("C:\\d\\") + name;
    ASSERT_TRUE(std::string(name) == "sub" ? emulated::addDirectory(path)
                                           : emulated::addFile(path))
        << name;
  }
  ASSERT_TRUE(emulated::setEnumerationOrder("C:\\d", {"yy", "sub"}));
  const DWORD file = FILE_ATTRIBUTE_ARCHIVE;
  // The names set first, then the rest in the order of their creation.
  const std::pair<std::string, DWORD> expected[] = {
      {".", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
      {"..", 0x16},  // the root: directory, hidden, system
      {"yy", file},
      {"sub", FILE_ATTRIBUTE_DIRECTORY},
      {"a", file},
      {"bb", file},
      {"ccc", file},
      {"dddd", file},
      {"e.txt", file},
      {"longer name", file},
      {"x", file},
      {"\xC3\xA9", file},
  };
  // Twelve entries: the two dot entries and the ten names created above. The batch counts below
  // depend on this number.
  const size_t count = sizeof(expected) / sizeof(expected[0]);
  HANDLE d = openPath("C:\\d");
  const DWORD header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  // Buffers of one record, a few, and all.
  for (DWORD size : {header + 24, 3 * (header + 8), DWORD(4096)}) {
    int batches = 0;
    DWORD error = 0;
    std::vector<Item> listed = listAll(d, size, &batches, &error);
    ASSERT_EQ(count, listed.size()) << size;
    for (size_t i = 0; i < listed.size(); i++) {
      EXPECT_EQ(expected[i].first, listed[i].name) << size << " #" << i;
      EXPECT_EQ(expected[i].second, listed[i].attributes) << size << " #" << i;
      // The two dot entries come first and carry the identity 0. Every other entry must have the
      // identity that its path leads to.
      uint64_t id = i < 2 ? 0 : emulated::fileId("C:\\d\\" + listed[i].name);
      EXPECT_EQ(id, listed[i].id) << size << " #" << i;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), error) << size;
    if (size == 4096 || size == header + 24) {
      EXPECT_EQ(size == 4096 ? 1 : 12, batches) << size;
    } else {
      // For the middle size only the bounds are checked: more than one batch, but fewer than one
      // for each entry. The exact number depends on the lengths of the names.
      EXPECT_LT(1, batches) << size;
      EXPECT_GT(12, batches) << size;
    }
  }
  // Too small for even one record: nothing handed out, nothing skipped.
  alignas(8) BYTE buffer[512];
  SetLastError(kSentinel);
  // One byte is not enough for even a single UTF-16 character. The restart has rewound the handle,
  // and the failed call must not move past the first entry.
  EXPECT_FALSE(GetFileInformationByHandleEx(d, FileIdBothDirectoryRestartInfo,
                                            buffer, header + 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  // Uses the class that continues rather than the one that restarts, so finding "." first proves
  // that the failed call consumed nothing. A restart here would hide a skipped entry.
  ASSERT_TRUE(GetFileInformationByHandleEx(d, FileIdBothDirectoryInfo, buffer,
                                           sizeof(buffer)));
  EXPECT_EQ(".", records(buffer, sizeof(buffer)).front().name);
  CloseHandle(d);
  // The root has no dot entries.
  HANDLE root = openPath("C:\\");
  std::vector<Item> top = listAll(root, 4096);
  ASSERT_EQ(1u, top.size());
  EXPECT_EQ("d", top[0].name);
  CloseHandle(root);
}

// What a listing reports when there is nothing it can list.
TEST_F(EmulatedHandles, ListingErrors) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\l", "C:\\d", true));
  HANDLE root = openPath("C:\\");
  HANDLE d = openPath("C:\\d");
  HANDLE f = openPath("C:\\d\\f");
  HANDLE l =
      openPath("C:\\d\\l", kAll,
               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  struct Row {
    const char *name;
    HANDLE handle;
    FILE_INFO_BY_HANDLE_CLASS kind;
    DWORD error;
  };
  // The file and the link opened as itself are valid handles with the right to list, yet have no
  // entries to give. The link refuses even though its target is a directory, as the handle is on
  // the link.
  const Row rows[] = {
      {"a file", f, FileIdBothDirectoryRestartInfo, ERROR_INVALID_PARAMETER},
      {"a link itself", l, FileIdBothDirectoryRestartInfo,
       ERROR_INVALID_PARAMETER},
      {"another class", d, FILE_INFO_BY_HANDLE_CLASS(9),
       ERROR_INVALID_PARAMETER},
      {"no handle", reinterpret_cast<HANDLE>(0x7777),
       FileIdBothDirectoryRestartInfo, ERROR_INVALID_HANDLE},
  };
  alignas(8) BYTE buffer[512];
  for (const Row &row : rows) {
    SetLastError(kSentinel);
    EXPECT_FALSE(
        GetFileInformationByHandleEx(row.handle, row.kind, buffer, 512))
        << row.name;
    EXPECT_EQ(row.error, GetLastError()) << row.name;
  }
  // A drive's root without entries has not even "." and "..": the first
  // batch already ends the listing.
  ASSERT_TRUE(emulated::removeEntry("C:\\d"));
  SetLastError(kSentinel);
  EXPECT_FALSE(GetFileInformationByHandleEx(
      root, FileIdBothDirectoryRestartInfo, buffer, sizeof(buffer)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
  for (HANDLE each : {root, d, f, l}) CloseHandle(each);
}

TEST_F(EmulatedHandles, StagedRacesApplyToListingThroughAHandle) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  for (const char *name : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(emulated::addFile(std::string("C:\\d\\") + name));
  }
  HANDLE d = openPath("C:\\d");
  // Room for one record whose name has up to four characters. It makes the listing return one
  // entry for each call, so the point where a fault strikes can be seen entry by entry.
  const DWORD one = offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + 8;
  // Fails once three entries were listed.
  ASSERT_TRUE(emulated::failEnumerationAfter("C:\\d", 3));
  DWORD error = 0;
  // The dot entries count, so the three are ".", ".." and "a". With the large buffer the first
  // batch stops at the same point although all six entries would fit, and the error comes from the
  // next call.
  EXPECT_EQ(3u, listAll(d, one, nullptr, &error).size());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
  EXPECT_EQ(3u, listAll(d, 4096, nullptr, &error).size()) << "one batch";
  // More than the six entries the directory has, so the staged failure no longer strikes and the
  // listings below can run to their end.
  ASSERT_TRUE(emulated::failEnumerationAfter("C:\\d", 100));
  // Removed right after it is listed.
  ASSERT_TRUE(emulated::removeAfterListing("C:\\d\\b"));
  // Six entries: two dot entries and four files, "b" among them. The removal happens after "b" was
  // handed out, so the listing names a file that is already gone when the caller gets to it.
  EXPECT_EQ(6u, listAll(d, 4096).size());
  EXPECT_FALSE(emulated::exists("C:\\d\\b"));
  // Every listing of the directory fails, whatever handle lists it.
  emulated::failOnPath(Op::GetFileInformationByHandleEx, "C:\\d",
                       ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(listAll(d, 4096, nullptr, &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), error);
  CloseHandle(d);
}

// --------------------------------------------------------------- security

TEST_F(EmulatedHandles, AccessGrantedAtOpenIsChecked) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  struct Row {
    const char *label;
    DWORD access;
    bool read, write, list;
  };
  // The generic rights stand for sets of specific ones: generic read includes reading the
  // descriptor and listing but not writing the DACL, and generic all includes the three checked
  // here. The last row asks for whatever can be granted and gets all three.
  const Row rows[] = {
      {"none", 0, false, false, false},
      {"read control", READ_CONTROL, true, false, false},
      {"write dac", WRITE_DAC, false, true, false},
      {"list", FILE_LIST_DIRECTORY, false, false, true},
      {"all three", READ_CONTROL | WRITE_DAC | FILE_LIST_DIRECTORY, true, true,
       true},
      {"generic read", GENERIC_READ, true, false, true},
      {"generic all", GENERIC_ALL, true, true, true},
      {"maximum allowed", 0x02000000, true, true, true},
  };
  std::vector<uint8_t> granting = descriptorGranting(18);
  alignas(8) BYTE buffer[512];
  for (const Row &row : rows) {
    HANDLE h = openPath("C:\\d", row.access);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << row.label;
    DWORD error = 0;
    EXPECT_EQ(row.read, !kernelDescriptor(h, &error).empty()) << row.label;
    if (!row.read) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error) << row.label;
    }
    SetLastError(kSentinel);
    EXPECT_EQ(row.write, SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                                 granting.data()) != FALSE)
        << row.label;
    // A successful write must leave the last error alone, so the sentinel is expected there; a
    // refused one must set ERROR_ACCESS_DENIED.
    EXPECT_EQ(row.write ? kSentinel : DWORD(ERROR_ACCESS_DENIED),
              GetLastError())
        << row.label;
    EXPECT_EQ(row.list,
              GetFileInformationByHandleEx(h, FileIdBothDirectoryRestartInfo,
                                           buffer, sizeof(buffer)) != FALSE)
        << row.label;
    EXPECT_NE(0u, indexOf(h)) << row.label << ": information needs no right";
    CloseHandle(h);
  }
}

TEST_F(EmulatedHandles, KernelObjectSecurityActsOnTheHandlesObject) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  // Makes the relative path "f" in the open below mean C:\d\f. The write log further down must
  // still show the full path.
  emulated::setCurrentDirectory("C:\\d");
  HANDLE h = openPath("f");
  // Read as the object holds it, size query first.
  emulated::Security stored;
  ASSERT_TRUE(emulated::getSecurity("C:\\d\\f", &stored));
  EXPECT_EQ(emulated::selfRelativeDescriptor(stored, DACL_SECURITY_INFORMATION),
            kernelDescriptor(h));
  // Stages a descriptor that changes between the two calls of a reader: the size query gives the
  // old length, and then the descriptor is 16 bytes longer.
  ASSERT_TRUE(emulated::growDescriptorAfterSizeQuery("C:\\d\\f", 16));
  DWORD needed = 0;
  EXPECT_FALSE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0,
                                       &needed));
  std::vector<uint8_t> bytes(needed);
  SetLastError(kSentinel);
  EXPECT_FALSE(GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION,
                                       bytes.data(), needed, &needed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  // The failed read reports the new length, so a caller can enlarge its buffer and try again.
  // bytes still has the length from the size query, which makes the growth visible.
  EXPECT_EQ(bytes.size() + 16, needed);
  const std::vector<uint8_t> raw = {1, 0, 4, 0x80, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0,    0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(emulated::setRawDescriptor("C:\\d\\f", raw));
  // The stored bytes must come back unchanged. A descriptor taken apart and put together again
  // could differ from them.
  EXPECT_EQ(raw, kernelDescriptor(h));
  // Written after a rename: the log has the path opened and the object.
  ASSERT_TRUE(emulated::renameEntry("C:\\d\\f", "C:\\d\\g"));
  std::vector<uint8_t> granting = descriptorGranting(32);
  ASSERT_TRUE(
      SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, granting.data()));
  EXPECT_EQ(granting, fileDescriptor("C:\\d\\g"));
  std::vector<emulated::Write> log = emulated::writeLog();
  ASSERT_EQ(1u, log.size());
  // path is the name the handle was opened by, made absolute, and target is where the object was
  // when the write took place. The rename between the two is what tells them apart here.
  EXPECT_EQ("C:\\d\\f", log[0].path);
  EXPECT_EQ("C:\\d\\g", log[0].target);
  // The DACL is the only part written, as it is the only one the library
  // writes; the parts read are those asked for.
  for (SECURITY_INFORMATION parts :
       {DWORD(OWNER_SECURITY_INFORMATION), DWORD(GROUP_SECURITY_INFORMATION),
        DWORD(SACL_SECURITY_INFORMATION),
        DWORD(DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION)}) {
    SetLastError(kSentinel);
    // The last of these masks includes the DACL and is refused as well, so a request is not
    // carried out in part. The log keeps its single entry.
    EXPECT_FALSE(SetKernelObjectSecurity(h, parts, granting.data())) << parts;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError())
        << parts;
  }
  EXPECT_EQ(1u, emulated::writeLog().size());
  ASSERT_TRUE(emulated::setSecurity(
      "C:\\d\\g",
      sddl::security("O:BAG:SYD:PAI(A;;FA;;;SY)S:(AU;SA;0x1;;;WD)")));
  const SECURITY_INFORMATION all =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  bytes.assign(256, 0);
  ASSERT_TRUE(GetKernelObjectSecurity(h, all, bytes.data(), 256, &needed));
  // The buffer was larger than the descriptor. Only the bytes the call reports as used are kept
  // for parsing.
  bytes.resize(needed);
  emulated::Security read;
  ASSERT_TRUE(emulated::parseDescriptor(bytes, &read));
  // The text differs from the one that was set only in the mask: FA is written out as 0x1F01FF.
  // The owner, group, control flags and the audit entry must all survive the way through the
  // binary form.
  EXPECT_EQ("O:BAG:SYD:PAI(A;;0x1F01FF;;;SY)S:(AU;SA;0x1;;;WD)",
            sddl::format(read));
  CloseHandle(h);
}

// ------------------------------------------------------- limits and hooks

TEST_F(EmulatedHandles, OpensBeyondTheLimitFail) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  // The limit is on handles open at the same time. d and f use it up, so the next open fails by
  // each of the three ways, and closing f makes room for one again.
  emulated::setHandleLimit(2);
  HANDLE d = openPath("C:\\d");
  HANDLE f = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openRelative(d, u"f", &f));
  EXPECT_EQ(2u, emulated::openHandles());
  HANDLE more = nullptr;
  EXPECT_EQ(STATUS_TOO_MANY_OPENED_FILES, openRelative(d, u"f", &more));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE, openPath("C:\\d\\f"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES), GetLastError());
  FILE_ID_DESCRIPTOR id = {};
  id.dwSize = sizeof(id);
  id.Type = FileIdType;
  id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d\\f"));
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenFileById(d, &id, kAll, 0, nullptr, 0));
  EXPECT_TRUE(CloseHandle(f));
  SetLastError(kSentinel);
  // The handle's value is no longer valid after the first close, and a second close must say so
  // rather than succeed.
  EXPECT_FALSE(CloseHandle(f)) << "closed twice";
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  more = openPath("C:\\d\\f");
  EXPECT_NE(INVALID_HANDLE_VALUE, more);
  CloseHandle(more);
  CloseHandle(d);
  emulated::reset();
  ASSERT_TRUE(emulated::addFile("C:\\f"));
  HANDLE handles[3];
  for (HANDLE &each : handles) each = openPath("C:\\f");
  for (HANDLE each : handles) {
    EXPECT_NE(INVALID_HANDLE_VALUE, each) << "reset() lifts the limit";
    CloseHandle(each);
  }
}

TEST_F(EmulatedHandles, StagedActionsRunOnceInsideTheOperation) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addDirectory("C:\\other"));
  const uint64_t f = emulated::fileId("C:\\d\\f");
  // Before the open looks the name up: the name now leads elsewhere.
  int runs = 0;
  // The action runs inside the open but before the name is looked up. It moves the file away and
  // puts a directory under the same name, so the open succeeds with a different object than the
  // one that was there when the call began.
  ASSERT_TRUE(emulated::beforeOpen("C:\\d\\f", [&] {
    runs++;
    ASSERT_TRUE(emulated::renameEntry("C:\\d\\f", "C:\\other\\f"));
    ASSERT_TRUE(emulated::addDirectory("C:\\d\\f"));
  }));
  HANDLE d = openPath("C:\\d");
  HANDLE h = nullptr;
  ASSERT_EQ(STATUS_SUCCESS, openRelative(d, u"f", &h));
  EXPECT_EQ(1, runs);
  EXPECT_EQ(emulated::fileId("C:\\d\\f"), indexOf(h));
  EXPECT_NE(f, indexOf(h));
  CloseHandle(h);
  HANDLE again = openPath("C:\\d\\f");
  EXPECT_EQ(1, runs) << "runs once";
  CloseHandle(again);
  // By path, and for GetFileAttributesW.
  ASSERT_TRUE(emulated::beforeOpen("C:\\other\\f", [] {
    ASSERT_TRUE(emulated::removeEntry("C:\\other\\f"));
  }));
  SetLastError(kSentinel);
  // Asked for in another case than the action was staged with, so the staged path must be matched
  // as names are. The file exists when the call starts and is gone when the lookup runs.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"C:\\other\\F"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  ASSERT_TRUE(emulated::addFile("C:\\other\\f"));
  ASSERT_TRUE(emulated::beforeOpen("\\\\?\\C:\\other\\g.", [] {
    ASSERT_TRUE(emulated::addFile("\\\\?\\C:\\other\\g."));
  }));
  h = openPath("\\\\?\\C:\\other\\g.");
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  CloseHandle(h);
  // After a listing's first batch: the snapshot stands, the next one sees.
  ASSERT_TRUE(emulated::afterListing("C:\\d", [&] {
    runs++;
    ASSERT_TRUE(emulated::addFile("C:\\d\\late"));
    // d is closed here, in the middle of another handle's listing, so the test must not close it
    // again at its end.
    CloseHandle(d);  // actions may close handles too
  }));
  HANDLE lister = openPath("C:\\d");
  // ".", ".." and the directory "f". The file "late" was added after the entries had been
  // gathered, so only the next listing shows it, with four.
  EXPECT_EQ(3u, listAll(lister, 4096).size());
  EXPECT_EQ(2, runs);
  EXPECT_EQ(4u, listAll(lister, 4096).size());
  EXPECT_EQ(2, runs);
  CloseHandle(lister);
  // Unlike beforeOpen, which accepts a path that nothing has yet, afterListing needs a directory
  // that exists and reports false without one.
  EXPECT_FALSE(emulated::afterListing("C:\\missing", [] {}));
  ASSERT_TRUE(emulated::beforeOpen("C:\\d\\never", [&] { runs++; }));
  emulated::reset();
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\never"));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"C:\\d\\never"));
  EXPECT_EQ(2, runs) << "reset() drops staged actions";
}

// ----------------------------------------------------------------- paths

TEST_F(EmulatedHandles, DosDeviceNamesByPathLeaveTheVolume) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addDirectory("\\\\?\\C:\\d\\NUL"));
  ASSERT_TRUE(
      emulated::addFile("\\\\?\\C:\\d\\aux.txt", FILE_ATTRIBUTE_HIDDEN));
  // Read before any write, as the reference that shows later whether a write meant for the device
  // NUL reached the directory named "NUL" on the volume.
  const std::vector<uint8_t> volumeDefault =
      fileDescriptor("\\\\?\\C:\\d\\NUL");
  ASSERT_FALSE(volumeDefault.empty());
  struct Row {
    const char *path;
    const char *device;  // "" for an object of the volume
    DWORD attributes;
  };
  const DWORD archive = FILE_ATTRIBUTE_ARCHIVE;
  // The devices first: the volume's objects named like them come last.
  const Row rows[] = {
      {"C:\\d\\NUL", "\\\\.\\NUL", archive},
      {"C:\\d\\nul", "\\\\.\\NUL", archive},
      {"C:\\d\\aux.txt", "\\\\.\\AUX", archive},
      {"C:\\d\\COM1", "\\\\.\\COM1", archive},
      {"C:\\d\\Lpt9 .x", "\\\\.\\LPT9", archive},
      {"C:\\missing\\con", "\\\\.\\CON", archive},
      {"prn", "\\\\.\\PRN", archive},
      {"C:\\d\\NUL.", "\\\\.\\NUL", archive},
      {"\\\\?\\C:\\d\\NUL", "", FILE_ATTRIBUTE_DIRECTORY},
      {"\\\\?\\C:\\d\\aux.txt", "", archive | FILE_ATTRIBUTE_HIDDEN},
  };
  std::vector<uint8_t> granting = descriptorGranting(32);
  for (const Row &row : rows) {
    std::u16string path = widen(row.path);
    bool device = row.device[0] != '\0';
    EXPECT_EQ(row.attributes, GetFileAttributesW(path.c_str())) << row.path;
    HANDLE h = openPath(row.path);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << row.path;
    EXPECT_FALSE(kernelDescriptor(h).empty()) << row.path;
    std::vector<emulated::Write> before = emulated::writeLog();
    ASSERT_TRUE(
        SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, granting.data()))
        << row.path;
    EXPECT_EQ(granting, fileDescriptor(row.path))
        << row.path << ": the same object, opened again by its path";
    std::vector<emulated::Write> log = emulated::writeLog();
    ASSERT_EQ(before.size() + 1, log.size()) << row.path;
    EXPECT_EQ(device ? std::string(row.device) : std::string(row.path),
              log.back().path)
        << row.path;
    EXPECT_EQ(
        device ? std::string(row.device) : std::string(row.path).substr(4),
        log.back().target)
        << row.path;
    SetLastError(kSentinel);
    // A device has no place on the volume, so the query for its final path fails, while reading
    // and writing its descriptor work as for a file.
    EXPECT_EQ(device, finalPath(h).empty()) << row.path;
    if (device) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError())
          << row.path;
    }
    CloseHandle(h);
    if (device) {
      // Holds only as long as the row that writes to the volume's NUL comes after all the device
      // rows, because that row changes the descriptor compared here.
      EXPECT_EQ(volumeDefault, fileDescriptor("\\\\?\\C:\\d\\NUL"))
          << row.path << ": the volume's NUL is left alone";
    }
  }
}

TEST_F(EmulatedHandles, FinalPathIsTheNativeNameOfTheObject) {
  ASSERT_TRUE(emulated::addDirectory("C:\\Dir"));
  ASSERT_TRUE(emulated::addFile("C:\\Dir\\File.TXT"));
  ASSERT_TRUE(emulated::addHardLink("C:\\Dir\\second", "C:\\Dir\\file.txt"));
  HANDLE root = openPath("C:\\");
  HANDLE file = openPath("c:\\dir\\file.txt");
  HANDLE second = openPath("C:\\DIR\\SECOND");
  // The root keeps its final backslash, and the other names appear in the case in which they were
  // created, not the case used to open them.
  EXPECT_EQ("\\Device\\HarddiskVolume1\\", finalPath(root));
  EXPECT_EQ("\\Device\\HarddiskVolume1\\Dir\\File.TXT", finalPath(file));
  // Both names lead to one object, whose first name is File.TXT. The handle must therefore
  // remember which of the names it was opened by.
  EXPECT_EQ("\\Device\\HarddiskVolume1\\Dir\\second", finalPath(second))
      << "the name it was opened by";
  const std::u16string expected(u"\\Device\\HarddiskVolume1\\Dir\\File.TXT");
  // The marker shows that a call with too small a buffer writes nothing into it.
  WCHAR small[8] = {u'#'};
  EXPECT_EQ(expected.size() + 1,
            GetFinalPathNameByHandleW(file, small, 8,
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_NT));
  EXPECT_EQ(u'#', small[0]);
  // Room for every character but not for the terminator still counts as too small, and the return
  // value is again the size with the terminator. finalPath relies on this when it treats a result
  // as large as its buffer as failure.
  EXPECT_EQ(expected.size() + 1,
            GetFinalPathNameByHandleW(file, small, DWORD(expected.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_NT));
  CloseHandle(root);
  CloseHandle(file);
  CloseHandle(second);
}

// NtQueryObject(ObjectNameInformation) of the handle into a buffer of bytes
// bytes: the status, the length asked for and the name.
struct NameAnswer {
  NTSTATUS status;
  ULONG needed;      // *ReturnLength
  std::string name;  // the text, when it was given
  bool terminated;   // a NUL follows it
};

NameAnswer nativeNameOf(HANDLE h, ULONG bytes = 1024) {
  // The buffer is one byte longer than the call is told and filled with 0xCC. A zero found after
  // the name was therefore written by the call and was not there by chance.
  std::vector<BYTE> buffer(bytes + 1, 0xCC);
  NameAnswer answer = {0, kSentinel, "", false};
  answer.status = NtQueryObject(h, ObjectNameInformation, buffer.data(), bytes,
                                &answer.needed);
  if (answer.status == STATUS_SUCCESS) {
    const UNICODE_STRING &name =
        reinterpret_cast<OBJECT_NAME_INFORMATION *>(buffer.data())->Name;
    answer.name = emulated::narrow(
        std::u16string(name.Buffer, name.Length / sizeof(WCHAR)));
    // Length counts bytes and leaves the terminator out, so the character at this index is the
    // first one after the name.
    answer.terminated = name.Buffer[name.Length / sizeof(WCHAR)] == 0;
  }
  return answer;
}

TEST_F(EmulatedHandles, NativeNameOfTheObject) {
  ASSERT_TRUE(emulated::addDirectory("C:\\Dir"));
  ASSERT_TRUE(emulated::addFile("C:\\Dir\\File.TXT"));
  ASSERT_TRUE(emulated::addLink("C:\\Dir\\lnk", "C:\\Dir\\File.TXT", false));
  HANDLE root = openPath("C:\\");
  HANDLE file = openPath("c:\\dir\\file.txt");
  EXPECT_EQ("\\Device\\HarddiskVolume1\\", nativeNameOf(root).name);
  NameAnswer whole = nativeNameOf(file);
  const std::string expected = "\\Device\\HarddiskVolume1\\Dir\\File.TXT";
  EXPECT_EQ(STATUS_SUCCESS, whole.status);
  EXPECT_EQ(expected, whole.name);
  EXPECT_TRUE(whole.terminated);
  // The structure, then the text and its terminator. The expected name has 36 characters, so the
  // text takes 37 times 2, or 74 bytes, on top of the structure. One byte less must fail and
  // report the same need.
  const ULONG needed = ULONG(sizeof(OBJECT_NAME_INFORMATION) +
                             (expected.size() + 1) * sizeof(WCHAR));
  EXPECT_EQ(needed, whole.needed);
  NameAnswer small = nativeNameOf(file, needed - 1);
  EXPECT_EQ(STATUS_BUFFER_OVERFLOW, small.status);
  EXPECT_EQ(needed, small.needed);
  // A link opened as itself names itself.
  HANDLE directory = openPath("C:\\Dir");
  HANDLE link = nullptr;
  ASSERT_EQ(STATUS_SUCCESS,
            openRelative(directory, u"lnk", &link, FILE_OPEN_REPARSE_POINT));
  EXPECT_EQ("\\Device\\HarddiskVolume1\\Dir\\lnk", nativeNameOf(link).name);
  CloseHandle(link);
  CloseHandle(directory);
  CloseHandle(root);
  CloseHandle(file);
}

// Under Wine a link to a file opens as its target, even when the link itself
// is asked for, and the handle names the target, with its drive; names lose
// their trailing dots, and the last one its trailing spaces too.
TEST_F(EmulatedHandles, NativeNameInWinesView) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addDirectory("\\\\?\\C:\\d\\e. "));
  ASSERT_TRUE(emulated::addDirectory("\\\\?\\C:\\d\\e. \\g."));
  ASSERT_TRUE(emulated::addFile("\\\\?\\C:\\d\\e. \\g.\\f. "));
  ASSERT_TRUE(emulated::addDirectory("C:\\o"));
  ASSERT_TRUE(emulated::addFile("C:\\o\\target"));
  ASSERT_TRUE(emulated::addLink("C:\\d\\lnk", "C:\\o\\target", false));
  ASSERT_TRUE(emulated::addLink("C:\\d\\chain", "C:\\d\\lnk", false));
  // The query follows the current setting: it is false after reset() and true once Wine's view is
  // on. It is checked in both states before the rows depend on it.
  EXPECT_FALSE(platformHidesFileLinks());
  emulated::setWineLinkView(true);
  EXPECT_TRUE(platformHidesFileLinks());

  // The third row traces the trimming. In the middle "e. " ends in a space, not a dot, and stays;
  // "g." loses its dot; the last name "f. " loses the space and then the dot. In the fourth row
  // "e. " is itself the last name and becomes "e". "chain" is followed through two links to the
  // file.
  struct Row {
    std::u16string directory, name;
    std::string reported;  // after the drive
  } rows[] = {
      {u"C:\\d", u"lnk", "\\o\\target"},
      {u"C:\\d", u"chain", "\\o\\target"},
      {u"\\\\?\\C:\\d\\e. \\g.", u"f. ", "\\d\\e. \\g\\f"},
      {u"C:\\d", u"e. ", "\\d\\e"},
  };
  for (const Row &row : rows) {
    std::string label = emulated::narrow(row.name);
    HANDLE directory =
        CreateFileW(row.directory.c_str(), kAll, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, directory) << label;
    HANDLE entry = nullptr;
    // Asks for the entry itself. The first two rows show that in Wine's view the handle is on the
    // target all the same.
    ASSERT_EQ(STATUS_SUCCESS, openRelative(directory, row.name, &entry,
                                           FILE_OPEN_REPARSE_POINT))
        << label;
    // The two queries give the same path with different beginnings: the native name starts with
    // the drive, and the final path starts with the volume's device. Code that compares them has
    // to allow for that.
    EXPECT_EQ("\\??\\C:" + row.reported, nativeNameOf(entry).name) << label;
    EXPECT_EQ("\\Device\\HarddiskVolume1" + row.reported, finalPath(entry))
        << label;
    CloseHandle(entry);
    CloseHandle(directory);
  }
}

// ---------------------------------------------------------------- faults

TEST_F(EmulatedHandles, FaultsOnTheHandleOperations) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addHardLink("C:\\d\\g", "C:\\d\\f"));
  HANDLE d = openPath("C:\\d");
  // Native calls report the status of the armed error.
  struct Row {
    DWORD error;
    NTSTATUS status;
  };
  // A fault is armed with a Win32 error, and the native call answers with the matching status. The
  // pairs are not always alike in name: ERROR_FILE_NOT_FOUND becomes STATUS_OBJECT_NAME_NOT_FOUND.
  const Row rows[] = {
      {ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {ERROR_TOO_MANY_OPEN_FILES, STATUS_TOO_MANY_OPENED_FILES},
      {ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
      {ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
  };
  alignas(8) BYTE buffer[256];
  IO_STATUS_BLOCK status = {};
  for (const Row &row : rows) {
    // Arms the next call of this operation only, so each row arms it anew and the other calls of
    // the test are left alone.
    emulated::failCall(Op::NtOpenFile, 1, row.error);
    HANDLE h = nullptr;
    EXPECT_EQ(row.status, openRelative(d, u"f", &h)) << row.error;
    EXPECT_EQ(nullptr, h) << row.error;
    HANDLE f = openPath("C:\\d\\f");
    emulated::failCall(Op::NtQueryInformationFile, 1, row.error);
    EXPECT_EQ(row.status,
              NtQueryInformationFile(f, &status, buffer, sizeof(buffer),
                                     FileHardLinkInformation))
        << row.error;
    CloseHandle(f);
  }
  // On a path: the native open of a name below a root, and by path.
  emulated::failOnPath(Op::NtOpenFile, "C:\\d\\f", ERROR_ACCESS_DENIED);
  emulated::failOnPath(Op::CreateFileW, "C:\\d\\g", ERROR_NOT_ENOUGH_MEMORY);
  HANDLE h = nullptr;
  // The fault is armed under a full path and must match an open that gives only a directory handle
  // and the name "f".
  EXPECT_EQ(STATUS_ACCESS_DENIED, openRelative(d, u"f", &h));
  SetLastError(kSentinel);
  EXPECT_EQ(INVALID_HANDLE_VALUE, openPath("C:\\d\\G"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
  // On an object: whichever name it was opened by, or by its identity.
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\d\\f",
                       ERROR_ACCESS_DENIED);
  emulated::failOnPath(Op::GetKernelObjectSecurity, "C:\\d\\g",
                       ERROR_INVALID_PARAMETER);
  FILE_ID_DESCRIPTOR id = {};
  id.dwSize = sizeof(id);
  id.Type = FileIdType;
  id.FileId.QuadPart = static_cast<LONGLONG>(emulated::fileId("C:\\d\\f"));
  // Opened by identity, so no name is involved in the open. One fault was armed through "f" and
  // the other through its hard link "g"; both must strike here because they belong to the object.
  h = OpenFileById(d, &id, kAll, 0, nullptr, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  std::vector<uint8_t> granting = descriptorGranting(32);
  SetLastError(kSentinel);
  EXPECT_FALSE(
      SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, granting.data()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  DWORD error = 0;
  EXPECT_TRUE(kernelDescriptor(h, &error).empty());
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error);
  // A write that fails is not recorded, so the log lists only the changes that took effect.
  EXPECT_TRUE(emulated::writeLog().empty());
  CloseHandle(h);
  // A failing close keeps the handle open.
  emulated::failCall(Op::CloseHandle, 1, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(d));
  // Only d is still open at this point. The failed close must not release it, and the second
  // close, with the fault used up, does.
  EXPECT_EQ(1u, emulated::openHandles());
  EXPECT_EQ(1u, emulated::failuresInjected(Op::CloseHandle));
  EXPECT_TRUE(CloseHandle(d));
  EXPECT_STREQ("NtQueryInformationFile",
               emulated::opName(Op::NtQueryInformationFile));
  EXPECT_STREQ("GetFullPathNameW", emulated::opName(Op::GetFullPathNameW));
  // Five calls in the loop and one against the armed path. Calls that an injected fault ended are
  // counted like any other.
  EXPECT_EQ(6u, emulated::callCount(Op::NtOpenFile));
}

}  // namespace
