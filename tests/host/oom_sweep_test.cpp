// Out-of-memory sweep: each representative call fails its first
// allocation, then its second, and so on until a trial fails none; once
// with the heap recovering after that one failure and once with every later
// allocation failing too. Each run must end in one of the outcomes the
// failure rules allow for a lack of memory, and leave nothing allocated.

#include <iostream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "sweep.h"

namespace {

using emulated::Op;
using sweep::Fault;
using sweep::Outcome;

class OomSweepTest : public sweep::SweepTest {
 protected:
  // The outcomes a failing allocation may have, and which one this run
  // had. Any of them: every block released, no handle or SID left.
  std::string judge(const Outcome &run, const std::string &label) {
    if (run.result == SETPERM_NO_MEMORY) {
      // The call stops: nothing handed back; what was written before the
      // stop stays written.
      sweep::expectStoppedEarly(baseline_, run, label);
      return "stopped";
    }
    if (sweep::sameOutcome(run, baseline_)) {
      // The DACL of an object that fails anyway could not be made.
      if (!baseline_.writes.empty()) expectOneWriteDropped(run, label);
      return "as without the fault";
    }
    if (run.result == SETPERM_FAILED && !run.handedOver &&
        baseline_.handedOver && run.writes == baseline_.writes) {
      // Every object processed; only the array for the hand-off could not
      // be made, and the list went with it.
      return "list not handed over";
    }
    // An allocation inside writeDacl: a failed write of that one object,
    // recorded, and the walk goes on.
    long object =
        sweep::expectOneObjectFailed(tree_, baseline_, run, false, label);
    if (object < 0) return "unexplained";
    std::vector<sweep::Written> writes;
    for (const sweep::Written &write : baseline_.writes)
      if (static_cast<long>(write.object) != object) writes.push_back(write);
    EXPECT_TRUE(run.writes == writes)
        << label << ": more than the write of " << tree_.objects[object].name
        << " missing";
    const std::string &name = tree_.objects[object].name;
    sweep::Paths others, baselineOthers;
    for (const std::string &path : run.handed)
      if (path != name) others.push_back(path);
    for (const std::string &path : baseline_.handed)
      if (path != name) baselineOthers.push_back(path);
    EXPECT_EQ(others, baselineOthers)
        << label << ": more than " << name << " handed back in addition";
    expectOneWriteDropped(run, label);
    return "object recorded";
  }

  // What tells a failed allocation inside writeDacl from one anywhere
  // else: every DACL was read, summarized and composed as without the
  // fault, and one object's new DACL never reached the set call.
  void expectOneWriteDropped(const Outcome &run, const std::string &label) {
    for (Op op : {Op::GetKernelObjectSecurity, Op::GetAce, Op::IsValidSid,
                  Op::EqualSid})
      EXPECT_EQ(run.callsOf(op), baseline_.callsOf(op))
          << label << ": calls of " << emulated::opName(op)
          << ", the object failed before its write";
    EXPECT_EQ(run.callsOf(Op::SetKernelObjectSecurity) + 1,
              baseline_.callsOf(Op::SetKernelObjectSecurity))
        << label << ": DACLs that reached the set call";
  }
};

TEST_P(OomSweepTest, EveryAllocationFailingInTurn) {
  const sweep::Scenario &scenario = GetParam();
  runBaseline();
  if (HasFatalFailure()) return;

  std::map<std::string, int> outcomes;
  Fault fault;
  fault.kind = Fault::Allocation;
  unsigned long points = countdown(
      fault, "allocation",
      [&](const Outcome &run, bool persistent, const std::string &label) {
        outcomes[(persistent ? "persistent " : "transient ") +
                 judge(run, label)]++;
      });
  ASSERT_GT(points, 0u) << scenario.name;

  std::cout << "[  figures ] allocation sweep " << scenario.name << ": "
            << points << " allocation points;";
  for (const auto &outcome : outcomes)
    std::cout << " " << outcome.first << "=" << outcome.second;
  std::cout << std::endl;
  RecordProperty("allocation_points", std::to_string(points));
}

INSTANTIATE_TEST_SUITE_P(Calls, OomSweepTest,
                         ::testing::ValuesIn(sweep::scenarios()),
                         sweep::scenarioName);

// The walk's own allocation for files with several names: the set of those
// met so far.
INSTANTIATE_TEST_SUITE_P(SharedFiles, OomSweepTest,
                         ::testing::Values(sweep::Scenario("SharedFiles")
                                               .on("C:\\t")
                                               .over(sweep::sharedFiles())),
                         sweep::scenarioName);

}  // namespace

namespace {

// The custom action under the same sweep: a lack of memory anywhere fails
// the action with a line that says so (the data not read, or a request's
// SETPERM_NO_MEMORY, a grant that cannot be built among them); nothing
// stays allocated, and nothing is written that the run without the
// fault does not write.
using ActionOomSweepTest = sweep::ActionSweepTest;

TEST_P(ActionOomSweepTest, EveryAllocationFailingInTurn) {
  const sweep::ActionScenario &scenario = GetParam();
  runBaseline();
  if (HasFatalFailure()) return;

  Fault fault;
  fault.kind = Fault::Allocation;
  unsigned long points = countdown(
      fault, "allocation",
      [&](const sweep::ActionOutcome &run, bool, const std::string &label) {
        expectFailureExplained(run, label);
        for (const std::string &target : run.written)
          EXPECT_TRUE(sweep::contains(baseline_.written, target))
              << label << ": wrote " << target;
      });
  ASSERT_GT(points, 0u) << scenario.name;
  std::cout << "[  figures ] allocation sweep of the action " << scenario.name
            << ": " << points << " allocation points" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Action, ActionOomSweepTest,
                         ::testing::ValuesIn(sweep::actionScenarios()),
                         sweep::actionScenarioName);

}  // namespace
