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

// What the failure rules make of an allocation that fails, by the library
// function that makes it: the call stops, nothing handed back, in a grant
// builder before anything is written, except in writeDacl
// (a failed write of that object, recorded, and the walk goes on) and in
// the hand-off of the list (every object processed, no list handed back).
// An allocation that fails for good fails every later one too: the failed
// write is not recorded, nor the next grant built, and the call stops,
// but for the hand-off, the last allocation of the call.
enum class Rule { kStop, kStopUnwritten, kRecordObject, kKeepList };

struct SiteRule {
  const char *function;
  Rule rule;
};

const SiteRule kSiteRules[] = {
    {"makeGrantAce", Rule::kStopUnwritten},
    {"writeDacl", Rule::kRecordObject},
    {"handOver", Rule::kKeepList},  // the array handed back, of either export
    {"oemText", Rule::kKeepList},   // a path of it
    {"wideText", Rule::kKeepList},
};

Rule ruleFor(const std::string &function, bool persistent) {
  for (const SiteRule &site : kSiteRules) {
    if (function != site.function) continue;
    return persistent && site.rule == Rule::kRecordObject ? Rule::kStop
                                                          : site.rule;
  }
  return Rule::kStop;
}

class OomSweepTest : public sweep::SweepTest {
 protected:
  // Checks the run against the rule for the function whose allocation
  // failed first, and names the outcome. Whatever the rule: every block
  // released, no handle or SID left (runCall checks those).
  std::string judge(const Outcome &run, bool persistent,
                    const std::string &label) {
    switch (ruleFor(run.failedIn, persistent)) {
      case Rule::kStop:
        // The call stops: nothing handed back; what was written before the
        // stop stays written.
        EXPECT_EQ(run.result, SETPERM_NO_MEMORY) << label;
        sweep::expectStoppedEarly(baseline_, run, label);
        return "stopped";
      case Rule::kKeepList:
        // Every object processed; only the array for the hand-off could not
        // be made, and the list went with it.
        EXPECT_EQ(run.result, SETPERM_FAILED) << label;
        EXPECT_FALSE(run.handedOver) << label;
        EXPECT_TRUE(baseline_.handedOver) << label;
        EXPECT_TRUE(run.writes == baseline_.writes) << label;
        return "list not handed over";
      case Rule::kStopUnwritten:
        // A grant cannot be built: the call stops before any write.
        sweep::expectGrantStoppedTheCall(run, label);
        if (!persistent) grantPoints_++;
        return "stopped unwritten";
      case Rule::kRecordObject:
        break;
    }
    // A failed write of one object. The DACL of an object that fails
    // anyway could not be made: then the run ends as the baseline does.
    if (sweep::sameOutcome(run, baseline_)) {
      expectOneWriteDropped(run, label);
      return "as without the fault";
    }
    long object = sweep::expectOneObjectFailed(subject_.tree, baseline_, run,
                                               false, label);
    if (object < 0) return "not one object recorded";
    std::vector<sweep::Written> writes;
    for (const sweep::Written &write : baseline_.writes)
      if (static_cast<long>(write.object) != object) writes.push_back(write);
    EXPECT_TRUE(run.writes == writes)
        << label << ": more than the write of "
        << subject_.tree.objects[object].name << " missing";
    const std::string &name = subject_.tree.objects[object].name;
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

  size_t grantPoints_ = 0;  // transient points in a grant builder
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
                 judge(run, persistent, label)]++;
      });
  ASSERT_GT(points, 0u) << scenario.name;

  // Each grant has a builder with one allocation, whose failure stops the
  // call before any write.
  if (!baseline_.writes.empty()) {
    EXPECT_EQ(grantPoints_, sweep::ruleAccounts(scenario.mode).size())
        << scenario.name << ": transient allocation points in grant builders";
  }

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
        sweep::expectFailureExplained(baseline_, run, label);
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
