// The dry run, the saved record and the restore, on the emulated volume:
// the dry run names exactly what the real call then writes and writes
// nothing; a save then a restore gives every old DACL back byte for byte;
// a restore after the tree changed writes only objects met at their own
// recorded path; hostile records are refused with their reason; and a
// record that cannot be written stops the call with every changed object
// in it.

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/set_permissions.h"
#include "sddl.h"
#include "setperm.h"
#include "sweep.h"
#include "volume.h"
#include "walk_support.h"
#include "walk/saved_record.h"
#include "walk/walk_options.h"

namespace {

using emulated::narrow;
using emulated::Op;
using emulated::widen;
typedef std::vector<std::string> Paths;
typedef std::vector<uint8_t> Bytes;

// Bytes as hex, so that a failure shows them whole and short.
std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

const char kRecords[] = "C:\\records";
const char kRecord[] = "C:\\records\\r1";

// What a walk told its reporter.
struct Reports {
  std::map<std::string, std::string> wouldWrite;  // path -> "D:..." entries
  std::vector<std::pair<ObjectEvent, std::string>> events;
};

void collect(void *context, const ObjectReport *report) {
  Reports *reports = static_cast<Reports *>(context);
  std::string path = narrow(report->path);
  reports->events.push_back({report->event, path});
  if (report->event != OBJECT_WOULD_WRITE) return;
  Bytes acl(8, 0);
  for (DWORD i = 0; i < report->aceCount; i++) {
    const BYTE *ace = reinterpret_cast<const BYTE *>(report->aces[i]);
    acl.insert(acl.end(), ace, ace + report->aces[i]->Header.AceSize);
  }
  acl[0] = ACL_REVISION;
  acl[2] = static_cast<uint8_t>(acl.size());
  acl[3] = static_cast<uint8_t>(acl.size() >> 8);
  acl[4] = static_cast<uint8_t>(report->aceCount);
  reports->wouldWrite[path] = "D:" + sddl::formatAcl(acl);
}

Paths takePaths(FailedPath *failed) {
  Paths paths;
  for (FailedPath *node = failed; node != nullptr; node = node->next)
    paths.push_back(narrow(node->widePath));
  freeFailedPaths(failed);
  return paths;
}

// One lockdown with options: a dry run, or a save to record.
int lockdown(const std::string &top, int mode, bool dryRun,
             const std::string &record, Reports *reports, Paths *failed) {
  std::u16string wideTop = widen(top);
  std::u16string wideRecord = widen(record);
  WalkReporter reporter = {collect, reports};
  RequestOptions request = {
      dryRun, record.empty() ? nullptr : wideRecord.c_str(), &reporter};
  FailedPath *list = nullptr;
  int result = setPermissionsWithOptions(wideTop.c_str(), mode, nullptr,
                                         &request, &list);
  *failed = takePaths(list);
  return result;
}

int save(const std::string &top, int mode, Paths *failed,
         const std::string &record = kRecord) {
  Reports ignored;
  return lockdown(top, mode, false, record, &ignored, failed);
}

int restore(Reports *reports, Paths *failed, RecordRefusal *refusal,
            bool acceptTruncated = false, const std::string &record = kRecord) {
  std::u16string wideRecord = widen(record);
  WalkReporter reporter = {collect, reports};
  FailedPath *list = nullptr;
  int result = restoreFromRecord(wideRecord.c_str(), acceptTruncated, &reporter,
                                 nullptr, &list, refusal);
  *failed = takePaths(list);
  return result;
}

// The DACL part of an object's descriptor as the platform hands it out:
// control bits, the DACL's state and every byte of it, in hex.
std::string daclBytes(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return "<no object>";
  return hex(
      emulated::selfRelativeDescriptor(security, DACL_SECURITY_INFORMATION));
}

// Every file and directory of the volume, by path, with its DACL bytes.
std::map<std::string, std::string> snapshot(const sweep::Scenario &scenario) {
  std::map<std::string, std::string> bytes;
  for (const sweep::Entry &entry : scenario.entries) {
    if (entry.kind == sweep::Entry::File ||
        entry.kind == sweep::Entry::Directory)
      bytes[entry.path] = daclBytes(entry.path);
  }
  return bytes;
}

std::set<std::string> writtenPaths() {
  std::set<std::string> paths;
  for (const emulated::Write &write : emulated::writeLog())
    paths.insert(write.path);
  return paths;
}

// The records directory, outside every tree, and a volume built for the
// scenario.
bool buildWithRecords(const sweep::Scenario &scenario, sweep::Tree *tree) {
  return sweep::build(scenario, tree) && emulated::addDirectory(kRecords);
}

// Scenarios of the sweeps, and one of DACLs that carry every control bit
// and state a restore must give back.
std::vector<sweep::Scenario> scenarios() {
  std::vector<sweep::Scenario> all = sweep::scenarios();
  all.push_back(
      sweep::Scenario("CraftedControls")
          .on("C:\\c")
          .over({
              sweep::directory("C:\\c", "D:PAI(A;OICI;FA;;;SY)(A;;FA;;;BU)"),
              sweep::file("C:\\c\\protected", "D:P(A;;FA;;;BA)"),
              sweep::file("C:\\c\\inherited",
                          "D:AI(A;ID;FA;;;SY)(D;ID;WD;;;AU)(A;;0x1200A9;;;AU)"),
              sweep::file("C:\\c\\required", "D:AR(A;;FA;;;WD)"),
              sweep::file("C:\\c\\null", "D:NULL"),
              sweep::file("C:\\c\\empty", "D:"),
              sweep::file("C:\\c\\absent", "O:BAG:SY"),
              sweep::directory("C:\\c\\d", "D:P"),
              sweep::file("C:\\c\\d\\objects",
                          "D:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;BA)"
                          "(XA;;FA;;;AU;0102)(#7;;0x1;;;SY)"),
          }));
  return all;
}

std::string scenarioName(
    const ::testing::TestParamInfo<sweep::Scenario> &info) {
  return info.param.name;
}

class RecordScenarioTest : public EmulatedTestWithParam<sweep::Scenario> {};

// The dry run writes nothing and hands back what the real call hands back,
// less the writes that fail only when tried; what it says it would write
// is what the real call writes, object by object.
TEST_P(RecordScenarioTest, DryRunNamesWhatTheCallWrites) {
  const sweep::Scenario &scenario = GetParam();
  sweep::Tree tree;
  ASSERT_TRUE(buildWithRecords(scenario, &tree));
  std::map<std::string, std::string> before = snapshot(scenario);
  Reports reports;
  Paths dryFailed;
  int dry = lockdown(scenario.rootPath, scenario.mode, true, "", &reports,
                     &dryFailed);
  EXPECT_TRUE(emulated::writeLog().empty());
  EXPECT_EQ(snapshot(scenario), before);
  EXPECT_TRUE(!emulated::exists(kRecord));

  Paths realFailed;
  Reports ignored;
  int real = lockdown(scenario.rootPath, scenario.mode, false, "", &ignored,
                      &realFailed);
  std::map<std::string, std::string> written;
  for (const emulated::Write &write : emulated::writeLog())
    written[write.path] = daclOf(write.target);
  // Every write the real call made, the dry run named with its entries;
  // what the dry run named and the real call did not write failed then.
  for (const auto &write : written)
    EXPECT_EQ(reports.wouldWrite[write.first], write.second) << write.first;
  Paths refusedOnWrite;
  for (const auto &named : reports.wouldWrite)
    if (written.count(named.first) == 0) refusedOnWrite.push_back(named.first);
  std::set<std::string> expectedFailed(dryFailed.begin(), dryFailed.end());
  expectedFailed.insert(refusedOnWrite.begin(), refusedOnWrite.end());
  EXPECT_EQ(std::set<std::string>(realFailed.begin(), realFailed.end()),
            expectedFailed);
  if (refusedOnWrite.empty()) {
    EXPECT_EQ(dryFailed, realFailed);
    EXPECT_EQ(dry, real);
  }
}

// A save writes what the plain call writes; the restore then gives back
// every object's DACL, its state and control bits byte for byte, and
// writes nothing outside the tree.
TEST_P(RecordScenarioTest, SaveThenRestoreGivesBackEveryByte) {
  const sweep::Scenario &scenario = GetParam();
  sweep::Tree tree;
  ASSERT_TRUE(buildWithRecords(scenario, &tree));
  std::map<std::string, std::string> before = snapshot(scenario);
  Paths failed;
  int saved = save(scenario.rootPath, scenario.mode, &failed);
  EXPECT_EQ(failed, scenario.failedWithoutFault);
  EXPECT_EQ(saved,
            scenario.failedWithoutFault.empty() ? SETPERM_OK : SETPERM_FAILED);
  EXPECT_EQ(emulated::writeLog().empty(),
            scenario.unwrittenWithoutFault.size() == tree.objects.size());
  EXPECT_EQ(emulated::durableBytes(kRecord),
            emulated::fileData(kRecord).size());
  // The record's own DACL: Administrators and LocalSystem alone, protected.
  EXPECT_EQ(daclOf(kRecord), "D:P(A;;0x1F01FF;;;BA)(A;;0x1F01FF;;;SY)");

  Reports reports;
  RecordRefusal refusal = RECORD_DAMAGED;
  Paths restoreFailed;
  restore(&reports, &restoreFailed, &refusal);
  EXPECT_EQ(refusal, RECORD_ACCEPTED);
  EXPECT_EQ(snapshot(scenario), before);
  EXPECT_TRUE(walk::writesOutside(scenario.rootTarget).empty());
  // What fails on the restore is what failed on the save.
  for (const std::string &path : restoreFailed)
    EXPECT_NE(std::find(failed.begin(), failed.end(), path), failed.end())
        << path;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecordScenarioTest,
                         ::testing::ValuesIn(scenarios()), scenarioName);

class RestoreTest : public EmulatedTest {
 protected:
  // A tree of files with DACLs of their own, saved.
  void saveTree() {
    ASSERT_TRUE(emulated::addDirectory(kRecords));
    ASSERT_TRUE(emulated::addDirectory("C:\\outside"));
    ASSERT_TRUE(emulated::addFile("C:\\outside\\o.txt"));
    ASSERT_TRUE(emulated::addDirectory("C:\\t"));
    ASSERT_TRUE(emulated::addDirectory("C:\\t\\sub"));
    for (const char *name : {"a", "b", "c", "d", "e", "f", "g"}) {
      std::string path = std::string("C:\\t\\") + name + ".txt";
      ASSERT_TRUE(emulated::addFile(path));
      ASSERT_TRUE(emulated::setSecurity(
          path,
          sddl::security(std::string("D:P(A;;FA;;;BA)(A;;0x") +
                         std::to_string(1 + (name[0] - 'a')) + ";;;BU)")));
    }
    for (const char *path :
         {"C:\\t", "C:\\t\\sub", "C:\\t\\a.txt", "C:\\t\\b.txt", "C:\\t\\c.txt",
          "C:\\t\\d.txt", "C:\\t\\e.txt", "C:\\t\\f.txt", "C:\\t\\g.txt"})
      before_[path] = daclBytes(path);
    Paths failed;
    ASSERT_EQ(save("C:\\t", 0, &failed), SETPERM_OK);
    emulated::clearWriteLog();
  }

