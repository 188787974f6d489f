// The fixture of the tests that run the library on the emulated volume:
// every test starts on an empty volume, on a library that has not met NT 4,
// and must end with nothing left behind: no heap block, handle or SID.
#pragma once

#include <string>

#include <gtest/gtest.h>

// The checks of the fixture's TearDown, also for a test that checks between
// its rows: no emulated heap block, object handle, SID or installer record
// is left. label goes
// into every failure message.
void expectNothingLeft(const std::string &label = "at the end of the test");

class EmulatedTest : public ::testing::Test {
 protected:
  // An empty volume (emulated::reset()) and the NT 4 flag, which outlives a
  // request by design, back to its state at load.
  void SetUp() override;
  // expectNothingLeft(), then the flag back to its state at load and an
  // empty volume for whatever runs next. A fixture that owns blocks of its
  // own releases them before it calls this.
  void TearDown() override;
};

// The same for a parameterized test.
template <typename Param>
class EmulatedTestWithParam : public EmulatedTest,
                              public ::testing::WithParamInterface<Param> {};
