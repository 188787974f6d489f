// Keeps the emulation honest against the real platform. Two files in
// tests/data pin what Wine does, and the Windows-side end-to-end run checks
// Wine against the same files:
// - codepage_table.txt: the OEM and ANSI conversions of a table of
//   characters, which the emulated WideCharToMultiByte and
//   MultiByteToWideChar must reproduce row by row;
// - cross_check.txt: one tree with failing objects and accented names, its
//   existing DACLs as Wine reports them, and what the call writes and hands
//   back, which a call on the emulated volume must reproduce.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "hex.h"
#include "host_call.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"

namespace {

using emulated::Op;

std::string dataPath(const std::string &name) {
  return std::string(SETPERM_TEST_DATA_DIR) + "/" + name;
}

// The lines of a data file without comments, blank lines and "\r".
struct Line {
  int number;
  std::string text;
};

std::vector<Line> readData(const std::string &name) {
  std::ifstream in(dataPath(name));
  std::vector<Line> lines;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    number++;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    lines.push_back({number, text});
  }
  return lines;
}

// The emulation's conversions, as the library calls them.
std::vector<unsigned> oemBytes(const std::vector<unsigned> &units) {
  std::u16string wide(units.begin(), units.end());
  int size = WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, wide.data(),
                                 static_cast<int>(wide.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, wide.data(),
                        static_cast<int>(wide.size()), &bytes[0], size, nullptr,
                        nullptr);
  }
  std::vector<unsigned> out;
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::vector<unsigned> ansiUnits(const std::vector<unsigned> &values) {
  std::string bytes;
  for (unsigned value : values) bytes += static_cast<char>(value);
  int size = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(),
                                 static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string wide(size > 0 ? size : 0, u'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(),
                        static_cast<int>(bytes.size()), &wide[0], size);
  }
  return std::vector<unsigned>(wide.begin(), wide.end());
}

class CodePageTable : public EmulatedTest {};

TEST_F(CodePageTable, EmulationConvertsAsWineDoes) {
  std::vector<Line> rows = readData("codepage_table.txt");
  ASSERT_GT(rows.size(), 100u) << "codepage_table.txt not found or cut short";
  for (const Line &row : rows) {
    size_t space = row.text.find(' ');
    size_t arrow = row.text.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << "line " << row.number;
    std::string kind = row.text.substr(0, space);
    std::vector<unsigned> input;
    ASSERT_TRUE(
        hex::parseList(row.text.substr(space + 1, arrow - space - 1), &input))
        << "line " << row.number << ": " << row.text;
    std::string expected = row.text.substr(arrow + 4);
    if (kind == "oem") {
      EXPECT_EQ(hex::list(oemBytes(input), 2), expected)
          << "line " << row.number << ": " << row.text;
    } else if (kind == "ansi") {
      EXPECT_EQ(hex::list(ansiUnits(input), 4), expected)
          << "line " << row.number << ": " << row.text;
    } else {
      ADD_FAILURE() << "line " << row.number << ": unknown kind " << kind;
    }
  }
}

// The scenario of cross_check.txt.
struct Scenario {
  int mode = 0;
  std::string existingDirectory;
  std::string existingFile;
  std::vector<std::pair<std::string, std::string>> tree;    // kind, path
  std::vector<std::pair<std::string, std::string>> writes;  // path, DACL
  std::vector<std::string> failedSuffixes;                  // bytes
  int result = -1;
};

