/*
 * Fails a test that leaves emulated resources behind, and puts the emulation and the NT 4 flag
 * back on both sides of it. TearDown counts the leftovers first, while they are still there.
 */
#include "emulated_test.h"

#include "emulated_control.h"
#include "entry/platform_probe.h"

void expectNothingLeft(const std::string &label) {
  EXPECT_EQ(emulated::liveBlocks(), 0) << label << ": a block left allocated";
  EXPECT_EQ(emulated::openHandles(), 0u) << label << ": a handle left open";
  EXPECT_EQ(emulated::liveSids(), 0) << label << ": a SID not freed";
  EXPECT_EQ(emulated::openRecords(), 0u)
      << label << ": an installer record not closed";
}

void EmulatedTest::SetUp() {
  emulated::reset();
  InterlockedExchange(&ntFourPlatform, 0);
}

void EmulatedTest::TearDown() {
  expectNothingLeft();
  InterlockedExchange(&ntFourPlatform, 0);
  emulated::reset();
}
