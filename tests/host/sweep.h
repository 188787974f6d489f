// What the fault sweeps share: the representative calls they sweep, one
// real run of such a call on a fresh emulated volume with one fault armed,
// the comparison of that run with the model of the same call, the sweep's
// loop over the points of one kind, and the failure rule both sweeps apply
// to a grant that could not be built.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_model.h"
#include "emulated_control.h"
#include "sddl.h"
#include "setperm.h"

namespace sweep {

using callmodel::Fault;
using callmodel::Object;
using callmodel::Outcome;
using emulated::Op;

// One representative call: a tree (or a single object) and how it is
// called.
struct Scenario {
  const char *name;
  Object root;
  std::string rootPath;  // where the top object is created and called
  int mode;
};

inline void PrintTo(const Scenario &scenario, std::ostream *out) {
  *out << scenario.name;
}

const size_t kLongChildName = 251;  // C:\t\sub + "\" + this > 259
const size_t kLongDirName = 253;    // C:\t + "\" + this > 257, <= 259

// A single file whose DACL names all three rule accounts and another.
inline Object singleFile(bool refused) {
  Object object = callmodel::file(
      "C:\\f.txt", "D:(A;;0x1200A9;;;AU)(D;;SD;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)");
  object.writeFails = refused;
  return object;
}

// The nested tree: every kind of entry the walk decides on, objects that
// fail at each stage, paths beyond the walk's buffers, and DACLs that fold
// and limit in different ways.
inline Object nestedTree() {
  Object gone = callmodel::file("gone.txt");
  gone.attributesFail = true;
  Object refused = callmodel::file("b.txt", "D:(A;;FA;;;BA)");
  refused.writeFails = true;
  Object unreadable = callmodel::file("d.txt");
  unreadable.readFails = true;
  Object link;
  link.name = "link";
  link.link = true;
  link.directory = true;
  link.linkTarget = "C:\\t\\sub";
  return callmodel::directory(
      "C:\\t", "D:(A;OICI;FA;;;SY)(A;;0x1200A9;;;BA)(D;;GA;;;AU)",
      {
          callmodel::file(
              "a.txt",
              "D:(A;;0x1200A9;;;AU)(D;;SD;;;BA)(A;;FA;;;WD)(A;;0x89;;;AU)"),
          callmodel::directory(
              "sub", "D:NULL",
              {
                  refused,
                  callmodel::directory(
                      "deep", "D:",
                      {callmodel::file("c.txt",
                                       "D:(D;;0x2;;;SY)(A;;FA;;;SY)"
                                       "(OA;;0x1200A9;;;AU)(XA;;FA;;;BA)")}),
                  gone,
                  callmodel::file(std::string(kLongChildName, 'x')),
              }),
          unreadable,
          link,
          callmodel::file("e.txt", "O:BAG:SY"),
          callmodel::directory(std::string(kLongDirName, 'y'), "",
                               {callmodel::file("inner.txt")}),
      });
}

inline std::vector<Scenario> scenarios() {
  return {
      {"SingleFile", singleFile(false), "C:\\f.txt", 0},
      {"SingleFileAdminsOnly", singleFile(false), "C:\\f.txt",
       MODE_ADMINS_ONLY},
      {"SingleFileRefused", singleFile(true), "C:\\f.txt", 0},
      {"NestedTree", nestedTree(), "C:\\t", 0},
      {"NestedTreeAdminsOnly", nestedTree(), "C:\\t", MODE_ADMINS_ONLY},
  };
}

// Every object of the tree with its path, parents first.
inline void listObjects(
    const Object &object, const std::string &path,
    std::vector<std::pair<std::string, const Object *>> *objects) {
  objects->push_back({path, &object});
  for (const Object &child : object.children)
    listObjects(child, path + "\\" + child.name, objects);
}

// The DACL bytes of an object (links followed), with a flag for "absent".
inline std::string daclText(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return "<no object>";
  return sddl::formatDacl(security);
}

inline std::string aclText(const reference::Bytes &acl) {
  return "D:" + sddl::formatAcl(acl);
}

// What a run left: the model's outcome, and the real one's result, paths
// handed back and DACLs written (read back from the volume).
struct Runs {
  Outcome expected;
  Outcome actual;
};

// Builds the volume for scenario, arms fault, calls setPermissions with
// sentinels in both out-variables and compares everything the call left
// with the model's outcome. The array handed back is released as a host
// would.
inline Runs runAndCompare(const Scenario &scenario, const Fault &fault,
                          const std::string &label) {
  emulated::reset();
  Runs runs;
  Outcome &expected = runs.expected;
  Outcome &actual = runs.actual;
  if (!callmodel::build(scenario.root, scenario.rootPath)) {
    ADD_FAILURE() << label << ": the volume refused the tree";
    return runs;
  }
  // What every object holds before the call.
  std::vector<std::pair<std::string, const Object *>> objects;
  listObjects(scenario.root, scenario.rootPath, &objects);
  std::vector<std::string> before;
  for (const auto &object : objects) before.push_back(daclText(object.first));

  callmodel::Simulation model(scenario.root, scenario.rootPath, scenario.mode,
                              fault);
  expected = model.run();

  if (fault.kind == Fault::Allocation)
    emulated::failAllocation(fault.nth, fault.persistent);
  if (fault.kind == Fault::Call)
    emulated::failCall(fault.op, fault.nth, ERROR_ACCESS_DENIED,
                       fault.persistent);

  static char *sentinelTarget[1];
  char **const arraySentinel = sentinelTarget;
  const int countSentinel = -7;
  char **array = arraySentinel;
  int count = countSentinel;
  int result =
      setPermissions(scenario.rootPath.c_str(), scenario.mode, &array, &count);

  // Read the counters before anything else touches the emulation.
  unsigned long allocations = emulated::allocationCount();
  unsigned long allocationFailures = emulated::allocationFailuresInjected();
  std::array<unsigned long, callmodel::kOps> calls{};
  std::array<unsigned long, callmodel::kOps> failures{};
  for (size_t op = 0; op < callmodel::kOps; op++) {
    calls[op] = emulated::callCount(static_cast<Op>(op));
    failures[op] = emulated::failuresInjected(static_cast<Op>(op));
  }
  emulated::failAllocation(0);
  if (fault.kind == Fault::Call) emulated::failCall(fault.op, 0);

  EXPECT_EQ(result, expected.result) << label;
  actual.result = result;
  std::vector<std::string> &handed = actual.handed;
  bool handedOver = !(array == arraySentinel && count == countSentinel);
  actual.handedOver = handedOver;
  EXPECT_EQ(handedOver, expected.handedOver)
      << label << ": out-variables " << (handedOver ? "written" : "untouched");
  if (handedOver) {
    EXPECT_NE(array, arraySentinel) << label << ": only the count written";
    EXPECT_NE(count, countSentinel) << label << ": only the array written";
    if (array != arraySentinel && count >= 0) {
      for (int index = 0; index < count; index++) {
        handed.push_back(array[index]);
        emulatedFree(array[index]);
      }
      emulatedFree(array);
    }
    EXPECT_EQ(handed, expected.handed) << label << ": paths handed back";
  }

  std::vector<std::string> writes;
  for (const emulated::Write &write : emulated::writeLog()) {
    writes.push_back(write.path);
    emulated::Security security;
    emulated::getSecurity(write.path, &security);
    actual.writes.push_back({write.path, security.dacl});
  }
  std::vector<std::string> expectedWrites;
  for (const callmodel::Written &write : expected.writes)
    expectedWrites.push_back(write.path);
  EXPECT_EQ(writes, expectedWrites) << label << ": DACLs written, in order";

  // Each object holds what was written to it, or what it held before.
  for (size_t index = 0; index < objects.size(); index++) {
    const std::string &path = objects[index].first;
    if (objects[index].second->link) continue;
    std::string want = before[index];
    for (const callmodel::Written &write : expected.writes)
      if (write.path == path) want = aclText(write.acl);
    EXPECT_EQ(daclText(path), want) << label << ": DACL of " << path;
  }

  EXPECT_EQ(allocations, expected.allocations) << label << ": allocations";
  EXPECT_EQ(allocationFailures, expected.allocationFailures)
      << label << ": allocation failures injected";
  for (size_t op = 0; op < callmodel::kOps; op++) {
    const char *name = emulated::opName(static_cast<Op>(op));
    EXPECT_EQ(calls[op], expected.calls[op]) << label << ": calls of " << name;
    EXPECT_EQ(failures[op], expected.failures[op])
        << label << ": failures injected into " << name;
  }

  EXPECT_EQ(emulated::liveBlocks(), 0) << label << ": blocks left allocated";
  // A refused FindClose or FreeSid leaves its handle or SID with the
  // platform; the library must still have tried to release each of them.
  EXPECT_EQ(emulated::openEnumerations(), expected.enumerationsKept)
      << label << ": enumerations left open";
  EXPECT_EQ(emulated::liveSids(), expected.sidsKept)
      << label << ": SIDs left allocated";
  return runs;
}

// Failed checks of the running test so far, to stop a sweep that has gone
// wrong before it floods the log.
inline int failedChecks() {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int index = 0; index < result->total_part_count(); index++)
    if (result->GetTestPartResult(index).failed()) failed++;
  return failed;
}