bool readScenario(Scenario *scenario) {
  std::vector<Line> lines = readData("cross_check.txt");
  for (const Line &line : lines) {
    std::istringstream in(line.text);
    std::string word;
    in >> word;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (word == "mode") {
      scenario->mode = std::stoi(rest);
    } else if (word == "existing") {
      std::string kind = rest.substr(0, rest.find(' '));
      std::string dacl = rest.substr(rest.find(' ') + 1);
      (kind == "dir" ? scenario->existingDirectory : scenario->existingFile) =
          dacl;
    } else if (word == "dir" || word == "file" || word == "fifo") {
      scenario->tree.emplace_back(word, rest);
    } else if (word == "write") {
      size_t space = rest.find(' ');
      scenario->writes.emplace_back(rest.substr(0, space),
                                    rest.substr(space + 1));
    } else if (word == "failed") {
      std::string suffix;
      if (!hex::parseBytes(rest, &suffix)) {
        ADD_FAILURE() << "cross_check.txt line " << line.number
                      << ": not hex: " << rest;
        return false;
      }
      scenario->failedSuffixes.push_back(suffix);
    } else if (word == "result") {
      scenario->result = std::stoi(rest);
    } else {
      ADD_FAILURE() << "cross_check.txt line " << line.number
                    << ": unknown row " << line.text;
      return false;
    }
  }
  return !scenario->tree.empty() && scenario->result >= 0;
}

// "sub/z.txt" below root as a platform path; "." is the root itself.
std::string below(const std::string &root, const std::string &line) {
  return line == "." ? root : tree::path(root, line);
}

class CrossCheck : public EmulatedTest {};

TEST_F(CrossCheck, EmulatedCallMatchesWine) {
  Scenario scenario;
  ASSERT_TRUE(readScenario(&scenario)) << "cross_check.txt unreadable";

  const std::string root = "C:\\cross";
  ASSERT_TRUE(emulated::addDirectory(root));
  // Entries are created in the file's order, which is the order in which
  // Wine lists them, so the emulated enumeration yields the same order.
  for (const auto &entry : scenario.tree) {
    const std::string &kind = entry.first;
    std::string path = below(root, entry.second);
    if (entry.second != ".") {
      bool added = kind == "dir" ? emulated::addDirectory(path)
                                 : emulated::addFile(path);
      ASSERT_TRUE(added) << "cannot add " << path;
    }
    if (kind == "fifo") {
      // Wine lists a FIFO as a plain file and opens it, but every query of
      // its attributes fails with ERROR_INVALID_PARAMETER: by path, and
      // through the handle the walk opened it by.
      emulated::failOnPath(Op::GetFileAttributesW, path,
                           ERROR_INVALID_PARAMETER);
      emulated::failOnPath(Op::NtQueryInformationFile, path,
                           ERROR_INVALID_PARAMETER);
      continue;
    }
    const std::string &dacl =
        kind == "dir" ? scenario.existingDirectory : scenario.existingFile;
    ASSERT_TRUE(emulated::setSecurity(path, sddl::security(dacl)))
        << "cannot set the DACL of " << path;
  }

  host::Call call = host::call(root, scenario.mode);
  EXPECT_EQ(call.result, scenario.result);

  std::vector<emulated::Write> log = emulated::writeLog();
  ASSERT_EQ(log.size(), scenario.writes.size()) << "number of DACLs written";
  for (size_t i = 0; i < log.size(); i++) {
    std::string expectedPath = below(root, scenario.writes[i].first);
    EXPECT_EQ(log[i].path, expectedPath) << "write " << i << " out of order";
    EXPECT_EQ(daclOf(expectedPath), scenario.writes[i].second)
        << "write " << i << ": " << expectedPath;
  }

  if (scenario.failedSuffixes.empty()) {
    EXPECT_FALSE(call.arrayWritten);
    EXPECT_FALSE(call.countWritten);
    return;
  }
  ASSERT_TRUE(call.handedBack()) << "no failed paths handed back";
  ASSERT_EQ(call.paths.size(), scenario.failedSuffixes.size());
  for (size_t i = 0; i < call.paths.size(); i++) {
    std::string expected = root + scenario.failedSuffixes[i];
    EXPECT_EQ(hex::bytes(call.paths[i]), hex::bytes(expected))
        << "failed path " << i;
  }
}

}  // namespace
