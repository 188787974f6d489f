// setperm_bench_profile FILES [--fail]: builds the emulated tree of FILES
// files that tree_bench.cpp uses and makes one setPermissions call on it;
// with --chain DEPTH [--fail] instead, the chain of that depth with ten files
// per level. With --fail every SetKernelObjectSecurity fails. Made for
// profilers: scripts/bench-profile.sh runs it under callgrind with only
// setPermissions collected, and bench/callgrind_split.py splits the
// instructions between the library and the emulated platform.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_dacl.h"
#include "emulated_control.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "setperm.h"

namespace {

std::string twoDigits(const char *prefix, long number) {
  char name[32];
  snprintf(name, sizeof(name), "%s%02ld", prefix, number);
  return name;
}

// The same tree as tree_bench.cpp: C:\t\mNN\dNN\fNN, 100 files per leaf,
// 100 leaves per mid directory. Returns the number of objects, or -1.
long buildTree(long files) {
  emulated::reset();
  if (!emulated::addDirectory("C:\\t")) return -1;
  long objects = 1;
  for (long leaf = 0; leaf * 100 < files; leaf++) {
    std::string mid = "C:\\t\\" + twoDigits("m", leaf / 100);
    if (leaf % 100 == 0) {
      if (!emulated::addDirectory(mid)) return -1;
      objects++;
    }
    std::string directory = mid + "\\" + twoDigits("d", leaf % 100);
    if (!emulated::addDirectory(directory)) return -1;
    objects++;
    for (long file = 0; file < 100 && leaf * 100 + file < files; file++) {
      if (!emulated::addFile(directory + "\\" + twoDigits("f", file)))
        return -1;
      objects++;
    }
  }
  return objects;
}

// The chain of tree_bench.cpp: C:\t\a\a...\a, ten files at every level.
long buildChain(int depth) {
  emulated::reset();
  std::string directory = "C:\\t";
  if (!emulated::addDirectory(directory)) return -1;
  long objects = 1;
  for (int level = 0; level <= depth; level++) {
    for (int file = 0; file < 10; file++, objects++)
      if (!emulated::addFile(directory + "\\" + twoDigits("f", file)))
        return -1;
    if (level == depth) break;
    directory += "\\a";
    if (!emulated::addDirectory(directory)) return -1;
    objects++;
  }
  return objects;
}

}  // namespace

// One object's summary and composition. Out of line and outside the
// anonymous namespace, so that a profiler can collect it by name.
__attribute__((noinline)) bool profileRules(bench::Dacl *dacl,
                                            const RuleSet &ruleSet) {
  SidSummaryEntry *summary = bench::summarize(dacl);
  if (summary == nullptr) return false;
  DWORD count = 0;
  AceArray array =
      composeRules(summary, ruleSet.entries, ruleSet.count, &count);
  freeAceArray(array, count);
  freeSidSummary(summary);
  return array != nullptr;
}

namespace {

int profileDacl(int entries) {
  const int objects = 10000;
  emulated::reset();
  RuleSet ruleSet = buildRuleSet(0);
  bench::Dacl dacl = bench::makeDacl(entries);
  int done = 0;
  for (int object = 0; object < objects; object++)
    if (profileRules(&dacl, ruleSet)) done++;
  freeRuleSet(&ruleSet);
  printf("%d objects, DACL of %d entries, %d composed\n", objects, entries,
         done);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--dacl") == 0)
    return profileDacl(std::max(3, atoi(argv[2])));
  bool chain = argc >= 2 && strcmp(argv[1], "--chain") == 0;
  int first = chain ? 2 : 1;
  bool fail = argc == first + 2 && strcmp(argv[first + 1], "--fail") == 0;
  if (argc != first + 1 + (fail ? 1 : 0)) {
    fprintf(stderr,
            "usage: setperm_bench_profile FILES [--fail]\n"
            "       setperm_bench_profile --chain DEPTH [--fail]\n"
            "       setperm_bench_profile --dacl ENTRIES\n");
    return 2;
  }
  long objects =
      chain ? buildChain(atoi(argv[first])) : buildTree(atol(argv[first]));
  if (objects < 0) {
    fprintf(stderr, "setperm_bench_profile: cannot build the tree\n");
    return 1;
  }
  if (fail)
    emulated::failCall(emulated::Op::SetKernelObjectSecurity, 1,
                       ERROR_ACCESS_DENIED, true);

  char **array = nullptr;
  int count = 0;
  auto start = std::chrono::steady_clock::now();
  int result = setPermissions("C:\\t", 0, &array, &count);
  auto end = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(end - start).count();
  printf(
      "%ld objects, result %d, %d failed, %.3f s, %.0f ns/object, peak "
      "heap %zu bytes\n",
      objects, result, result == SETPERM_FAILED ? count : 0, seconds,
      seconds * 1e9 / (double)objects, emulated::peakBytes());
  if (result == SETPERM_FAILED) {
    for (int index = 0; index < count; index++) emulatedFree(array[index]);
    emulatedFree(array);
  }
  return 0;
}
