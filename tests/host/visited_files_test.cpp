// The set of files with several names that a walk has met: it holds what
// was put in and nothing else, whatever identities the volume hands out,
// grows as it fills, and a growth that runs out of memory leaves it as it
// was.

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "walk/visited_files.h"

namespace {

class VisitedFilesTest : public EmulatedTest {};

// Identities of different shapes: dense ones (an index into the volume's
// file table), ones that differ only in their high bits, so that they meet
// in the same slot unless the bits are mixed, random ones, and 0, which
// marks a free slot.
struct Shape {
  const char *name;
  uint64_t (*id)(uint64_t index, std::mt19937_64 &random);
};

const Shape kShapes[] = {
    {"dense", [](uint64_t index, std::mt19937_64 &) { return index + 1; }},
    {"high bits only",
     [](uint64_t index, std::mt19937_64 &) { return (index + 1) << 40; }},
    {"random", [](uint64_t, std::mt19937_64 &random) { return random(); }},
    {"zero among others",
     [](uint64_t index, std::mt19937_64 &) { return index * 7; }},
};

TEST_F(VisitedFilesTest, HoldsWhatWasPutInAndNothingElse) {
  for (const Shape &shape : kShapes) {
    std::mt19937_64 random(12345);
    VisitedFiles visited = {};
    std::set<uint64_t> expected;
    std::vector<uint64_t> ids;
    for (uint64_t index = 0; index < 3000; index++)
      ids.push_back(shape.id(index, random));
    // Every other identity goes in, some twice; all of them are asked.
    for (size_t index = 0; index < ids.size(); index += 2) {
      ASSERT_TRUE(rememberVisitedFile(&visited, ids[index])) << shape.name;
      if (index % 6 == 0) {
        ASSERT_TRUE(rememberVisitedFile(&visited, ids[index])) << shape.name;
      }
      expected.insert(ids[index]);
      if (index % 250 == 0) {
        for (uint64_t id : ids)
          ASSERT_EQ(isVisitedFile(&visited, id), expected.count(id) != 0)
              << shape.name << ": " << id << " after " << index / 2 + 1;
      }
    }
    for (uint64_t id : ids)
      EXPECT_EQ(isVisitedFile(&visited, id), expected.count(id) != 0)
          << shape.name << ": " << id;
    EXPECT_EQ(isVisitedFile(&visited, 0), expected.count(0) != 0) << shape.name;
    freeVisitedFiles(&visited);
    EXPECT_EQ(emulated::liveBlocks(), 0) << shape.name;
    EXPECT_FALSE(isVisitedFile(&visited, ids[0])) << shape.name;
  }
}

// Each identity is first put in with the next allocation made to fail: it
// fails exactly where the table has to grow (the first table included), and
// there it must leave the set as it was.
TEST_F(VisitedFilesTest, GrowthWithoutMemoryLeavesTheSetAsItWas) {
  const uint64_t step = 1000003;
  VisitedFiles visited = {};
  int growths = 0;
  for (uint64_t index = 1; index <= 1000; index++) {
    unsigned long before = emulated::allocationCount();
    emulated::failAllocation(1);
    bool remembered = rememberVisitedFile(&visited, index * step);
    emulated::failAllocation(0);
    if (remembered) {
      ASSERT_EQ(emulated::allocationCount(), before)
          << index << ": allocated without failing";
      continue;
    }
    growths++;
    ASSERT_FALSE(isVisitedFile(&visited, index * step))
        << index << ": held after the failed growth";
    for (uint64_t each = 1; each < index; each++)
      ASSERT_TRUE(isVisitedFile(&visited, each * step))
          << each << " lost in the failed growth at " << index;
    ASSERT_EQ(emulated::liveBlocks(), growths > 1 ? 1 : 0)
        << index << ": the table kept";
    ASSERT_TRUE(rememberVisitedFile(&visited, index * step)) << index;
    ASSERT_EQ(emulated::liveBlocks(), 1)
        << index << ": one table, the old one released";
  }
  EXPECT_GE(growths, 4);
  for (uint64_t each = 1; each <= 1000; each++)
    EXPECT_TRUE(isVisitedFile(&visited, each * step)) << each;
  freeVisitedFiles(&visited);
}

}  // namespace
