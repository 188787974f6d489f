// Whole setPermissions calls on emulated trees, every object succeeding or
// every object failing, and the failed-path list on its own.
//
// Per size, with Google Benchmark: objects per second and peak heap of each
// tree size (10^4 to 10^6 files), of one flat directory, and of chains of
// growing depth.
//
// Growth, after that: the sizes compared with each other. Calls on different
// sizes are made in turn on one volume (smallest to largest, round after
// round), so that a slow spell of the machine falls on all sizes alike
// rather than on whichever ran at the time; each size's figure is its median
// call. A call must cost the same per object at 10^4 objects as at 10^6,
// and its heap must grow only with the failed paths.
//
// Trees: below their root, "mid" directories m00, m01, ... each hold up to
// 100 leaf directories d00..d99 of 100 files f00..f99, so the depth is the
// same at every size. A failing tree fails every SetKernelObjectSecurity, so
// every object, directories included, is recorded and handed back.
//
// Only the call is timed: building the volume, and releasing what the call
// handed back, are left out. The emulated operations (a lock, a counter and
// a lookup per call) are part of the time; scripts/bench-profile.sh splits
// the library's own instructions from theirs.
//
// Flag of this program (before Google Benchmark's own): --growth_rounds=N
// (default 5; 0 leaves out the growth).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_trees.h"
#include "emulated_control.h"
#include "entry/failed_paths.h"
#include "median.h"
#include "setperm.h"