  std::map<std::string, std::string> before_;
};

// After the lockdown the tree changes as another program changes it; the
// restore writes back only the objects met at their recorded path,
// reports the rest, and leaves alone what the record does not hold.
TEST_F(RestoreTest, AfterMovesSwapsLinksDeletesAndAdds) {
  saveTree();
  std::string outsideBefore = daclOf("C:\\outside\\o.txt");
  ASSERT_TRUE(emulated::renameEntry("C:\\t\\a.txt", "C:\\t\\sub\\a2.txt"));
  ASSERT_TRUE(emulated::removeEntry("C:\\t\\b.txt"));
  ASSERT_TRUE(emulated::addLink("C:\\t\\b.txt", "C:\\outside\\o.txt", false));
  ASSERT_TRUE(emulated::removeEntry("C:\\t\\c.txt"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\c.txt"));
  ASSERT_TRUE(emulated::removeEntry("C:\\t\\d.txt"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\n.txt"));
  ASSERT_TRUE(emulated::exchangeEntries("C:\\t\\f.txt", "C:\\t\\g.txt"));
  // A change after the lockdown is overwritten by the restore.
  ASSERT_TRUE(
      emulated::setSecurity("C:\\t\\e.txt", sddl::security("D:(A;;FA;;;WD)")));
  std::string moved = daclOf("C:\\t\\sub\\a2.txt");
  std::string replaced = daclOf("C:\\t\\c.txt");
  std::string added = daclOf("C:\\t\\n.txt");
  std::string swapped = daclOf("C:\\t\\f.txt");

  Reports reports;
  Paths failed;
  RecordRefusal refusal = RECORD_DAMAGED;
  EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_FAILED);
  EXPECT_EQ(refusal, RECORD_ACCEPTED);
  for (const char *path : {"C:\\t", "C:\\t\\sub", "C:\\t\\e.txt"})
    EXPECT_EQ(daclBytes(path), before_[path]) << path;
  EXPECT_EQ(daclOf("C:\\t\\sub\\a2.txt"), moved);
  EXPECT_EQ(daclOf("C:\\t\\c.txt"), replaced);
  EXPECT_EQ(daclOf("C:\\t\\n.txt"), added);
  EXPECT_EQ(daclOf("C:\\t\\f.txt"), swapped);
  EXPECT_EQ(daclOf("C:\\outside\\o.txt"), outsideBefore);
  EXPECT_EQ(writtenPaths(),
            (std::set<std::string>{"C:\\t", "C:\\t\\sub", "C:\\t\\e.txt"}));

  std::multiset<std::pair<ObjectEvent, std::string>> events(
      reports.events.begin(), reports.events.end());
  for (const auto &expected : std::vector<std::pair<ObjectEvent, std::string>>{
           {OBJECT_RESTORED, "C:\\t"},
           {OBJECT_RESTORED, "C:\\t\\sub"},
           {OBJECT_RESTORED, "C:\\t\\e.txt"},
           {OBJECT_NOT_RECORDED, "C:\\t\\c.txt"},
           {OBJECT_NOT_RECORDED, "C:\\t\\n.txt"},
           {RECORD_ELSEWHERE, "C:\\t\\a.txt"},
           {RECORD_ELSEWHERE, "C:\\t\\f.txt"},
           {RECORD_ELSEWHERE, "C:\\t\\g.txt"},
           {RECORD_NOT_FOUND, "C:\\t\\b.txt"},
           {RECORD_NOT_FOUND, "C:\\t\\c.txt"},
           {RECORD_NOT_FOUND, "C:\\t\\d.txt"},
       })
    EXPECT_EQ(events.count(expected), 1u) << expected.second;
  // The link is left alone as the lockdown leaves it; the records not
  // written back follow, in record order.
  EXPECT_EQ(failed, (Paths{"C:\\t\\b.txt", "C:\\t\\a.txt", "C:\\t\\b.txt",
                           "C:\\t\\c.txt", "C:\\t\\d.txt", "C:\\t\\f.txt",
                           "C:\\t\\g.txt"}));
}

// A record whose top is another object now, or on another volume, is
// refused before anything is written.
TEST_F(RestoreTest, RefusesAnotherTop) {
  for (bool otherVolume : {false, true}) {
    emulated::reset();
    saveTree();
    emulated::clearWriteLog();
    if (otherVolume) {
      emulated::setVolumeSerial(0x12345678);
    } else {
      ASSERT_TRUE(emulated::renameEntry("C:\\t", "C:\\old"));
      ASSERT_TRUE(emulated::addDirectory("C:\\t"));
      ASSERT_TRUE(emulated::renameEntry("C:\\old\\e.txt", "C:\\t\\e.txt"));
    }
    Reports reports;
    Paths failed;
    RecordRefusal refusal = RECORD_ACCEPTED;
    EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_RECORD_REFUSED);
    EXPECT_EQ(refusal, RECORD_OTHER_TOP);
    EXPECT_TRUE(emulated::writeLog().empty());
    EXPECT_TRUE(failed.empty());
  }
}

// ------------------------------------------------------ hostile records

uint32_t crc32(const uint8_t *bytes, size_t length, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < length; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put(Bytes *bytes, uint64_t value, int size) {
  for (int i = 0; i < size; i++)
    bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putText(Bytes *bytes, const std::u16string &text) {
  for (char16_t c : text) put(bytes, c, 2);
}

// A record written by hand, checksums and all, for the shapes no lockdown
// writes.
struct Frame {
  uint64_t fileId;
  std::u16string path;
  std::string dacl;  // sddl text of the entries; "" for a null DACL
};

Bytes encodeRecord(uint32_t version, uint64_t topId, const std::string &top,
                   const std::vector<Frame> &frames, bool end = true,
                   uint32_t serial = 0x5E7DE0A1) {
  Bytes bytes = {'S', 'E', 'T', 'P', 'E', 'R', 'M', 0x1A};
  put(&bytes, version, 4);
  put(&bytes, 0, 4);
  put(&bytes, serial, 4);
  put(&bytes, 0, 4);
  put(&bytes, topId, 8);
  std::u16string wideTop = widen(top);
  put(&bytes, wideTop.size(), 4);
  uint32_t crc = crc32(bytes.data(), 36);
  Bytes text;
  putText(&text, wideTop);
  crc = crc32(text.data(), text.size(), crc);
  put(&bytes, crc, 4);
  bytes.insert(bytes.end(), text.begin(), text.end());
  uint32_t sequence = 0;
  auto frame = [&](const Bytes &payload) {
    Bytes framed;
    put(&framed, payload.size(), 4);
    framed.insert(framed.end(), payload.begin(), payload.end());
    put(&framed, crc32(framed.data(), framed.size()), 4);
    bytes.insert(bytes.end(), framed.begin(), framed.end());
  };
  for (const Frame &object : frames) {
    Bytes acl = object.dacl.empty() ? Bytes() : sddl::acl(object.dacl);
    Bytes payload = {1, static_cast<uint8_t>(acl.empty() ? 1 : 2), 0, 0};
    put(&payload, sequence++, 4);
    put(&payload, object.fileId, 8);
    put(&payload, object.path.size(), 4);
    put(&payload, acl.size(), 4);
    putText(&payload, object.path);
    payload.insert(payload.end(), acl.begin(), acl.end());
    frame(payload);
  }
  if (end) {
    Bytes payload = {2, 0, 0, 0};
    put(&payload, sequence, 4);
    put(&payload, 0, 4);
    frame(payload);
  }
  return bytes;
}

class HostileRecordTest : public RestoreTest {
 protected:
  // The restore of the record as it stands: refused with this reason, and
  // nothing written.
  void expectRefused(RecordRefusal expected, const std::string &label,
                     bool acceptTruncated = false) {
    emulated::clearWriteLog();
    Reports reports;
    Paths failed;
    RecordRefusal refusal = RECORD_ACCEPTED;
    EXPECT_EQ(restore(&reports, &failed, &refusal, acceptTruncated),
              SETPERM_RECORD_REFUSED)
        << label;
    EXPECT_EQ(refusal, expected) << label;
    EXPECT_TRUE(emulated::writeLog().empty()) << label;
    EXPECT_TRUE(reports.events.empty()) << label;
    expectNothingLeft(label);
  }
};

// Cut anywhere, a record is refused: as truncated at the end of a frame
// or inside one, as damaged where what is left cannot be read; with
// acceptTruncated, a record cut inside or after its frames restores what
// its intact frames hold and nothing else.
TEST_F(HostileRecordTest, RefusesEveryTruncation) {
  saveTree();
  Bytes whole = emulated::fileData(kRecord);
  for (size_t length = 0; length < whole.size(); length++) {
    ASSERT_TRUE(emulated::setFileData(
        kRecord, Bytes(whole.begin(), whole.begin() + length)));
    std::string label = "cut at " + std::to_string(length);
    emulated::clearWriteLog();
    Reports reports;
    Paths failed;
    RecordRefusal refusal = RECORD_ACCEPTED;
    EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_RECORD_REFUSED)
        << label;
    EXPECT_TRUE(refusal == RECORD_TRUNCATED || refusal == RECORD_DAMAGED)
        << label << ": " << recordRefusalText(refusal);
    EXPECT_TRUE(emulated::writeLog().empty()) << label;

    int partial = restore(&reports, &failed, &refusal, true);
    if (partial == SETPERM_RECORD_REFUSED) {
      EXPECT_EQ(refusal, RECORD_DAMAGED) << label;
      EXPECT_TRUE(emulated::writeLog().empty()) << label;
    }
    for (const emulated::Write &write : emulated::writeLog())
      EXPECT_EQ(daclBytes(write.target), before_[write.target]) << label;
  }
}

// A bit flipped anywhere is found.
TEST_F(HostileRecordTest, RefusesEveryBitFlip) {
  saveTree();
  Bytes whole = emulated::fileData(kRecord);
  for (size_t at = 0; at < whole.size(); at++) {
    Bytes flipped = whole;
    flipped[at] ^= static_cast<uint8_t>(1u << (at % 8));
    ASSERT_TRUE(emulated::setFileData(kRecord, flipped));
    emulated::clearWriteLog();
    Reports reports;
    Paths failed;
    RecordRefusal refusal = RECORD_ACCEPTED;
    std::string label = "bit flipped at byte " + std::to_string(at);
    EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_RECORD_REFUSED)
        << label;
    EXPECT_TRUE(emulated::writeLog().empty()) << label;
    // Where a record may be cut, a frame length grown past the end reads
    // as a cut there, and is said to be one.
    if (restore(&reports, &failed, &refusal, true) != SETPERM_RECORD_REFUSED) {
      EXPECT_EQ(refusal, RECORD_TRUNCATED) << label;
    }
    for (const emulated::Write &write : emulated::writeLog())
      EXPECT_EQ(daclBytes(write.target), before_[write.target]) << label;
  }
}

// Records with sound checksums that no lockdown writes.
TEST_F(HostileRecordTest, RefusesCraftedRecords) {
  saveTree();
  uint64_t top = emulated::fileId("C:\\t");
  uint64_t e = emulated::fileId("C:\\t\\e.txt");
  uint64_t outside = emulated::fileId("C:\\outside\\o.txt");
  const std::string grant = "(A;;FA;;;BU)";
  struct Row {
    const char *label;
    Bytes record;
    RecordRefusal refusal;
  };
  std::vector<Row> rows = {
      {"a path up out of the top",
       encodeRecord(
           1, top, "C:\\t",
           {{top, u"", grant}, {outside, u"..\\outside\\o.txt", grant}}),
       RECORD_BAD_PATH},
      {"a dot path", encodeRecord(1, top, "C:\\t", {{e, u".\\e.txt", grant}}),
       RECORD_BAD_PATH},
      {"an absolute path",
       encodeRecord(1, top, "C:\\t", {{outside, u"C:\\outside\\o.txt", grant}}),
       RECORD_BAD_PATH},
      {"a rooted path", encodeRecord(1, top, "C:\\t", {{e, u"\\e.txt", grant}}),
       RECORD_BAD_PATH},
      {"an empty name",
       encodeRecord(1, top, "C:\\t", {{e, u"sub\\\\e.txt", grant}}),
       RECORD_BAD_PATH},
      {"one identity twice",
       encodeRecord(1, top, "C:\\t",
                    {{e, u"e.txt", grant}, {e, u"f.txt", grant}}),
       RECORD_DUPLICATE},
      {"the top's path for another object",
       encodeRecord(1, top, "C:\\t", {{e, u"", grant}}), RECORD_DAMAGED},
      {"another version", encodeRecord(2, top, "C:\\t", {{e, u"e.txt", grant}}),
       RECORD_UNKNOWN_VERSION},
      {"no end frame",
       encodeRecord(1, top, "C:\\t", {{e, u"e.txt", grant}}, false),
       RECORD_TRUNCATED},
  };
  for (const Row &row : rows) {
    ASSERT_TRUE(emulated::setFileData(kRecord, row.record)) << row.label;
    expectRefused(row.refusal, row.label);
  }
  // After its end frame, nothing may follow.
  Bytes twice = encodeRecord(1, top, "C:\\t", {{e, u"e.txt", grant}});
  Bytes tail = encodeRecord(1, top, "C:\\t", {{e, u"e.txt", grant}});
  twice.insert(twice.end(), tail.end() - 20, tail.end());
  ASSERT_TRUE(emulated::setFileData(kRecord, twice));
  expectRefused(RECORD_DAMAGED, "bytes after the end frame");

  // The same shape, sound, is restored: the rows fail for their flaw.
  ASSERT_TRUE(emulated::setFileData(
      kRecord, encodeRecord(1, top, "C:\\t", {{e, u"e.txt", grant}})));
  Reports reports;
  Paths failed;
  RecordRefusal refusal = RECORD_DAMAGED;
  EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_OK);
  EXPECT_EQ(daclOf("C:\\t\\e.txt"), "D:(A;;0x1F01FF;;;BU)");
}

// Who may write the record decides whether it is read: owned by
// Administrators or LocalSystem, and writable by them alone.
TEST_F(HostileRecordTest, RefusesRecordsOthersCanWrite) {
  saveTree();
  struct Row {
    const char *security;
    RecordRefusal refusal;
  };
  const Row rows[] = {
      {"O:BUG:SYD:(A;;FA;;;BA)", RECORD_UNTRUSTED_OWNER},
      {"O:S-1-5-21-1-2-3-1000G:SYD:(A;;FA;;;SY)", RECORD_UNTRUSTED_OWNER},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;BU)", RECORD_WRITABLE},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;GA;;;WD)", RECORD_WRITABLE},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;GW;;;AU)", RECORD_WRITABLE},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;WD;;;BU)", RECORD_WRITABLE},
      {"O:BAG:SYD:(D;;FW;;;BU)(A;;FA;;;BU)", RECORD_WRITABLE},
      {"O:BAG:SYD:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;BU)",
       RECORD_WRITABLE},
      {"O:BAG:SYD:NULL", RECORD_WRITABLE},
      {"O:BAG:SY", RECORD_WRITABLE},
      {"O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;BU)", RECORD_ACCEPTED},
      {"O:SYG:SYD:(A;;FA;;;SY)(A;IO;FA;;;CO)(D;;FA;;;BU)", RECORD_ACCEPTED},
  };
  for (const Row &row : rows) {
    ASSERT_TRUE(emulated::setSecurity(kRecord, sddl::security(row.security)))
        << row.security;
    if (row.refusal != RECORD_ACCEPTED) {
      expectRefused(row.refusal, row.security);
      continue;
    }
    Reports reports;
    Paths failed;
    RecordRefusal refusal = RECORD_DAMAGED;
    EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_OK) << row.security;
    EXPECT_EQ(refusal, RECORD_ACCEPTED) << row.security;
  }
  ASSERT_TRUE(emulated::removeEntry(kRecord));
  expectRefused(RECORD_UNREADABLE, "no record");
}

