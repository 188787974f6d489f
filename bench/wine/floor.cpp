// setperm_floor path|handle PATH: one walk of PATH by the path floor or the
// handle floor (see floor_walk.h), timed. Made for tracing: WINEDEBUG=+server
// shows the requests each floor makes, which are the ones a walk of its
// design must make.
#include <stdio.h>
#include <wchar.h>

#include "floor_walk.h"

int wmain(int argc, wchar_t **argv) {
  FloorCounts (*walk)(const wchar_t *) = NULL;
  if (argc == 3 && wcscmp(argv[1], L"path") == 0) walk = pathFloorWalk;
  if (argc == 3 && wcscmp(argv[1], L"handle") == 0) walk = handleFloorWalk;
  if (walk == NULL) {
    fprintf(stderr, "usage: setperm_floor path|handle PATH\n");
    return 2;
  }
  if (!buildFloorDescriptor()) {
    fprintf(stderr, "setperm_floor: cannot build the descriptor\n");
    return 1;
  }
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  FloorCounts counts = walk(argv[2]);
  QueryPerformanceCounter(&end);
  double seconds =
      (double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
  printf("%ls floor: %lu objects, %lu failed, %.3f s, %.2f us/object\n",
         argv[1], counts.objects, counts.failed, seconds,
         counts.objects ? seconds * 1e6 / (double)counts.objects : 0.0);
  return 0;
}
