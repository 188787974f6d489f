// Platform-failure sweep: the nested tree (and a single file) with every
// emulated operation failing at each of its calls in turn, once for that
// call alone and once for it and every later call of the operation. Each
// run must match the model of the same call exactly (result, paths handed
// back, DACLs written, calls made, nothing left allocated or open), and a
// single failure must end as the failure rules say for that operation.

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep.h"

namespace {

using emulated::Op;
using sweep::Fault;
using sweep::Outcome;
using sweep::Scenario;
typedef std::vector<std::string> Paths;

bool beneath(const std::string &path, const std::string &directory) {
  return sweep::startsWith(path, directory + "\\");
}

Paths without(const Paths &paths, const std::string &path) {
  Paths out;
  for (const std::string &each : paths)
    if (each != path) out.push_back(each);
  return out;
}

Paths outside(const Paths &paths, const std::string &directory) {
  Paths out;
  for (const std::string &each : paths)
    if (!beneath(each, directory)) out.push_back(each);
  return out;
}

// True when part is what is left of all after some of its entries beneath
// directory were dropped.
bool dropsOnlyBeneath(const Paths &part, const Paths &all,
                      const std::string &directory) {
  size_t at = 0;
  for (const std::string &each : all) {
    if (at < part.size() && part[at] == each) {
      at++;
    } else if (!beneath(each, directory)) {
      return false;
    }
  }
  return at == part.size();
}

// The failure rules for one failing call of op on object (the path the
// call was for, or the rule account for the SID operations).
void expectAllowedOutcome(Op op, const std::string &object,
                          const std::string &rootPath, const Outcome &unfaulted,
                          const Outcome &actual, const std::string &label) {
  Paths written = sweep::writtenPaths(actual.writes);
  Paths allWritten = sweep::writtenPaths(unfaulted.writes);
  switch (op) {
    case Op::MultiByteToWideChar:
      // The path cannot be converted: nothing is done.
      EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
      EXPECT_FALSE(actual.handedOver) << label;
      EXPECT_TRUE(written.empty()) << label;
      return;
    case Op::GetVersionExW:
      // The platform cannot be told: success, with nothing changed.
      EXPECT_EQ(actual.result, SETPERM_OK) << label;
      EXPECT_FALSE(actual.handedOver) << label;
      EXPECT_TRUE(written.empty()) << label;
      return;
    case Op::GetFileAttributesW:
      if (object == rootPath) {
        EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
        EXPECT_FALSE(actual.handedOver) << label;
        EXPECT_TRUE(written.empty()) << label;
        return;
      }
      // The entry is recorded and not processed, nor anything below it.
      EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
      EXPECT_TRUE(actual.handedOver) << label;
      EXPECT_EQ(std::count(actual.handed.begin(), actual.handed.end(), object),
                1)
          << label;
      EXPECT_TRUE(dropsOnlyBeneath(without(actual.handed, object),
                                   without(unfaulted.handed, object), object))
          << label;
      EXPECT_TRUE(
          dropsOnlyBeneath(written, without(allWritten, object), object))
          << label;
      EXPECT_EQ(std::count(written.begin(), written.end(), object), 0) << label;
      return;
    case Op::AllocateAndInitializeSid:
    case Op::GetLengthSid: {
      // That grant is left out of the rule set, without a report.
      sweep::expectGrantLeftOut(unfaulted, actual, object, label);
      return;
    }
    case Op::FreeSid:
    case Op::FindClose:
    case Op::GetFullPathNameW:
    case Op::CreateFileW:
    case Op::GetFileInformationByHandle:
    case Op::GetFileInformationByHandleEx:
    case Op::GetKernelObjectSecurity:
    case Op::SetKernelObjectSecurity:
    case Op::OpenFileById:
    case Op::GetFinalPathNameByHandleW:
    case Op::CloseHandle:
    case Op::NtOpenFile:
    case Op::NtQueryInformationFile:
    case Op::GetACP:
    case Op::GetOEMCP:
      // Nothing the library relies on: the call runs as without a fault.
      // (A failing code-page query reports 0, not UTF-8, so the default
      // pages convert with their flags as before.)
      EXPECT_EQ(actual.result, unfaulted.result) << label;
      EXPECT_EQ(actual.handed, unfaulted.handed) << label;
      ASSERT_EQ(written, allWritten) << label;
      for (size_t index = 0; index < written.size(); index++)
        EXPECT_EQ(actual.writes[index].acl, unfaulted.writes[index].acl)
            << label << ": " << written[index];
      return;
    case Op::IsValidSid:
    case Op::EqualSid:
      // A comparison that fails reads as "not the same account": the
      // entries may be limited differently (the model says how), but no
      // object fails for it.
      EXPECT_EQ(actual.result, unfaulted.result) << label;
      EXPECT_EQ(actual.handed, unfaulted.handed) << label;
      EXPECT_EQ(written, allWritten) << label;
      return;
    case Op::GetFileSecurityW:
    case Op::GetSecurityDescriptorDacl:
    case Op::GetAclInformation:
    case Op::GetAce:
    case Op::InitializeAcl:
    case Op::AddAce:
    case Op::InitializeSecurityDescriptor:
    case Op::SetSecurityDescriptorDacl:
    case Op::SetFileSecurityW: {
      // The object cannot be read or written: recorded, and the walk goes
      // on, below a directory too.
      Paths want = without(unfaulted.handed, object);
      want.push_back(object);
      EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
      EXPECT_TRUE(actual.handedOver) << label;
      EXPECT_EQ(sweep::sorted(actual.handed), sweep::sorted(want)) << label;
      EXPECT_EQ(written, without(allWritten, object)) << label;
      return;
    }
    case Op::WideCharToMultiByte: {
      // The path is still recorded, as an empty string.
      Paths want = unfaulted.handed;
      auto at = std::find(want.begin(), want.end(), object);
      EXPECT_NE(at, want.end()) << label << ": no path recorded for the call";
      if (at != want.end()) *at = "";
      EXPECT_EQ(actual.result, SETPERM_FAILED) << label;
      EXPECT_EQ(actual.handed, want) << label;
      EXPECT_EQ(written, allWritten) << label;
      return;
    }
    case Op::FindFirstFileW: {
      // The directory counts as empty; nothing is recorded for it.
      Paths handed = outside(unfaulted.handed, object);
      EXPECT_EQ(actual.result, handed.empty() ? SETPERM_OK : SETPERM_FAILED)
          << label;
      EXPECT_EQ(actual.handed, handed) << label;
      EXPECT_EQ(written, outside(allWritten, object)) << label;
      return;
    }
    case Op::FindNextFileW:
      // The directory's listing ends there; nothing is recorded for it.
      EXPECT_TRUE(dropsOnlyBeneath(actual.handed, unfaulted.handed, object))
          << label;
      EXPECT_EQ(actual.result,
                actual.handed.empty() ? SETPERM_OK : SETPERM_FAILED)
          << label;
      EXPECT_TRUE(dropsOnlyBeneath(written, allWritten, object)) << label;
      return;
    case Op::Count:
      break;
  }
  ADD_FAILURE() << label << ": no rule for this operation";
}

class PlatformFaultSweepTest : public sweep::SweepTest {};

TEST_P(PlatformFaultSweepTest, EveryCallOfEveryOperationFailingInTurn) {
  const Scenario &scenario = GetParam();
  std::string name = scenario.name;
  Outcome unfaulted;
  sweep::runUnfaulted(scenario, &unfaulted);
  if (HasFatalFailure()) return;

  unsigned long points = 0;
  unsigned long runs = 0;
  std::string perOperation;
  for (size_t index = 0; index < callmodel::kOps; index++) {
    Op op = static_cast<Op>(index);
    unsigned long calls = unfaulted.calls[index];
    points += calls;
    perOperation +=
        std::string(" ") + emulated::opName(op) + "=" + std::to_string(calls);
    Fault fault;
    fault.kind = Fault::Call;
    fault.op = op;
    if (!sweep::failEachInTurn(
            scenario, fault, std::string(emulated::opName(op)) + " call", calls,
            unfaulted.callLabels[index], &runs,
            [&](const Outcome &actual, const std::string &object,
                bool persistent, const std::string &label) {
              if (!persistent)
                expectAllowedOutcome(op, object, scenario.rootPath, unfaulted,
                                     actual, label);
            })) {
      FAIL() << name << ": stopping the sweep after " << runs << " runs";
    }
  }
  std::cout << "[  figures ] platform sweep " << name << ": " << points
            << " call points, " << runs << " faulted runs;" << perOperation
            << std::endl;
  RecordProperty("call_points", std::to_string(points));
}

INSTANTIATE_TEST_SUITE_P(Calls, PlatformFaultSweepTest,
                         ::testing::Values(sweep::scenarios()[0],
                                           sweep::scenarios()[3]),
                         sweep::scenarioName);

}  // namespace
