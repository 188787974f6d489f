// setperm_wine_bench PATH [ROUNDS]: times setPermissions (standard mode)
// on PATH against the two floors of floor_walk.h, the path floor and the
// handle floor, in one process, after one warm-up of each. Each round runs
// the three once, back to back, in an order that turns through all six
// orders from round to round, so none of them always comes first or last.
// Prints every run and, for library / path floor and library / handle
// floor, the ratio three ways: the median of the rounds' own ratios (the
// runs of a round are made back to back, so a slow spell of the machine
// weighs on all of them), the ratio of the median times, and that of the
// best times. The calling thread's CPU time (user and kernel, which under
// Wine leaves out the server's share) is printed beside the wall time.
//
// setperm_wine_bench PATH ROUNDS --calibrate: the same, with a second
// handle floor walk in the library's place, which shows what the method
// itself reads into two identical runs.
//
// setperm_wine_bench --growth SMALL LARGE [ROUNDS]: the library alone on
// two trees, in turn, after a warm-up of each; prints the median call of
// each, per object, and the ratio LARGE / SMALL. Made for trees on which
// every object fails, to show that the cost stays linear in the objects
// recorded.
//
// setperm_wine_bench --once library|path|handle PATH: one call of the
// library or one walk of a floor, untimed, for tracing the requests with
// WINEDEBUG=+server.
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