// The fixture of a sweep over one scenario; the emulation is reset after it.
class SweepTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void TearDown() override { emulated::reset(); }
};

// The name of a sweep's test: the scenario's.
inline std::string scenarioName(
    const ::testing::TestParamInfo<Scenario> &info) {
  return std::string(info.param.name);
}

// The run of scenario without a fault, which every faulted run is measured
// against: *unfaulted is the model's outcome. A fatal failure when the model
// does not match that run.
inline void runUnfaulted(const Scenario &scenario, Outcome *unfaulted) {
  std::string name = scenario.name;
  Runs baseline = runAndCompare(scenario, Fault(), name + ", no fault");
  ASSERT_EQ(failedChecks(), 0)
      << name << ": the model does not match the run without a fault, so "
      << "the sweep would prove nothing";
  *unfaulted = baseline.expected;
}

// Fails each of the count points of one kind in turn (fault.nth = 1 to
// count): once with that point alone failing, then once with it and every
// later point of its kind. point names the kind in the labels
// ("allocation", "FindClose call"), objects says what each point was for in
// the unfaulted run. Each run must match the model, and the model must have
// injected the fault: the first nth - 1 points are those of the unfaulted
// run, so the nth is the one the label names, and it did fail. Then
// rules(actual, object, persistent, label) checks the outcome against the
// failure rules. *runs counts the faulted runs. Returns false when the
// sweep stopped after ten failed checks, before it floods the log.
template <typename Rules>
bool failEachInTurn(const Scenario &scenario, Fault fault,
                    const std::string &point, unsigned long count,
                    const std::vector<std::string> &objects,
                    unsigned long *runs, Rules rules) {
  std::string name = scenario.name;
  for (bool persistent : {false, true}) {
    for (unsigned long n = 1; n <= count; n++) {
      fault.nth = n;
      fault.persistent = persistent;
      const std::string &object = objects[n - 1];
      std::string label = name + ", " + point + " " + std::to_string(n) +
                          " of " + std::to_string(count) + " (" + object +
                          "), " + (persistent ? "persistent" : "transient");
      Runs faulted = runAndCompare(scenario, fault, label);
      if (fault.kind == Fault::Allocation) {
        EXPECT_GE(faulted.expected.allocationFailures, 1u) << label;
      } else {
        EXPECT_GE(faulted.expected.failures[static_cast<size_t>(fault.op)], 1u)
            << label;
      }
      rules(faulted.actual, object, persistent, label);
      (*runs)++;
      if (failedChecks() >= 10) return false;
    }
  }
  return true;
}

