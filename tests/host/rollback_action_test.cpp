// The installer's rollback and commit on the emulated session: the
// immediate action sets the run's value once; the deferred action keeps a
// saved record per request ("record=BASE" first in its data), fails when a
// record cannot be written; the rollback action writes every recorded DACL
// back, also from a record cut short, and deletes the records; the commit
// action deletes them; both refuse to run as immediate actions.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_call.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "hex.h"
#include "msi/set_permissions_ca.h"
#include "sddl.h"
#include "setperm.h"
#include "volume.h"

namespace {

using emulated::Op;
using emulated::widen;
using Paths = std::vector<std::string>;

const char kBase[] = "C:\\Installer\\setperm-{P}-run-SetPermissions";
const char kRecord1[] = "C:\\Installer\\setperm-{P}-run-SetPermissions-1.rec";
const char kRecord2[] = "C:\\Installer\\setperm-{P}-run-SetPermissions-2.rec";
const std::string kData =
    std::string("record=") + kBase + "|standard=C:\\t\\|admins-only=C:\\f.txt";
// Every object the data's requests change, in walk order.
const Paths kObjects = {"C:\\t", "C:\\t\\d", "C:\\t\\d\\b.txt", "C:\\t\\a.txt",
                        "C:\\f.txt"};

// The DACL part of an object's descriptor, every byte, in hex.
std::string daclBytes(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return "<no object>";
  std::vector<uint8_t> bytes =
      emulated::selfRelativeDescriptor(security, DACL_SECURITY_INFORMATION);
  return hex::bytes(bytes.data(), bytes.size());
}

bool exists(const std::string &path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string property(const char16_t *name) {
  WCHAR value[64] = {0};
  DWORD length = 64;
  if (MsiGetPropertyW(emulated::installHandle(), name, value, &length) !=
      ERROR_SUCCESS)
    return "<unreadable>";
  return emulated::narrow(value);
}

action::Run runAs(int mode, UINT (*entry)(MSIHANDLE), const std::string &data) {
  emulated::setRunMode(mode);
  emulated::setProperty("CustomActionData", data);
  size_t before = emulated::messages().size();
  action::Run run;
  run.status = entry(emulated::installHandle());
  std::vector<emulated::Message> all = emulated::messages();
  for (size_t i = before; i < all.size(); i++)
    if (all[i].kind == INSTALLMESSAGE_INFO) run.log.push_back(all[i].text);
  return run;
}

bool logHas(const action::Run &run, const std::string &line) {
  for (const std::string &logged : run.log)
    if (logged == line) return true;
  return false;
}

class RollbackActionTest : public EmulatedTest {
 protected:
  void SetUp() override {
    EmulatedTest::SetUp();
    ASSERT_TRUE(emulated::addDirectory("C:\\Installer"));
    for (const char *path : {"C:\\t", "C:\\t\\d"})
      ASSERT_TRUE(emulated::addDirectory(path));
    for (const char *path : {"C:\\t\\a.txt", "C:\\t\\d\\b.txt", "C:\\f.txt"})
      ASSERT_TRUE(emulated::addFile(path));
    // DACLs the lockdown replaces: protected, explicit, inherited, null.
    ASSERT_TRUE(emulated::setSecurity(
        "C:\\t", sddl::security("D:P(A;OICI;FA;;;BA)(A;OICI;0x1200A9;;;BU)")));
    ASSERT_TRUE(emulated::setSecurity(
        "C:\\t\\a.txt", sddl::security("D:(A;;FA;;;WD)(A;ID;FR;;;BU)")));
    ASSERT_TRUE(emulated::setSecurity("C:\\f.txt", sddl::security("D:NULL")));
    for (const std::string &path : kObjects) before_[path] = daclBytes(path);
    emulated::clearWriteLog();
  }

  void expectAllRestored(const char *label) {
    for (const std::string &path : kObjects)
      EXPECT_EQ(daclBytes(path), before_[path]) << label << ": " << path;
  }

  std::map<std::string, std::string> before_;
};

// The immediate action sets SetPermRun once per run (time and process, in
// hex) and keeps it on a second call; a property it cannot set fails it.
TEST_F(RollbackActionTest, ImmediateActionSetsTheRunValueOnce) {
  action::Run first = runAs(0, SetPermissionsCA, "");
  EXPECT_EQ(first.status, static_cast<UINT>(ERROR_SUCCESS));
  std::string value = property(u"SetPermRun");
  ASSERT_EQ(value.size(), 25u) << value;
  EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF-"), std::string::npos)
      << value;
  EXPECT_EQ(value[16], '-');
  EXPECT_EQ(value.substr(17), "00001234");  // the emulated process
  runAs(0, SetPermissionsCA, "");
  EXPECT_EQ(property(u"SetPermRun"), value);
  EXPECT_TRUE(writtenTargets().empty());

  emulated::reset();
  SetUp();
  emulated::failCall(Op::MsiSetPropertyW, 1, ERROR_INVALID_HANDLE, true);
  action::Run failed = runAs(0, SetPermissionsCA, "");
  EXPECT_EQ(failed.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_TRUE(
      logHas(failed, "setperm: the run's value (SetPermRun) cannot be set"));
}

// A run that succeeds: one record per request, then the commit deletes
// them and the new DACLs stay. A run that fails after the action: the
// rollback writes every old DACL back byte for byte and deletes the
// records.
TEST_F(RollbackActionTest, RecordsPerRequestCommitDeletesRollbackRestores) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    emulated::reset();
    SetUp();
    action::Run deferred = runAs(MSIRUNMODE_SCHEDULED, SetPermissionsCA, kData);
    EXPECT_EQ(deferred.status, static_cast<UINT>(ERROR_SUCCESS));
    EXPECT_EQ(writtenTargets(), kObjects);
    EXPECT_TRUE(exists(kRecord1));
    EXPECT_TRUE(exists(kRecord2));
    std::map<std::string, std::string> after;
    for (const std::string &path : kObjects) after[path] = daclBytes(path);
    emulated::clearWriteLog();

    if (commit) {
      action::Run run = runAs(MSIRUNMODE_COMMIT, SetPermissionsCommitCA, kData);
      EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS));
      EXPECT_TRUE(run.log.empty());
      EXPECT_TRUE(writtenTargets().empty());
      for (const std::string &path : kObjects)
        EXPECT_EQ(daclBytes(path), after[path]) << path;
    } else {
      action::Run run =
          runAs(MSIRUNMODE_ROLLBACK, SetPermissionsRollbackCA, kData);
      EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS));
      EXPECT_EQ(run.log,
                (Paths{std::string("setperm: rollback from ") + kRecord1 +
                           ": SETPERM_OK (record: accepted)",
                       std::string("setperm: rollback from ") + kRecord2 +
                           ": SETPERM_OK (record: accepted)"}));
      EXPECT_EQ(writtenTargets(), kObjects);
      expectAllRestored("rollback");
    }
    EXPECT_FALSE(exists(kRecord1));
    EXPECT_FALSE(exists(kRecord2));
    // A second commit or rollback finds nothing to do.
    emulated::clearWriteLog();
    action::Run again = runAs(
        commit ? MSIRUNMODE_COMMIT : MSIRUNMODE_ROLLBACK,
        commit ? SetPermissionsCommitCA : SetPermissionsRollbackCA, kData);
    EXPECT_EQ(again.status, static_cast<UINT>(ERROR_SUCCESS));
    EXPECT_TRUE(again.log.empty());
    EXPECT_TRUE(writtenTargets().empty());
    expectNothingLeft();
  }
}

