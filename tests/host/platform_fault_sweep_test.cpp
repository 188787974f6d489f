// Platform-failure sweep: for every emulated operation, each representative
// call fails the operation's first call, then its second, and so on until a
// trial fails none; once for that call alone and once for it and every
// later call of the operation. Each run must end as the failure rules say
// for that operation, and leave nothing allocated and no handle open.

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep.h"

namespace {

using emulated::Op;
using sweep::Fault;
using sweep::Outcome;

// Fails the calls of every operation in turn: count(fault, point) runs the
// countdown with fault armed on fault.op. Returns the fault points of all
// operations and appends " name=points" to *perOperation for each that has
// some; stops once the sweep stopped on failed checks.
template <typename Count>
unsigned long everyOperation(const Count &count, std::string *perOperation) {
  unsigned long points = 0;
  for (size_t index = 0; index < static_cast<size_t>(Op::Count); index++) {
    Op op = static_cast<Op>(index);
    Fault fault;
    fault.kind = Fault::Call;
    fault.op = op;
    unsigned long calls =
        count(fault, std::string(emulated::opName(op)) + " call");
    if (sweep::failedChecks() >= 10) break;
    points += calls;
    if (calls > 0)
      *perOperation +=
          std::string(" ") + emulated::opName(op) + "=" + std::to_string(calls);
  }
  return points;
}

// The lines of run appear in base, in base's order, some left out.
bool isSubsequence(const sweep::Paths &run, const sweep::Paths &base) {
  size_t at = 0;
  for (const std::string &line : base)
    if (at < run.size() && run[at] == line) at++;
  return at == run.size();
}

// The sweep of every operation over the call or over the custom action,
// with the failure rules of each.
template <typename Subject>
class FaultSweep : public sweep::Sweep<Subject> {
 protected:
  using sweep::Sweep<Subject>::baseline_;
  using sweep::Sweep<Subject>::subject_;

  // Fails every operation in turn, each call judged by the rules for a
  // failing call of its operation; prints the fault points as "what".
  void sweepEveryOperation(const std::string &what) {
    const typename Subject::Scenario &scenario = this->GetParam();
    this->runBaseline();
    if (this->HasFatalFailure()) return;
    std::string perOperation;
    unsigned long points = everyOperation(
        [&](const Fault &fault, const std::string &point) {
          return this->countdown(
              fault, point,
              [&](const typename Subject::Outcome &run, bool persistent,
                  const std::string &label) {
                judge(fault.op, run, persistent, label);
              });
        },
        &perOperation);
    std::cout << "[  figures ] " << what << " " << scenario.name << ": "
              << points << " call points;" << perOperation << std::endl;
    this->RecordProperty("call_points", std::to_string(points));
  }

