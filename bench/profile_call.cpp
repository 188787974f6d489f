// setperm_bench_profile FILES [--fail]: builds the emulated tree of FILES
// files that tree_bench.cpp uses and makes one setPermissions call on it;
// with --chain DEPTH [--fail] instead, the chain of that depth with ten files
// per level. With --fail every SetKernelObjectSecurity fails; with --wine
// links are shown as Wine shows them (the walk then remembers every file
// and checks its name). It prints the time and the library's peak heap.
// Made for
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
#include "bench_trees.h"
#include "emulated_control.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "setperm.h"

namespace {

// The tree of tree_bench.cpp below C:\t on a fresh volume. Returns the
// number of objects, or -1.
long buildTree(long files) {
  emulated::reset();
  bench::Shape shape = bench::shapeOf(files);
  return bench::addTree("C:\\t", shape) ? shape.objects : -1;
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
  RuleSet ruleSet;
  buildRuleSet(0, &ruleSet);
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
  // --wine, anywhere: links shown as Wine shows them, which makes the walk
  // remember every file and check its name.
  bool wine = false;
  int kept = 1;
  for (int index = 1; index < argc; index++) {
    if (strcmp(argv[index], "--wine") == 0)
      wine = true;
    else
      argv[kept++] = argv[index];
  }
  argc = kept;
  if (argc == 3 && strcmp(argv[1], "--dacl") == 0)
    return profileDacl(std::max(3, atoi(argv[2])));
  bool chain = argc >= 2 && strcmp(argv[1], "--chain") == 0;
  int first = chain ? 2 : 1;
  bool fail = argc == first + 2 && strcmp(argv[first + 1], "--fail") == 0;
  if (argc != first + 1 + (fail ? 1 : 0)) {
    fprintf(stderr,
            "usage: setperm_bench_profile FILES [--fail] [--wine]\n"
            "       setperm_bench_profile --chain DEPTH [--fail] [--wine]\n"
            "       setperm_bench_profile --dacl ENTRIES\n");
    return 2;
  }
  long objects = chain ? bench::buildChain(atoi(argv[first]))
                       : buildTree(atol(argv[first]));
  if (objects < 0) {
    fprintf(stderr, "setperm_bench_profile: cannot build the tree\n");
    return 1;
  }
  emulated::setWineLinkView(wine);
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
