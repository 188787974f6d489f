// The files' contents as the platform keeps them, where the saved record
// relies on it: CREATE_NEW never opens what exists (a file, a link, even
// one that leads nowhere), the new file gets the DACL of the caller's
// descriptor with its control bits, reads and writes move one position,
// a flush hands what was written to the disk, and the rights are checked.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "sddl.h"
#include "volume.h"

namespace {

using emulated::widen;

class EmulatedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  }
  void TearDown() override { emulated::reset(); }
};

HANDLE createNew(const std::string &path, DWORD access,
                 PSECURITY_DESCRIPTOR descriptor = nullptr) {
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  return CreateFileW(widen(path).c_str(), access, 0,
                     descriptor != nullptr ? &attributes : nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What exists under the name is never opened: the open fails and the
// object keeps its contents.
TEST_F(EmulatedFilesTest, CreateNewRefusesEveryNameTaken) {
  ASSERT_TRUE(emulated::addFile("C:\\d\\file"));
  ASSERT_TRUE(emulated::setFileData("C:\\d\\file", {1, 2, 3}));
  ASSERT_TRUE(emulated::addLink("C:\\d\\link", "C:\\d\\file", false));
  ASSERT_TRUE(emulated::addLink("C:\\d\\dangling", "C:\\d\\none", false));
  ASSERT_TRUE(emulated::addDirectory("C:\\d\\sub"));
  struct Row {
    const char *path;
    DWORD error;
  };
  const Row rows[] = {
      {"C:\\d\\file", ERROR_FILE_EXISTS},
      {"C:\\d\\FILE", ERROR_FILE_EXISTS},
      {"C:\\d\\link", ERROR_FILE_EXISTS},
      {"C:\\d\\dangling", ERROR_FILE_EXISTS},
      {"C:\\d\\sub", ERROR_FILE_EXISTS},
      {"C:\\d\\missing\\new", ERROR_PATH_NOT_FOUND},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(createNew(row.path, GENERIC_WRITE), INVALID_HANDLE_VALUE)
        << row.path;
    EXPECT_EQ(GetLastError(), row.error) << row.path;
  }
  EXPECT_EQ(emulated::fileData("C:\\d\\file"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(emulated::exists("C:\\d\\none"));
  EXPECT_EQ(emulated::openHandles(), 0u);
}

// The new file gets the DACL of the descriptor, protection included, and
// the default owner.
TEST_F(EmulatedFilesTest, CreateNewTakesTheDescriptorsDacl) {
  std::vector<uint8_t> acl = sddl::acl("(A;;FA;;;BA)(A;;FA;;;SY)");
  alignas(8) BYTE descriptor[sizeof(SECURITY_DESCRIPTOR)];
  ASSERT_TRUE(
      InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(
      descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED,
                                           SE_DACL_PROTECTED));
  HANDLE file = createNew("C:\\d\\r", GENERIC_WRITE, descriptor);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(securityOf("C:\\d\\r"),
            "O:BAG:SYD:P(A;;0x1F01FF;;;BA)(A;;0x1F01FF;;;SY)");
  // Only the inheritance bits may be set this way.
  EXPECT_FALSE(SetSecurityDescriptorControl(descriptor, SE_DACL_PRESENT,
                                            SE_DACL_PRESENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The owner of a new file: the one its descriptor names, if the token can
// give it (its default owner, or Administrators where the token may name
// that group), else nothing is created; the token's default owner when the
// descriptor names none.
TEST_F(EmulatedFilesTest, CreateNewGivesTheOwnerTheTokenAllows) {
  const std::vector<uint8_t> user = sddl::sid("S-1-5-21-1-2-3-1000");
  struct Row {
    bool userOwnsByDefault;
    bool administratorsAssignable;
    const char *named;  // SDDL SID, or nullptr for none
    const char *owner;  // SDDL owner of the new file, or nullptr: refused
  };
  const Row rows[] = {
      {false, true, nullptr, "BA"},
      {false, true, "BA", "BA"},
      {false, true, "SY", nullptr},
      {true, true, nullptr, "S-1-5-21-1-2-3-1000"},
      {true, true, "BA", "BA"},
      {true, true, "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000"},
      {true, false, "BA", nullptr},
      {true, false, "BU", nullptr},
  };
  int index = 0;
  for (const Row &row : rows) {
    emulated::setTokenOwners(row.userOwnsByDefault ? user : sddl::sid("BA"),
                             row.administratorsAssignable);
    std::vector<uint8_t> named =
        row.named ? sddl::sid(row.named) : std::vector<uint8_t>();
    alignas(8) BYTE descriptor[sizeof(SECURITY_DESCRIPTOR)];
    ASSERT_TRUE(
        InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION));
    if (row.named) {
      ASSERT_TRUE(SetSecurityDescriptorOwner(descriptor, named.data(), FALSE));
    }
    std::string path = "C:\\d\\r" + std::to_string(index++);
    HANDLE file = createNew(path, GENERIC_WRITE, descriptor);
    std::string where = path + " named " + (row.named ? row.named : "none");
    if (row.owner == nullptr) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE) << where;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OWNER))
          << where;
      EXPECT_FALSE(emulated::exists(path)) << where;
      continue;
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << where;
    CloseHandle(file);
    EXPECT_EQ(securityOf(path).substr(0, securityOf(path).find('G')),
              std::string("O:") + row.owner)
        << where;
  }
}

// Writes and reads move one position per handle; a read at the end reads
// nothing and succeeds; a flush makes what was written durable; the
// rights of the handle are checked.
TEST_F(EmulatedFilesTest, ReadsWritesAndFlushes) {
  HANDLE file = createNew("C:\\d\\f", GENERIC_WRITE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &count, nullptr));
  ASSERT_TRUE(WriteFile(file, "de", 2, &count, nullptr));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(emulated::durableBytes("C:\\d\\f"), 0u);
  char buffer[8];
  EXPECT_FALSE(ReadFile(file, buffer, 8, &count, nullptr));  // no read right
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(FlushFileBuffers(file));
  EXPECT_EQ(emulated::durableBytes("C:\\d\\f"), 5u);
  CloseHandle(file);

  HANDLE reader = CreateFileW(u"C:\\d\\f", GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_FALSE(FlushFileBuffers(reader));
  ASSERT_TRUE(ReadFile(reader, buffer, 4, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "abcd");
  ASSERT_TRUE(ReadFile(reader, buffer, 4, &count, nullptr));
  EXPECT_EQ(std::string(buffer, count), "e");
  ASSERT_TRUE(ReadFile(reader, buffer, 4, &count, nullptr));
  EXPECT_EQ(count, 0u);
  BY_HANDLE_FILE_INFORMATION information;
  ASSERT_TRUE(GetFileInformationByHandle(reader, &information));
  EXPECT_EQ(information.nFileSizeLow, 5u);
  EXPECT_EQ(information.dwVolumeSerialNumber, 0x5E7DE0A1u);
  EXPECT_EQ((static_cast<uint64_t>(information.nFileIndexHigh) << 32) |
                information.nFileIndexLow,
            emulated::fileId("C:\\d\\f"));
  CloseHandle(reader);
  // A file written alone (another program) replaces the contents whole.
  ASSERT_TRUE(emulated::setFileData("C:\\d\\f", {9}));
  EXPECT_EQ(emulated::fileData("C:\\d\\f"), (std::vector<uint8_t>{9}));
}

}  // namespace
