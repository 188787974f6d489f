// setperm_floor PATH: one floor walk of PATH (see floor_walk.h), timed.
// Made for tracing: WINEDEBUG=+server shows the requests it makes, which are
// the ones the library must make.
#include <stdio.h>
#include <wchar.h>

#include "floor_walk.h"

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: setperm_floor PATH\n");
    return 2;
  }
  if (!buildFloorDescriptor()) {
    fprintf(stderr, "setperm_floor: cannot build the descriptor\n");
    return 1;
  }
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  FloorCounts counts = floorWalk(argv[1]);
  QueryPerformanceCounter(&end);
  double seconds =
      (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
  printf("floor: %lu objects, %lu failed, %.3f s, %.2f us/object\n",
         counts.objects, counts.failed, seconds,
         counts.objects ? seconds * 1e6 / (double)counts.objects : 0.0);
  return 0;
}