// The written DACLs with the entry of one account taken out: what a call
// writes when that account's grant could not be built.
inline std::vector<callmodel::Written> withoutAccount(
    const std::vector<callmodel::Written> &writes,
    const reference::Bytes &sid) {
  std::vector<callmodel::Written> out;
  for (const callmodel::Written &write : writes) {
    std::vector<reference::Ace> aces;
    reference::parseAcl(write.acl, &aces);
    std::vector<reference::Grant> kept;
    for (const reference::Ace &ace : aces)
      if (ace.sid != sid) kept.push_back({ace.sid, ace.mask});
    out.push_back({write.path, reference::grantAcl(kept)});
  }
  return out;
}

// The SID of the rule account a label names ("grant [Administrators]").
inline reference::Bytes accountOf(const std::string &label) {
  if (label.find("Authenticated Users") != std::string::npos)
    return reference::authenticatedUsersSid();
  if (label.find("Administrators") != std::string::npos)
    return reference::administratorsSid();
  return reference::localSystemSid();
}

// The object a label names: the text between its last "[" and "]".
inline std::string objectOf(const std::string &label) {
  size_t open = label.rfind('[');
  size_t close = label.rfind(']');
  if (open == std::string::npos || close == std::string::npos) return label;
  return label.substr(open + 1, close - open - 1);
}

inline bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::vector<std::string> writtenPaths(
    const std::vector<callmodel::Written> &writes) {
  std::vector<std::string> paths;
  for (const callmodel::Written &write : writes) paths.push_back(write.path);
  return paths;
}

inline std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The failure rule for a grant that could not be built: it is left out of
// the rule set without a report, so the call ends as without the fault, but
// every DACL written lacks the entry of the account that account names.
inline void expectGrantLeftOut(const Outcome &unfaulted, const Outcome &actual,
                               const std::string &account,
                               const std::string &label) {
  EXPECT_EQ(actual.result, unfaulted.result) << label;
  EXPECT_EQ(actual.handed, unfaulted.handed) << label;
  std::vector<callmodel::Written> want =
      withoutAccount(unfaulted.writes, accountOf(account));
  ASSERT_EQ(writtenPaths(actual.writes), writtenPaths(want)) << label;
  for (size_t index = 0; index < want.size(); index++)
    EXPECT_EQ(aclText(actual.writes[index].acl), aclText(want[index].acl))
        << label << ": " << want[index].path;
}

}  // namespace sweep