  // The failure rules of the custom action, every operation the library
  // and the action call. A message the installer does not take changes
  // nothing but the log: the result and the objects written stay those of
  // the run without the fault. Data that cannot be read fails the action
  // before any request. Any other failure fails the action only with a line
  // that says why, and writes nothing the run without the fault does not
  // write.
  void judge(Op op, const sweep::ActionOutcome &run, bool,
             const std::string &label) {
    switch (op) {
      case Op::MsiCreateRecord:
      case Op::MsiRecordSetStringW:
      case Op::MsiRecordSetInteger:
      case Op::MsiProcessMessage:
      case Op::MsiCloseHandle:
        EXPECT_EQ(run.status, baseline_.status) << label;
        EXPECT_EQ(run.written, baseline_.written) << label;
        EXPECT_TRUE(isSubsequence(run.log, baseline_.log))
            << label << ": " << sweep::actionText(run);
        return;
      case Op::MsiGetPropertyW:
        EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE))
            << label;
        EXPECT_EQ(run.log,
                  sweep::Paths{"setperm: CustomActionData cannot be read"})
            << label;
        EXPECT_TRUE(run.written.empty()) << label;
        return;
      default:
        sweep::expectFailureExplained(baseline_, run, label);
        for (const std::string &target : run.written)
          EXPECT_TRUE(sweep::contains(baseline_.written, target))
              << label << ": wrote " << target;
        return;
    }
  }

  // The failure rules of the call, for a failing call of op.
  void judge(Op op, const Outcome &run, bool persistent,
             const std::string &label) {
    switch (op) {
      case Op::MultiByteToWideChar:
      case Op::GetFullPathNameW:
      case Op::GetFileAttributesW:
        // The host's path cannot be converted, resolved or queried:
        // nothing is done, and there is no list to hand back.
        EXPECT_EQ(run.result, SETPERM_FAILED) << label;
        EXPECT_FALSE(run.handedOver) << label;
        EXPECT_TRUE(run.writes.empty()) << label;
        return;
      case Op::GetVersionExW:
        // The platform cannot be told: success, with nothing changed.
        EXPECT_EQ(run.result, SETPERM_OK) << label;
        EXPECT_FALSE(run.handedOver) << label;
        EXPECT_TRUE(run.writes.empty()) << label;
        return;
      case Op::AllocateAndInitializeSid:
      case Op::GetLengthSid:
        // A grant cannot be built: the call stops before any write.
        sweep::expectGrantStoppedTheCall(run, label);
        if (!persistent) grantPoints_[op]++;
        return;
      case Op::FreeSid:
      case Op::CloseHandle:
      case Op::GetACP:
      case Op::GetOEMCP:
        // A release the platform refuses changes nothing the call does; a
        // code-page query that fails reports 0, not UTF-8, so the paths
        // convert as they do with the default pages.
        EXPECT_TRUE(sweep::sameOutcome(run, baseline_)) << label;
        return;
      case Op::IsValidSid:
      case Op::EqualSid:
        // Not a failure but an answer ("not a valid SID", "not the same
        // account") that the library takes as given: the accounts may be
        // summarized and limited differently, but nothing fails for it,
        // and no DACL grants more than the rule set.
        EXPECT_EQ(run.result, baseline_.result) << label;
        EXPECT_EQ(run.handedOver, baseline_.handedOver) << label;
        EXPECT_EQ(run.handed, baseline_.handed) << label;
        ASSERT_EQ(run.writes.size(), baseline_.writes.size()) << label;
        for (size_t index = 0; index < run.writes.size(); index++) {
          EXPECT_EQ(run.writes[index].object, baseline_.writes[index].object)
              << label;
          expectWithinRuleSet(run.writes[index].acl, label);
        }
        return;
      case Op::WideCharToMultiByte: {
        // A failed path that cannot be converted is still handed back, as
        // an empty string (from that one on, for a persistent fault).
        EXPECT_EQ(run.result, baseline_.result) << label;
        EXPECT_TRUE(run.writes == baseline_.writes) << label;
        EXPECT_EQ(run.handed.size(), baseline_.handed.size()) << label;
        size_t first = run.handed.size();
        size_t empty = 0;
        for (size_t index = 0; index < run.handed.size(); index++) {
          if (run.handed[index].empty()) {
            first = std::min(first, index);
            empty++;
          } else if (index < baseline_.handed.size()) {
            EXPECT_EQ(run.handed[index], baseline_.handed[index]) << label;
          }
        }
        if (persistent) {
          EXPECT_EQ(empty, run.handed.size() - first)
              << label << ": paths converted after one that was not";
        } else {
          EXPECT_EQ(empty, 1u) << label << ": paths handed back empty";
        }
        return;
      }
      case Op::GetFileInformationByHandleEx:
      case Op::NtQueryInformationFile:
      case Op::NtOpenFile:
      case Op::NtQueryObject:
        // In Wine's view the first file reads the names above the top, by
        // these calls: when one fails, no file below the top can be told
        // apart, and each is handed back.
        if (this->GetParam().wineView &&
            sweep::filesUndecided(subject_.tree, baseline_, run))
          return;
        if (op == Op::NtOpenFile || op == Op::NtQueryObject) {
          if (persistent) {
            sweep::expectObjectsFailed(subject_.tree, baseline_, run, label);
          } else {
            sweep::expectOneObjectFailed(subject_.tree, baseline_, run, false,
                                         label);
          }
          return;
        }
        // What an object is (its attributes, identity or names), or what a
        // directory holds, cannot be told: the object is handed back, and
        // the walk does not go below it.
        if (persistent) {
          sweep::expectObjectsFailed(subject_.tree, baseline_, run, label);
        } else {
          sweep::expectOneObjectFailed(subject_.tree, baseline_, run, true,
                                       label);
        }
        return;
      default:
        // Every other call is made for one object, to open it, to read or
        // write its DACL, or to find its names: that object fails, is
        // handed back, and the walk goes on, below a directory too (one
        // that cannot be opened for its DACL is still listed).
        if (persistent) {
          sweep::expectObjectsFailed(subject_.tree, baseline_, run, label);
        } else {
          sweep::expectOneObjectFailed(subject_.tree, baseline_, run, false,
                                       label);
        }
        return;
    }
  }

  // A DACL of the rule set's grants, in rule order, each with no right
  // beyond its grant's.
  void expectWithinRuleSet(const reference::Bytes &acl,
                           const std::string &label) {
    std::vector<reference::Ace> aces;
    ASSERT_TRUE(reference::parseAcl(acl, &aces)) << label;
    std::vector<reference::Grant> grants =
        reference::ruleGrants(this->GetParam().mode);
    std::vector<reference::Grant> limited;
    size_t next = 0;
    for (const reference::Ace &ace : aces) {
      while (next < grants.size() && grants[next].sid != ace.sid) next++;
      if (next == grants.size()) {
        ADD_FAILURE() << label << ": " << sweep::aclText(acl)
                      << " is no limited rule set";
        return;
      }
      EXPECT_EQ(ace.mask & ~grants[next].mask, 0u)
          << label << ": " << sweep::aclText(acl) << " grants "
          << sddl::formatSid(ace.sid) << " more than its rule";
      limited.push_back({ace.sid, ace.mask});
      next++;
    }
    EXPECT_EQ(reference::grantAcl(limited), acl)
        << label << ": " << sweep::aclText(acl);
  }

  std::map<Op, size_t> grantPoints_;  // transient faults per operation
};