namespace {

using bench::addTree;
using bench::buildChain;
using bench::median;
using bench::Shape;
using bench::shapeOf;
using bench::twoDigits;

const long kTreeSizes[] = {10000, 50000, 100000, 200000, 1000000};

// One directory C:\t holding every file: the widest listing.
bool buildFlat(long files) {
  emulated::reset();
  if (!emulated::addDirectory("C:\\t")) return false;
  for (long file = 0; file < files; file++)
    if (!emulated::addFile("C:\\t\\f" + std::to_string(file))) return false;
  return true;
}

void armFailingWrites() {
  emulated::failCall(emulated::Op::SetKernelObjectSecurity, 1,
                     ERROR_ACCESS_DENIED, true);
}

// One timed call, what it returned and how many paths it handed back.
struct Call {
  double seconds;
  int result;
  long failed;  // paths handed back
};
// Calls setPermissions on root, timed, and releases the array handed back
// as a host would.
Call timeCall(const char *root) {
  char **array = nullptr;
  int count = 0;
  auto start = std::chrono::steady_clock::now();
  int result = setPermissions(root, 0, &array, &count);
  auto end = std::chrono::steady_clock::now();
  Call call = {std::chrono::duration<double>(end - start).count(), result, 0};
  if (result == SETPERM_FAILED) {
    call.failed = count;
    for (int index = 0; index < count; index++) emulatedFree(array[index]);
    emulatedFree(array);
  }
  return call;
}

// Appends every path to a fresh list and releases it; returns the seconds.
double timeList(const std::vector<std::u16string> &paths) {
  auto start = std::chrono::steady_clock::now();
  FailedPath *head = nullptr;
  for (const std::u16string &path : paths) {
    FailedPath *longer = appendFailedPath(head, path.c_str());
    if (longer == nullptr) break;
    head = longer;
  }
  freeFailedPaths(head);
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

std::vector<std::u16string> listPaths(long count) {
  std::vector<std::u16string> paths;
  for (long index = 0; index < count; index++)
    paths.push_back(emulated::widen("C:\\t\\" + twoDigits("m", index / 10000) +
                                    "\\" + twoDigits("d", index / 100 % 100) +
                                    "\\" + twoDigits("f", index % 100)));
  return paths;
}

// Reports the counters of a benchmark whose calls each rewrote objects.
void report(benchmark::State &state, long objects, size_t peakBytes,
            const Call &last) {
  state.counters["objects"] = (double)objects;
  state.counters["objects/s"] = benchmark::Counter(
      (double)objects, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_bytes"] = (double)peakBytes;
  state.counters["failed"] = (double)last.failed;
  if (last.result != (last.failed ? SETPERM_FAILED : SETPERM_OK))
    state.SkipWithError("unexpected result code");
}

// Peak heap of every benchmark, by name, for the summary.
std::map<std::string, std::pair<size_t, long>> &peaks() {
  static std::map<std::string, std::pair<size_t, long>> figures;
  return figures;
}

// args: number of files, 1 when every object fails.
void BM_Tree(benchmark::State &state) {
  Shape shape = shapeOf(state.range(0));
  bool failing = state.range(1) != 0;
  size_t peak = 0;
  Call last = {0, -1, 0};
  for (auto _ : state) {
    emulated::reset();
    if (!addTree("C:\\t", shape)) {
      state.SkipWithError("cannot build the tree");
      return;
    }
    if (failing) armFailingWrites();
    last = timeCall("C:\\t");
    state.SetIterationTime(last.seconds);
    peak = std::max(peak, emulated::peakBytes());
  }
  report(state, shape.objects, peak, last);
  peaks()[std::string(failing ? "failing " : "succeeding ") +
          std::to_string(shape.files)] = {peak, last.failed};
}

// args: number of files, all in one directory; every object succeeds.
void BM_Flat(benchmark::State &state) {
  long files = state.range(0);
  size_t peak = 0;
  Call last = {0, -1, 0};
  for (auto _ : state) {
    if (!buildFlat(files)) {
      state.SkipWithError("cannot build the directory");
      return;
    }
    last = timeCall("C:\\t");
    state.SetIterationTime(last.seconds);
    peak = std::max(peak, emulated::peakBytes());
  }
  report(state, 1 + files, peak, last);
}

// args: depth of the chain, 1 when every object fails.
void BM_Depth(benchmark::State &state) {
  int depth = (int)state.range(0);
  bool failing = state.range(1) != 0;
  size_t peak = 0;
  Call last = {0, -1, 0};
  for (auto _ : state) {
    if (buildChain(depth) < 0) {
      state.SkipWithError("cannot build the chain");
      return;
    }
    if (failing) armFailingWrites();
    last = timeCall("C:\\t");
    state.SetIterationTime(last.seconds);
    peak = std::max(peak, emulated::peakBytes());
  }
  report(state, 1 + depth + 10L * (depth + 1), peak, last);
  peaks()[std::string(failing ? "depth failing " : "depth succeeding ") +
          std::to_string(depth)] = {peak, last.failed};
}

// The list alone: n appends of tree-like paths, then the release.
void BM_AppendFailedPaths(benchmark::State &state) {
  std::vector<std::u16string> paths = listPaths(state.range(0));
  emulated::reset();
  for (auto _ : state) state.SetIterationTime(timeList(paths));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

long iterationsFor(long objects) {
  return std::max(3L, 1000000L / std::max(1L, objects));
}

void registerBenchmarks() {
  for (int failing = 0; failing <= 1; failing++)
    for (long files : kTreeSizes)
      benchmark::RegisterBenchmark("BM_Tree", BM_Tree)
          ->Args({files, failing})
          ->ArgNames({"files", "failing"})
          ->Iterations(iterationsFor(files))
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  for (long files : {10000L, 100000L, 1000000L})
    benchmark::RegisterBenchmark("BM_Flat", BM_Flat)
        ->Arg(files)
        ->Iterations(iterationsFor(files))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (int failing = 0; failing <= 1; failing++)
    for (int depth : {4, 32, 120})
      benchmark::RegisterBenchmark("BM_Depth", BM_Depth)
          ->Args({depth, failing})
          ->ArgNames({"depth", "failing"})
          ->Iterations(200)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
  for (long count : {50000L, 200000L})
    benchmark::RegisterBenchmark("BM_AppendFailedPaths", BM_AppendFailedPaths)
        ->Arg(count)
        ->Iterations(iterationsFor(count))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// One contender of a growth comparison and its calls.
struct Contender {
  long files;
  Shape shape;
  std::string root;
  std::vector<double> seconds;
  Call last;
};

// Builds every size below a root of its own on one volume, then calls each
// in turn, rounds times. Returns false when a call went wrong.
bool growth(bool failing, int rounds, std::vector<Contender> *contenders) {
  emulated::reset();
  for (long files : kTreeSizes) {
    Contender contender;
    contender.files = files;
    contender.shape = shapeOf(files);
    contender.root = "C:\\t" + std::to_string(files);
    if (!addTree(contender.root, contender.shape)) return false;
    contenders->push_back(contender);
  }
  if (failing) armFailingWrites();
  for (int round = 0; round < rounds; round++) {
    for (Contender &contender : *contenders) {
      contender.last = timeCall(contender.root.c_str());
      contender.seconds.push_back(contender.last.seconds);
      int expected = failing ? SETPERM_FAILED : SETPERM_OK;
      long failed = failing ? contender.shape.objects : 0;
      if (contender.last.result != expected || contender.last.failed != failed)
        return false;
    }
  }
  return true;
}

void printGrowth(bool failing, int rounds) {
  std::vector<Contender> contenders;
  if (!growth(failing, rounds, &contenders)) {
    printf("\n%s trees: a call did not give the expected result\n",
           failing ? "Failing" : "Succeeding");
    return;
  }
  printf("\n%s trees (median of %d calls each):\n",
         failing ? "Failing" : "Succeeding", rounds);
  printf("  %9s %9s %11s %9s %12s %8s %8s %12s %9s\n", "files", "objects",
         "ms/call", "ns/obj", "objects/s", "x objs", "x time", "peak bytes",
         "B/failed");
  const Contender *previous = nullptr;
  double previousSeconds = 0;
  for (const Contender &contender : contenders) {
    double seconds = median(contender.seconds);
    char objectsRatio[16] = "", timeRatio[16] = "", peak[24] = "",
         perFailed[16] = "";
    if (previous != nullptr) {
      snprintf(
          objectsRatio, sizeof(objectsRatio), "%.2f",
          (double)contender.shape.objects / (double)previous->shape.objects);
      snprintf(timeRatio, sizeof(timeRatio), "%.2f", seconds / previousSeconds);
    }
    auto found =
        peaks().find(std::string(failing ? "failing " : "succeeding ") +
                     std::to_string(contender.files));
    if (found != peaks().end()) {
      snprintf(peak, sizeof(peak), "%zu", found->second.first);
      if (found->second.second > 0)
        snprintf(perFailed, sizeof(perFailed), "%.1f",
                 (double)found->second.first / (double)found->second.second);
    }
    printf("  %9ld %9ld %11.2f %9.0f %12.0f %8s %8s %12s %9s\n",
           contender.files, contender.shape.objects, seconds * 1e3,
           seconds * 1e9 / (double)contender.shape.objects,
           (double)contender.shape.objects / seconds, objectsRatio, timeRatio,
           peak, perFailed);
    previous = &contender;
    previousSeconds = seconds;
  }
  if (failing) {
    const Contender *small = nullptr, *large = nullptr;
    for (const Contender &contender : contenders) {
      if (contender.files == 50000) small = &contender;
      if (contender.files == 200000) large = &contender;
    }
    if (small != nullptr && large != nullptr) {
      double objects =
          (double)large->shape.objects / (double)small->shape.objects;
      printf(
          "  200,000 failing files against 50,000: %.2fx the objects, "
          "%.2fx the time (quadratic growth: %.0fx)\n",
          objects, median(large->seconds) / median(small->seconds),
          objects * objects);
    }
  }
}

// The list alone, 50,000 against 200,000 appends, in turn.
void printListGrowth(int rounds) {
  std::vector<std::u16string> small = listPaths(50000);
  std::vector<std::u16string> large = listPaths(200000);
  emulated::reset();
  std::vector<double> smallSeconds, largeSeconds;
  for (int round = 0; round < rounds; round++) {
    smallSeconds.push_back(timeList(small));
    largeSeconds.push_back(timeList(large));
  }
  printf(
      "\nFailed-path list alone (median of %d each): 50,000 appends "
      "%.1f ms, 200,000 appends %.1f ms: %.2fx the time, %.0f ns per "
      "append\n",
      rounds, median(smallSeconds) * 1e3, median(largeSeconds) * 1e3,
      median(largeSeconds) / median(smallSeconds),
      median(largeSeconds) * 1e9 / 200000.0);
}

void printDepths() {
  printf(
      "\nPeak heap by depth (bytes; the walk keeps a listing buffer per "
      "level of the descent, on the heap):\n");
  const int depths[] = {4, 32, 120};
  size_t previousPeak = 0;
  int previousDepth = -1;
  for (int depth : depths) {
    auto succeeding = peaks().find("depth succeeding " + std::to_string(depth));
    auto failing = peaks().find("depth failing " + std::to_string(depth));
    if (succeeding == peaks().end() || failing == peaks().end()) continue;
    char perLevel[48] = "";
    if (previousDepth >= 0)
      snprintf(perLevel, sizeof(perLevel), ", %.0f more per level",
               ((double)succeeding->second.first - (double)previousPeak) /
                   (double)(depth - previousDepth));
    printf(
        "  depth %3d: succeeding %8zu%s; failing %8zu (%ld paths, %.1f "
        "bytes each)\n",
        depth, succeeding->second.first, perLevel, failing->second.first,
        failing->second.second,
        (double)failing->second.first / (double)failing->second.second);
    previousPeak = succeeding->second.first;
    previousDepth = depth;
  }
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 5;
  int kept = 1;
  for (int index = 1; index < argc; index++) {
    if (strncmp(argv[index], "--growth_rounds=", 16) == 0)
      rounds = atoi(argv[index] + 16);
    else
      argv[kept++] = argv[index];
  }
  argc = kept;

  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printDepths();
  if (rounds > 0) {
    printf(
        "\nGrowth: every size in turn on one volume; x objs and x time "
        "against the size above. Peak heap from the runs per size.\n");
    printGrowth(false, rounds);
    printGrowth(true, rounds);
    printListGrowth(rounds * 2 + 1);
  }
  return 0;
}