// A deferred action stopped midway: the record's nth write fails (after
// the header, after some objects), or the record's name is taken. The
// action fails, and the rollback restores what the records hold (a
// record cut short as far as it goes) and deletes them; every object is
// back at its old DACL.
TEST_F(RollbackActionTest, RollbackRestoresARecordCutShort) {
  for (unsigned long nth : {1ul, 2ul, 3ul, 5ul}) {
    SCOPED_TRACE("write " + std::to_string(nth) + " fails");
    emulated::reset();
    SetUp();
    emulated::failCall(Op::WriteFile, nth, ERROR_DISK_FULL, true);
    action::Run deferred = runAs(MSIRUNMODE_SCHEDULED, SetPermissionsCA, kData);
    EXPECT_EQ(deferred.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
    EXPECT_TRUE(
        logHas(deferred, std::string("setperm: the record ") + kRecord1 +
                             " could not be created or written (it must be "
                             "new): stopped before the next write"));
    emulated::failCall(Op::WriteFile, 0, 0, false);
    runAs(MSIRUNMODE_ROLLBACK, SetPermissionsRollbackCA, kData);
    expectAllRestored("cut short");
    EXPECT_FALSE(exists(kRecord1));
    EXPECT_FALSE(exists(kRecord2));
    expectNothingLeft();
  }
}

TEST_F(RollbackActionTest, TakenRecordNameFailsTheRequestAndKeepsTheFile) {
  ASSERT_TRUE(emulated::addFile(kRecord1));
  action::Run deferred = runAs(MSIRUNMODE_SCHEDULED, SetPermissionsCA, kData);
  EXPECT_EQ(deferred.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_TRUE(logHas(
      deferred,
      action::itemSummary("C:\\t", "standard", "SETPERM_RECORD_FAILED", 0, 0)));
  // The first tree is left alone; the second request has its own record.
  EXPECT_EQ(writtenTargets(), (Paths{"C:\\f.txt"}));
  for (const char *path : {"C:\\t", "C:\\t\\a.txt"})
    EXPECT_EQ(daclBytes(path), before_[path]) << path;
  EXPECT_TRUE(exists(kRecord1));
}

// Rollback and commit actions that a package left immediate (its types
// not set after the build) fail the installation and touch nothing; data
// without a record item, or with a bad one, changes nothing either.
TEST_F(RollbackActionTest, WrongModeOrDataTouchesNothing) {
  runAs(MSIRUNMODE_SCHEDULED, SetPermissionsCA, kData);
  emulated::clearWriteLog();
  for (bool rollback : {true, false}) {
    action::Run run = runAs(
        0, rollback ? SetPermissionsRollbackCA : SetPermissionsCommitCA, kData);
    EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
    ASSERT_EQ(run.log.size(), 1u);
    EXPECT_NE(run.log[0].find("runs as an immediate action"),
              std::string::npos);
  }
  struct Row {
    const char *data;
    const char *line;
  };
  const Row rows[] = {
      {"standard=C:\\t",
       "setperm: CustomActionData names no record (record=BASE)"},
      {"record=Installer\\x|standard=C:\\t",
       "setperm: CustomActionData item 1 of 2 \"record=Installer\\x\": the "
       "path is relative: it needs a drive or a share"},
      {"record=C:\\Installer\\x",
       "setperm: CustomActionData item 1 of 1 \"record=C:\\Installer\\x\": a "
       "record item and no request"},
  };
  for (const Row &row : rows) {
    for (int mode : {MSIRUNMODE_ROLLBACK, MSIRUNMODE_COMMIT}) {
      action::Run run =
          runAs(mode,
                mode == MSIRUNMODE_ROLLBACK ? SetPermissionsRollbackCA
                                            : SetPermissionsCommitCA,
                row.data);
      EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS)) << row.data;
      EXPECT_EQ(run.log, (Paths{row.line})) << row.data;
    }
  }
  EXPECT_TRUE(writtenTargets().empty());
  EXPECT_TRUE(exists(kRecord1));
  EXPECT_TRUE(exists(kRecord2));
}

}  // namespace
