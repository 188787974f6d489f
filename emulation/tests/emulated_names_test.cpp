// Names of the emulated volume: which characters two names may differ in
// and still be one name. The pairs below were measured with Wine 8: a probe
// created a file for each character of these blocks and looked for it under
// every other character of its block.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "handle_queries.h"

namespace {

// Runs of pairs: every character c from first to last, by step, names the
// same entry as c + offset.
struct PairRun {
  const char *name;
  char16_t first, last;
  int step;
  int offset;
};

const PairRun kRuns[] = {
    {"ASCII", u'a', u'z', 1, -0x20},
    {"Latin-1", 0xE0, 0xF6, 1, -0x20},
    {"Latin-1 after the division sign", 0xF8, 0xFE, 1, -0x20},
    {"y with diaeresis, capital in Latin Extended-A", 0xFF, 0xFF, 1, 0x79},
    {"Latin Extended-A, capital even", 0x101, 0x12F, 2, -1},
    {"Latin Extended-A, ligature ij to k with cedilla", 0x133, 0x137, 2, -1},
    {"Latin Extended-A, capital odd", 0x13A, 0x148, 2, -1},
    {"Latin Extended-A, eng to y with circumflex", 0x14B, 0x177, 2, -1},
    {"Latin Extended-A, z", 0x17A, 0x17E, 2, -1},
    {"Greek to rho", 0x3B1, 0x3C1, 1, -0x20},
    {"Greek from sigma (final sigma stays apart)", 0x3C3, 0x3C9, 1, -0x20},
    {"Cyrillic", 0x430, 0x44F, 1, -0x20},
    {"Cyrillic with diacritics", 0x450, 0x45F, 1, -0x50},
};

// The blocks whose every character is checked. Of Greek only the letters
// without accents: Wine also pairs the accented and the archaic letters,
// which the emulation keeps apart.
struct Block {
  const char *name;
  char16_t first, last;
};

const Block kBlocks[] = {
    {"ASCII, Latin-1 and Latin Extended-A", 0x20, 0x17F},
    {"Greek", 0x391, 0x3C9},
    {"Cyrillic", 0x400, 0x45F},
};

bool nameCharacter(char16_t c) {
  return c >= 0x20 &&
         std::u16string(u"<>:\"/\\|?*").find(c) == std::u16string::npos;
}

std::string hex(char16_t c) {
  char text[8];
  std::snprintf(text, sizeof(text), "U+%04X", unsigned(c));
  return text;
}

// The path of the file that stands for c in its block's directory.
std::string pathOf(const std::string &directory, char16_t c) {
  return directory + "\\x" + emulated::narrow(std::u16string(1, c)) + "x";
}

class EmulatedNames : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override { emulated::reset(); }
};

// Every character of each block is given a file in turn, lowest first: the
// file is refused exactly when an earlier character is its pair, and then
// both names lead to one object. So the names that compare equal are the
// pairs of the table and no others.
TEST_F(EmulatedNames, NamesCompareAsWineComparesThem) {
  std::vector<char16_t> partner(0x10000, 0);
  for (const PairRun &run : kRuns) {
    for (int c = run.first; c <= run.last; c += run.step) {
      char16_t other = static_cast<char16_t>(c + run.offset);
      ASSERT_EQ(0, partner[c]) << run.name << " " << hex(char16_t(c));
      partner[c] = other;
      partner[other] = static_cast<char16_t>(c);
    }
  }
  for (const Block &block : kBlocks) {
    std::string directory = std::string("C:\\") + block.name;
    ASSERT_TRUE(emulated::addDirectory(directory)) << block.name;
    for (int c = block.first; c <= block.last; c++) {
      if (!nameCharacter(char16_t(c))) continue;
      char16_t pair = partner[c];
      bool earlierPair = pair != 0 && pair >= block.first && pair < c;
      std::string label = std::string(block.name) + " " + hex(char16_t(c));
      EXPECT_EQ(!earlierPair, emulated::addFile(pathOf(directory, c)))
          << label << (earlierPair ? ": the name of its pair" : ": new name");
      if (earlierPair) {
        EXPECT_EQ(emulated::fileId(pathOf(directory, pair)),
                  emulated::fileId(pathOf(directory, c)))
            << label << " and " << hex(pair);
      }
    }
  }
}

// Each run's first pair through the operations the library calls: the
// attributes by path and an open by path reach the one object.
TEST_F(EmulatedNames, PairsNameOneObjectForTheOperations) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  for (const PairRun &run : kRuns) {
    char16_t small =
        run.offset < 0 ? run.first : char16_t(run.first + run.offset);
    char16_t capital =
        run.offset < 0 ? char16_t(run.first + run.offset) : run.first;
    std::string stored = pathOf("C:\\d", small);
    ASSERT_TRUE(emulated::addFile(stored)) << run.name;
    std::u16string other = emulated::widen(pathOf("C:\\d", capital));
    EXPECT_EQ(DWORD(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(other.c_str()))
        << run.name;
    HANDLE h = CreateFileW(other.c_str(), FILE_READ_ATTRIBUTES, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << run.name;
    uint64_t index = 0;
    EXPECT_EQ(STATUS_SUCCESS, queryIndex(h, &index)) << run.name;
    EXPECT_EQ(emulated::fileId(stored), index) << run.name;
    CloseHandle(h);
  }
}

}  // namespace
