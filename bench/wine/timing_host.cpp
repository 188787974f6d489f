// setperm_wine_bench PATH [ROUNDS]: times setPermissions (standard mode)
// on PATH against the floor walk of floor_walk.h, in one process, in
// alternating order (library then floor in even rounds, floor then library
// in odd ones), after one warm-up of each. Prints every run and the ratio
// library / floor three ways: the median of the rounds' own ratios (each
// round pairs two runs made back to back, so a slow spell of the machine
// weighs on both), the ratio of the median times, and that of the best
// times. The calling thread's CPU time (user and kernel, which under Wine
// leaves out the server's share) is printed beside the wall time.
//
// setperm_wine_bench PATH ROUNDS --calibrate: the same, with a second floor
// walk in the library's place, which shows what the method itself reads
// into two identical runs.
//
// setperm_wine_bench --growth SMALL LARGE [ROUNDS]: the library alone on
// two trees, in turn, after a warm-up of each; prints the median call of
// each, per object, and the ratio LARGE / SMALL. Made for trees on which
// every object fails, to show that the cost stays linear in the objects
// recorded.
//
// setperm_wine_bench --once library|floor PATH: one call, untimed, for
// tracing the requests with WINEDEBUG=+server.
//
// A benchmark: it prints figures and exits 0 unless it cannot run at all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "../median.h"
#include "floor_walk.h"
#include "setperm.h"

namespace {

using bench::median;

double now(void) {
  static LARGE_INTEGER frequency = {};
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart / (double)frequency.QuadPart;
}

// One library call; the failed paths, if any, are counted and released.
int runLibrary(const char *path, int *failedCount) {
  char **failed = NULL;
  int count = 0;
  int result = setPermissions(path, 0, &failed, &count);
  *failedCount = 0;
  if (result == SETPERM_FAILED && failed != NULL) {
    *failedCount = count;
    for (int index = 0; index < count; index++) free(failed[index]);
    free(failed);
  }
  return result;
}

// User and kernel time of the calling thread, in seconds.
double threadSeconds(void) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
    return 0;
  ULARGE_INTEGER k, u;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  return (double)(k.QuadPart + u.QuadPart) * 1e-7;
}

bool widen(const char *path, wchar_t *wide, int room) {
  return MultiByteToWideChar(CP_ACP, 0, path, -1, wide, room) > 0;
}