double best(const std::vector<double> &values) {
  return *std::min_element(values.begin(), values.end());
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

// The three runs of a round.
enum Runner { LIBRARY, PATH_FLOOR, HANDLE_FLOOR, RUNNERS };
const char *const runnerNames[RUNNERS] = {"library", "path floor",
                                          "handle floor"};

// What one run of each runner gives.
struct Runs {
  std::vector<double> seconds;
  std::vector<double> cpu;
};

struct Bench {
  const char *path;
  const wchar_t *wide;
  bool calibrate;               // a second handle floor in the library's place
  int result;                   // the last library call's
  int failed;                   // its failed paths
  FloorCounts counts[RUNNERS];  // the last walk of each floor
};

// Runs one runner once; returns its wall time and adds its thread CPU time
// to *cpu.
double runOnce(Bench *bench, Runner runner, double *cpu) {
  double cpuStart = threadSeconds();
  double start = now();
  if (runner == LIBRARY && !bench->calibrate) {
    bench->result = runLibrary(bench->path, &bench->failed);
  } else if (runner == PATH_FLOOR) {
    bench->counts[runner] = pathFloorWalk(bench->wide);
  } else {
    bench->counts[runner] = handleFloorWalk(bench->wide);
  }
  double elapsed = now() - start;
  *cpu = threadSeconds() - cpuStart;
  return elapsed;
}

// The library's ratio to one floor, three ways.
void printRatio(const char *name, const Runs &library, const Runs &floor,
                const std::vector<double> &roundRatios) {
  printf(
      "ratio library/%s: %.4f (median of rounds), %.4f (medians), %.4f "
      "(best runs); thread CPU %.4f (medians)\n",
      name, median(roundRatios),
      median(library.seconds) / median(floor.seconds),
      best(library.seconds) / best(floor.seconds),
      median(library.cpu) / median(floor.cpu));
}

int compareFloors(Bench *bench, int rounds) {
  // Warm-up: brings the tree into the caches and leaves every object with
  // the DACL all three then write.
  double warm[RUNNERS], cpu = 0;
  for (int runner = 0; runner < RUNNERS; runner++)
    warm[runner] = runOnce(bench, (Runner)runner, &cpu);
  unsigned long objects = bench->counts[HANDLE_FLOOR].objects;
  printf("tree %s: %lu objects (path floor: %lu)%s\n", bench->path, objects,
         bench->counts[PATH_FLOOR].objects,
         bench->calibrate
             ? " (calibration: \"library\" is a second handle floor walk)"
             : "");
  printf(
      "warm-up: library %.3f s (result %d, %d failed), path floor %.3f s "
      "(%lu failed), handle floor %.3f s (%lu failed)\n",
      warm[LIBRARY], bench->result, bench->failed, warm[PATH_FLOOR],
      bench->counts[PATH_FLOOR].failed, warm[HANDLE_FLOOR],
      bench->counts[HANDLE_FLOOR].failed);

  // The six orders of the three runners.
  static const Runner orders[6][RUNNERS] = {
      {LIBRARY, PATH_FLOOR, HANDLE_FLOOR}, {HANDLE_FLOOR, PATH_FLOOR, LIBRARY},
      {PATH_FLOOR, HANDLE_FLOOR, LIBRARY}, {LIBRARY, HANDLE_FLOOR, PATH_FLOOR},
      {HANDLE_FLOOR, LIBRARY, PATH_FLOOR}, {PATH_FLOOR, LIBRARY, HANDLE_FLOOR}};
  Runs runs[RUNNERS];
  std::vector<double> overPath, overHandle, pathOverHandle;
  for (int round = 0; round < rounds; round++) {
    double seconds[RUNNERS], cpus[RUNNERS];
    for (int turn = 0; turn < RUNNERS; turn++) {
      Runner runner = orders[round % 6][turn];
      seconds[runner] = runOnce(bench, runner, &cpus[runner]);
      runs[runner].seconds.push_back(seconds[runner]);
      runs[runner].cpu.push_back(cpus[runner]);
    }
    overPath.push_back(seconds[LIBRARY] / seconds[PATH_FLOOR]);
    overHandle.push_back(seconds[LIBRARY] / seconds[HANDLE_FLOOR]);
    pathOverHandle.push_back(seconds[PATH_FLOOR] / seconds[HANDLE_FLOOR]);
    printf(
        "round %2d: library %.3f s, path floor %.3f s, handle floor %.3f s; "
        "library/path %.4f, library/handle %.4f; thread CPU %.3f, %.3f, "
        "%.3f s\n",
        round + 1, seconds[LIBRARY], seconds[PATH_FLOOR], seconds[HANDLE_FLOOR],
        overPath.back(), overHandle.back(), cpus[LIBRARY], cpus[PATH_FLOOR],
        cpus[HANDLE_FLOOR]);
    fflush(stdout);
  }

  printf("median:");
  for (int runner = 0; runner < RUNNERS; runner++) {
    double seconds = median(runs[runner].seconds);
    printf("%s %s %.3f s (%.2f us/object, thread CPU %.2f us/object)",
           runner ? "," : "", runnerNames[runner], seconds,
           seconds * 1e6 / (double)objects,
           median(runs[runner].cpu) * 1e6 / (double)objects);
  }
  printf("\n");
  printRatio("path floor", runs[LIBRARY], runs[PATH_FLOOR], overPath);
  printRatio("handle floor", runs[LIBRARY], runs[HANDLE_FLOOR], overHandle);
  printf("ratio path floor/handle floor: %.4f (median of rounds)\n",
         median(pathOverHandle));
  printf(
      "last library result %d, %d failed; path floor %lu failed, handle "
      "floor %lu failed\n",
      bench->result, bench->failed, bench->counts[PATH_FLOOR].failed,
      bench->counts[HANDLE_FLOOR].failed);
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
    } else if (strcmp(argv[2], "path") == 0 || strcmp(argv[2], "handle") == 0) {
      bool path = strcmp(argv[2], "path") == 0;
      FloorCounts counts = path ? pathFloorWalk(wide) : handleFloorWalk(wide);
      printf("%s floor: %lu objects, %lu failed\n", argv[2], counts.objects,
             counts.failed);
    } else {
      fprintf(stderr, "setperm_wine_bench: --once library|path|handle\n");
      return 2;
    }
    return 0;
  }
  bool calibrate = argc == 4 && strcmp(argv[3], "--calibrate") == 0;
  if (argc < 2 || argc > 4 || (argc == 4 && !calibrate)) {
    fprintf(stderr,
            "usage: setperm_wine_bench PATH [ROUNDS [--calibrate]]\n"
            "       setperm_wine_bench --growth SMALL LARGE [ROUNDS]\n"
            "       setperm_wine_bench --once library|path|handle PATH\n");
    return 2;
  }
  int rounds = argc >= 3 ? atoi(argv[2]) : 6;
  if (rounds < 1) rounds = 1;
  wchar_t wide[MAX_PATH];
  if (!buildFloorDescriptor() || !widen(argv[1], wide, MAX_PATH)) {
    fprintf(stderr, "setperm_wine_bench: cannot set up\n");
    return 1;
  }
  Bench bench = {};
  bench.path = argv[1];
  bench.wide = wide;
  bench.calibrate = calibrate;
  return compareFloors(&bench, rounds);
}