using PlatformFaultSweepTest = FaultSweep<sweep::CallSweep>;

TEST_P(PlatformFaultSweepTest, EveryCallOfEveryOperationFailingInTurn) {
  const sweep::Scenario &scenario = GetParam();
  sweepEveryOperation("platform sweep");
  if (HasFatalFailure()) return;

  // Each grant's SID is allocated, and measured, once: one fault point for
  // each grant of the mode, each of which stops the call.
  if (!baseline_.writes.empty()) {
    for (Op op : {Op::AllocateAndInitializeSid, Op::GetLengthSid})
      EXPECT_EQ(grantPoints_[op], sweep::ruleAccounts(scenario.mode).size())
          << scenario.name << ": transient " << emulated::opName(op)
          << " faults";
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, PlatformFaultSweepTest,
                         ::testing::ValuesIn(sweep::scenarios()),
                         sweep::scenarioName);

// The custom action under the same sweep.
using ActionFaultSweepTest = FaultSweep<sweep::ActionSweep>;

TEST_P(ActionFaultSweepTest, EveryCallOfEveryOperationFailingInTurn) {
  sweepEveryOperation("platform sweep of the action");
}

INSTANTIATE_TEST_SUITE_P(Action, ActionFaultSweepTest,
                         ::testing::ValuesIn(sweep::actionScenarios()),
                         sweep::actionScenarioName);

}  // namespace