// The record is always a new file: a file or link already at its name is
// never opened, and nothing is written.
TEST_F(RestoreTest, SaveNeverOpensAnExistingRecord) {
  ASSERT_TRUE(emulated::addDirectory(kRecords));
  ASSERT_TRUE(emulated::addDirectory("C:\\t"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\a.txt"));
  ASSERT_TRUE(emulated::addFile("C:\\planted"));
  for (bool link : {false, true}) {
    std::string record = link ? "C:\\records\\link" : "C:\\records\\file";
    ASSERT_TRUE(link ? emulated::addLink(record, "C:\\planted", false)
                     : emulated::addFile(record));
    Paths failed;
    EXPECT_EQ(save("C:\\t", 0, &failed, record), SETPERM_RECORD_FAILED);
    EXPECT_TRUE(emulated::writeLog().empty());
    EXPECT_TRUE(emulated::fileData(record).empty());
  }
}

// The record is given to Administrators whatever the token's default
// owner: an administrator whose new objects its user owns still saves a
// record the restore accepts. A token that cannot give a file to
// Administrators saves nothing: the call stops before its first write.
TEST_F(RestoreTest, SaveGivesTheRecordToAdministrators) {
  ASSERT_TRUE(emulated::addDirectory(kRecords));
  ASSERT_TRUE(emulated::addDirectory("C:\\t"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\a.txt"));
  ASSERT_TRUE(
      emulated::setSecurity("C:\\t\\a.txt", sddl::security("D:(A;;FA;;;BU)")));
  std::string before = daclBytes("C:\\t\\a.txt");
  const std::vector<uint8_t> user = sddl::sid("S-1-5-21-1-2-3-1000");

  emulated::setTokenOwners(user, false);
  Paths failed;
  EXPECT_EQ(save("C:\\t", 0, &failed), SETPERM_RECORD_FAILED);
  EXPECT_TRUE(emulated::writeLog().empty());
  EXPECT_FALSE(emulated::exists(kRecord));

  emulated::setTokenOwners(user, true);
  ASSERT_EQ(save("C:\\t", 0, &failed), SETPERM_OK);
  EXPECT_EQ(securityOf(kRecord).substr(0, 4), "O:BA");
  Reports reports;
  RecordRefusal refusal = RECORD_DAMAGED;
  EXPECT_EQ(restore(&reports, &failed, &refusal), SETPERM_OK);
  EXPECT_EQ(refusal, RECORD_ACCEPTED);
  EXPECT_EQ(daclBytes("C:\\t\\a.txt"), before);
}

// --------------------------------------------------- record failures

class RecordFailureTest : public EmulatedTestWithParam<sweep::Scenario> {};

// True when the record's bytes hold an intact object frame for fileId.
bool recordHolds(uint64_t fileId) {
  Bytes bytes = emulated::fileData(kRecord);
  auto get32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8) |
                                 (bytes[at + 2] << 16) |
                                 (static_cast<uint32_t>(bytes[at + 3]) << 24));
  };
  if (bytes.size() < 40) return false;
  size_t at = 40 + 2 * static_cast<size_t>(get32(32));
  while (at + 8 <= bytes.size()) {
    uint32_t length = get32(at);
    if (at + 8 + length > bytes.size()) return false;
    if (crc32(bytes.data() + at, 4 + length) != get32(at + 4 + length))
      return false;
    if (length >= 24 && bytes[at + 4] == 1 &&
        (get32(at + 12) | static_cast<uint64_t>(get32(at + 16)) << 32) ==
            fileId)
      return true;
    at += 8 + length;
  }
  return false;
}

// Any failure of the record's file calls (the disk full, a flush that
// fails) stops the call with SETPERM_RECORD_FAILED before the next DACL
// write; every object written by then is in the record, and a restore of
// what the record holds gives each one back.
TEST_P(RecordFailureTest, StopsBeforeTheNextWrite) {
  const sweep::Scenario &scenario = GetParam();
  for (Op op : {Op::CreateFileW, Op::WriteFile, Op::FlushFileBuffers,
                Op::GetFileInformationByHandle}) {
    for (unsigned long nth = 1;; nth++) {
      sweep::Tree tree;
      ASSERT_TRUE(buildWithRecords(scenario, &tree));
      std::map<std::string, std::string> before = snapshot(scenario);
      // Only the record's calls of CreateFileW fail: the walk opens its
      // top by path too.
      if (op == Op::CreateFileW)
        emulated::failOnPath(op, kRecord, ERROR_DISK_FULL);
      else
        emulated::failCall(op, nth, ERROR_DISK_FULL);
      std::string label = std::string(scenario.name) + ", " +
                          emulated::opName(op) + " " + std::to_string(nth);
      Paths failed;
      int result = save(scenario.rootPath, scenario.mode, &failed);
      bool injected =
          op == Op::CreateFileW || emulated::failuresInjected(op) > 0;
      if (!injected) break;
      EXPECT_EQ(result, SETPERM_RECORD_FAILED) << label;
      std::set<std::string> changed;
      for (const auto &object : before)
        if (daclBytes(object.first) != object.second)
          changed.insert(object.first);
      // The restore, with nothing failing, of what the record holds.
      emulated::failCall(op, 0);
      Reports reports;
      Paths restoreFailed;
      RecordRefusal refusal = RECORD_ACCEPTED;
      int restored = restore(&reports, &restoreFailed, &refusal, true);
      if (!changed.empty()) {
        EXPECT_NE(restored, SETPERM_RECORD_REFUSED)
            << label << ": " << recordRefusalText(refusal);
      }
      for (const std::string &path : changed)
        EXPECT_EQ(daclBytes(path), before[path]) << label << ": " << path;
      if (op == Op::CreateFileW) {
        EXPECT_TRUE(changed.empty()) << label;
        break;
      }
    }
  }
}

// Every allocation and every platform call failing in turn, once and for
// good, in a save and in a restore: the save ends with a result its caller
// can act on and every object whose DACL changed is in the record; the
// restore writes no object but with its recorded DACL and nothing outside
// the tree; neither leaves anything behind.
TEST_P(RecordFailureTest, FaultSweepOverSaveAndRestore) {
  const sweep::Scenario &scenario = GetParam();
  std::vector<sweep::Fault> faults;
  faults.push_back({sweep::Fault::Allocation, Op::Count, 0, false});
  for (size_t op = 0; op < static_cast<size_t>(Op::Count); op++)
    faults.push_back({sweep::Fault::Call, static_cast<Op>(op), 0, false});
  auto arm = [](const sweep::Fault &fault) {
    if (fault.kind == sweep::Fault::Allocation)
      emulated::failAllocation(fault.nth, fault.persistent);
    else
      emulated::failCall(fault.op, fault.nth, ERROR_ACCESS_DENIED,
                         fault.persistent);
  };
  auto injected = [](const sweep::Fault &fault) {
    return fault.kind == sweep::Fault::Allocation
               ? emulated::allocationFailuresInjected()
               : emulated::failuresInjected(fault.op);
  };
  auto disarm = [](const sweep::Fault &fault) {
    if (fault.kind == sweep::Fault::Allocation)
      emulated::failAllocation(0);
    else
      emulated::failCall(fault.op, 0);
  };
  for (const sweep::Fault &base : faults) {
    std::string point = base.kind == sweep::Fault::Allocation
                            ? std::string("allocation")
                            : emulated::opName(base.op);
    for (bool inRestore : {false, true}) {
      for (bool persistent : {false, true}) {
        for (unsigned long nth = 1;; nth++) {
          std::string label = std::string(scenario.name) +
                              (inRestore ? ", restore, " : ", save, ") + point +
                              " " + std::to_string(nth) +
                              (persistent ? ", persistent" : "");
          sweep::Tree tree;
          ASSERT_TRUE(buildWithRecords(scenario, &tree));
          std::map<std::string, std::string> before = snapshot(scenario);
          sweep::Fault fault = base;
          fault.nth = nth;
          fault.persistent = persistent;
          Paths failed;
          if (!inRestore) arm(fault);
          int saved = save(scenario.rootPath, scenario.mode, &failed);
          unsigned long count = injected(fault);
          disarm(fault);
          if (inRestore) {
            emulated::clearWriteLog();
            arm(fault);
          }
          Reports reports;
          RecordRefusal refusal = RECORD_ACCEPTED;
          Paths restoreFailed;
          int restored = restore(&reports, &restoreFailed, &refusal, true);
          if (inRestore) count = injected(fault);
          disarm(fault);
          // A handle or SID is left only where its CloseHandle or FreeSid
          // was made to fail.
          EXPECT_EQ(emulated::liveBlocks(), 0) << label;
          EXPECT_EQ(emulated::openHandles(),
                    emulated::failuresInjected(Op::CloseHandle))
              << label;
          EXPECT_EQ(emulated::liveSids(),
                    static_cast<long>(emulated::failuresInjected(Op::FreeSid)))
              << label;
          if (!inRestore) {
            EXPECT_TRUE(saved == SETPERM_OK || saved == SETPERM_FAILED ||
                        saved == SETPERM_NO_MEMORY ||
                        saved == SETPERM_RECORD_FAILED)
                << label << ": " << saved;
          }
          // Whatever failed, nothing outside was written and no object
          // holds a DACL that is neither its old one nor one the lockdown
          // wrote; after a faulted save, the restore gives back every
          // object it changed.
          EXPECT_TRUE(walk::writesOutside(scenario.rootTarget).empty())
              << label;
          // A CloseHandle made to fail leaves the record open for writing,
          // and no reader may open it then: the record's bytes are judged
          // by the test's own reading of them instead.
          bool recordHeld = !inRestore && refusal == RECORD_UNREADABLE &&
                            emulated::failuresInjected(Op::CloseHandle) > 0;
          if (recordHeld) {
            for (const auto &object : before) {
              if (daclBytes(object.first) != object.second) {
                EXPECT_TRUE(recordHolds(emulated::fileId(object.first)))
                    << label << ": " << object.first;
              }
            }
          } else if (!inRestore) {
            for (const auto &object : before)
              EXPECT_EQ(daclBytes(object.first), object.second)
                  << label << ": " << object.first << " (save " << saved
                  << ", restore " << restored << ")";
          } else {
            for (const emulated::Write &write : emulated::writeLog())
              EXPECT_EQ(daclBytes(write.target), before[write.target])
                  << label << ": " << write.target;
          }
          if (count == 0 || ::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RecordFailureTest,
                         ::testing::Values(sweep::scenarios()[0],
                                           sweep::scenarios()[3],
                                           scenarios().back()),
                         scenarioName);

}  // namespace
