// Out-of-memory sweep: each representative call is run once to count its
// allocations, then once for every k with the kth allocation failing, once
// with the heap recovering after that one failure and once with every later
// allocation failing too. Each run must match the model of the same call
// exactly (result, paths handed back, DACLs written, allocations and
// platform calls made, nothing left allocated or open) and must end as the
// failure rules say for what was being allocated.

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep.h"

namespace {

using sweep::Fault;
using sweep::Outcome;
using sweep::Scenario;

// The failure rules for one failing allocation, by what it was for; what
// comes from the run without a fault is the baseline.
void expectAllowedOutcome(const Outcome &unfaulted, const Outcome &actual,
                          const std::string &what, bool persistent,
                          const std::string &label) {
  if (sweep::startsWith(what, "hand-off array")) {
    // Every object was processed; only the list could not be handed over.
    EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
    EXPECT_FALSE(actual.handedOver) << label;
    EXPECT_EQ(sweep::writtenPaths(actual.writes),
              sweep::writtenPaths(unfaulted.writes))
        << label;
    return;
  }
  if (!persistent && sweep::startsWith(what, "grant")) {
    // The grant is left out of the rule set without a report.
    sweep::expectGrantLeftOut(unfaulted, actual, what, label);
    return;
  }
  if (!persistent && (sweep::startsWith(what, "new ACL") ||
                      sweep::startsWith(what, "new descriptor"))) {
    // writeDacl's own blocks: a failed write of that object, recorded.
    std::string object = sweep::objectOf(what);
    std::vector<std::string> want = unfaulted.handed;
    if (std::find(want.begin(), want.end(), object) == want.end())
      want.push_back(object);
    EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
    EXPECT_TRUE(actual.handedOver) << label;
    EXPECT_EQ(sweep::sorted(actual.handed), sweep::sorted(want)) << label;
    for (const callmodel::Written &write : actual.writes)
      EXPECT_NE(write.path, object) << label << ": written anyway";
    return;
  }
  // Everything else stops the whole call: nothing handed back, and the
  // DACLs written before the stop stay written.
  EXPECT_EQ(actual.result, SETPERM_NO_MEMORY) << label;
  EXPECT_FALSE(actual.handedOver) << label;
  std::vector<std::string> written = sweep::writtenPaths(actual.writes);
  std::vector<std::string> all = sweep::writtenPaths(unfaulted.writes);
  ASSERT_LE(written.size(), all.size()) << label;
  EXPECT_TRUE(std::equal(written.begin(), written.end(), all.begin()))
      << label << ": the writes before the stop are not those of the "
      << "unfaulted run";
}

class OomSweepTest : public sweep::SweepTest {};

TEST_P(OomSweepTest, EveryAllocationFailingInTurn) {
  const Scenario &scenario = GetParam();
  std::string name = scenario.name;
  Outcome unfaulted;
  sweep::runUnfaulted(scenario, &unfaulted);
  if (HasFatalFailure()) return;
  ASSERT_GT(unfaulted.allocations, 0u) << name;

  Fault fault;
  fault.kind = Fault::Allocation;
  unsigned long runs = 0;
  if (!sweep::failEachInTurn(
          scenario, fault, "allocation", unfaulted.allocations,
          unfaulted.allocationLabels, &runs,
          [&](const Outcome &actual, const std::string &what, bool persistent,
              const std::string &label) {
            expectAllowedOutcome(unfaulted, actual, what, persistent, label);
          })) {
    FAIL() << name << ": stopping the sweep after " << runs << " runs";
  }
  std::cout << "[  figures ] allocation sweep " << name << ": "
            << unfaulted.allocations << " allocation points, " << runs
            << " faulted runs" << std::endl;
  RecordProperty("allocation_points", std::to_string(unfaulted.allocations));
}

INSTANTIATE_TEST_SUITE_P(Calls, OomSweepTest,
                         ::testing::ValuesIn(sweep::scenarios()),
                         sweep::scenarioName);

}  // namespace