// Times the library alone on two trees, in turn. Returns the exit status.
int compareGrowth(const char *small, const char *large, int rounds) {
  const char *paths[2] = {small, large};
  std::vector<double> seconds[2];
  int failed[2] = {0, 0};
  int results[2] = {-1, -1};
  for (int round = -1; round < rounds; round++) {
    for (int tree = 0; tree < 2; tree++) {
      double start = now();
      results[tree] = runLibrary(paths[tree], &failed[tree]);
      double elapsed = now() - start;
      if (round < 0) {
        printf("warm-up %s: %.3f s, result %d, %d failed\n", paths[tree],
               elapsed, results[tree], failed[tree]);
      } else {
        seconds[tree].push_back(elapsed);
      }
    }
    if (round >= 0)
      printf("round %2d: %.3f s, %.3f s\n", round + 1, seconds[0].back(),
             seconds[1].back());
    fflush(stdout);
  }
  double medians[2] = {median(seconds[0]), median(seconds[1])};
  for (int tree = 0; tree < 2; tree++)
    printf(
        "%s: result %d, %d failed, median %.3f s (%.2f us per failed "
        "object)\n",
        paths[tree], results[tree], failed[tree], medians[tree],
        failed[tree] ? medians[tree] * 1e6 / failed[tree] : 0.0);
  if (failed[0] > 0)
    printf("growth: %.2fx the failed objects, %.2fx the time\n",
           (double)failed[1] / (double)failed[0], medians[1] / medians[0]);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "--growth") == 0)
    return compareGrowth(argv[2], argv[3], argc == 5 ? atoi(argv[4]) : 3);
  if (argc == 4 && strcmp(argv[1], "--once") == 0) {
    wchar_t wide[MAX_PATH];
    if (!buildFloorDescriptor() || !widen(argv[3], wide, MAX_PATH)) return 1;
    if (strcmp(argv[2], "library") == 0) {
      int failed = 0;
      int result = runLibrary(argv[3], &failed);
      printf("library: result %d, %d failed\n", result, failed);
    } else {
      FloorCounts counts = floorWalk(wide);
      printf("floor: %lu objects, %lu failed\n", counts.objects, counts.failed);
    }
    return 0;
  }
  bool calibrate = argc == 4 && strcmp(argv[3], "--calibrate") == 0;
  if (argc < 2 || argc > 4 || (argc == 4 && !calibrate)) {
    fprintf(stderr,
            "usage: setperm_wine_bench PATH [ROUNDS [--calibrate]]\n"
            "       setperm_wine_bench --growth SMALL LARGE [ROUNDS]\n"
            "       setperm_wine_bench --once library|floor PATH\n");
    return 2;
  }
  const char *path = argv[1];
  int rounds = argc >= 3 ? atoi(argv[2]) : 5;
  if (rounds < 1) rounds = 1;
  wchar_t wide[MAX_PATH];
  if (!buildFloorDescriptor() || !widen(path, wide, MAX_PATH)) {
    fprintf(stderr, "setperm_wine_bench: cannot set up\n");
    return 1;
  }

  // Warm-up: brings the tree into the caches and leaves every object with
  // the DACL both sides then write.
  int failed = 0;
  double start = now();
  int result = runLibrary(path, &failed);
  double warmLibrary = now() - start;
  start = now();
  FloorCounts counts = floorWalk(wide);
  double warmFloor = now() - start;
  printf("tree %s: %lu objects%s\n", path, counts.objects,
         calibrate ? " (calibration: \"library\" is a second floor walk)" : "");
  printf(
      "warm-up: library %.3f s (result %d, %d failed), floor %.3f s "
      "(%lu failed)\n",
      warmLibrary, result, failed, warmFloor, counts.failed);

  std::vector<double> library, floor, ratios, libraryCpu, floorCpu;
  for (int round = 0; round < rounds; round++) {
    for (int turn = 0; turn < 2; turn++) {
      bool libraryTurn = (turn == 0) == (round % 2 == 0);
      double cpu = threadSeconds();
      start = now();
      if (libraryTurn && calibrate) {
        floorWalk(wide);
        library.push_back(now() - start);
        libraryCpu.push_back(threadSeconds() - cpu);
      } else if (libraryTurn) {
        result = runLibrary(path, &failed);
        library.push_back(now() - start);
        libraryCpu.push_back(threadSeconds() - cpu);
      } else {
        counts = floorWalk(wide);
        floor.push_back(now() - start);
        floorCpu.push_back(threadSeconds() - cpu);
      }
    }
    ratios.push_back(library.back() / floor.back());
    printf(
        "round %2d: library %.3f s, floor %.3f s, ratio %.4f; thread CPU "
        "library %.3f s, floor %.3f s\n",
        round + 1, library.back(), floor.back(), ratios.back(),
        libraryCpu.back(), floorCpu.back());
    fflush(stdout);
  }

  double libraryMedian = median(library);
  double floorMedian = median(floor);
  double objects = (double)counts.objects;
  printf(
      "median: library %.3f s (%.2f us/object), floor %.3f s "
      "(%.2f us/object)\n",
      libraryMedian, libraryMedian * 1e6 / objects, floorMedian,
      floorMedian * 1e6 / objects);
  printf(
      "ratio library/floor: %.4f (median of rounds), %.4f (medians), "
      "%.4f (best runs)\n",
      median(ratios), libraryMedian / floorMedian,
      *std::min_element(library.begin(), library.end()) /
          *std::min_element(floor.begin(), floor.end()));
  printf(
      "thread CPU: library %.2f us/object, floor %.2f us/object, ratio "
      "%.4f (medians)\n",
      median(libraryCpu) * 1e6 / objects, median(floorCpu) * 1e6 / objects,
      median(libraryCpu) / median(floorCpu));
  printf("last library result %d, %d failed; floor %lu failed\n", result,
         failed, counts.failed);
  return 0;
}
