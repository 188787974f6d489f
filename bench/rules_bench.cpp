// Cost per object of the two steps that read an object's DACL: the summary
// of its ACEs and the composition of the new entries, for DACLs of 3, 10 and
// 50 entries of the shape of bench_dacl.h. One iteration is one object.
//
// The SID and heap operations are the emulation's (a lock, a counter and a
// lookup of the block per call), so the figures include that overhead;
// "setperm_bench_profile --dacl N" under callgrind gives the library's own
// share (scripts/bench-profile.sh).

#include <benchmark/benchmark.h>

#include "bench_dacl.h"
#include "emulated_control.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "rules/sid_summary.h"

namespace {

using bench::Dacl;
using bench::makeDacl;
using bench::summarize;

// One iteration is one object: the Time column is the time per object.
void reportPerObject(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations());
}

// The summary alone, with the copy of the DACL it works on.
void BM_Summary(benchmark::State &state) {
  emulated::reset();
  Dacl dacl = makeDacl((int)state.range(0));
  for (auto _ : state) {
    SidSummaryEntry *summary = summarize(&dacl);
    benchmark::DoNotOptimize(summary);
    freeSidSummary(summary);
  }
  reportPerObject(state);
}

// The composition alone, on a summary built once: it only reads it.
void BM_Compose(benchmark::State &state) {
  emulated::reset();
  RuleSet ruleSet;
  buildRuleSet(0, &ruleSet);
  Dacl dacl = makeDacl((int)state.range(0));
  SidSummaryEntry *summary = summarize(&dacl);
  for (auto _ : state) {
    DWORD count = 0;
    AceArray array =
        composeRules(summary, ruleSet.entries, ruleSet.count, &count);
    benchmark::DoNotOptimize(array);
    freeAceArray(array, count);
  }
  freeSidSummary(summary);
  freeRuleSet(&ruleSet);
  reportPerObject(state);
}

// Both, as one object's rewrite runs them.
void BM_SummaryAndCompose(benchmark::State &state) {
  emulated::reset();
  RuleSet ruleSet;
  buildRuleSet(0, &ruleSet);
  Dacl dacl = makeDacl((int)state.range(0));
  for (auto _ : state) {
    SidSummaryEntry *summary = summarize(&dacl);
    DWORD count = 0;
    AceArray array =
        composeRules(summary, ruleSet.entries, ruleSet.count, &count);
    benchmark::DoNotOptimize(array);
    freeAceArray(array, count);
    freeSidSummary(summary);
  }
  freeRuleSet(&ruleSet);
  reportPerObject(state);
}

BENCHMARK(BM_Summary)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_Compose)->Arg(3)->Arg(10)->Arg(50);
BENCHMARK(BM_SummaryAndCompose)->Arg(3)->Arg(10)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
