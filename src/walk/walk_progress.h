// What a request tells whoever watches it: each object it is about to
// process, and the watcher's answer, go on or stop. Only the custom action
// watches; the export passes no watcher, and then nothing is called.
#pragma once

#include "platform/platform_api.h"

// The result of a request that its watcher stopped. Never returned by the
// export, which watches nothing.
#define SETPERM_CANCELLED 4

// A watcher of one request.
struct WalkProgress {
  // Called with the text of the next object, before anything is done to
  // it; returns false to stop the request there. The text lives until the
  // call returns.
  bool (*visit)(void *context, LPCWSTR path);
  void *context;  // the watcher's own state, passed to visit
};

// Tells progress (may be null) of the object path: true to go on, false
// when the watcher stopped the request.
inline bool visitObject(const WalkProgress *progress, LPCWSTR path) {
  return progress == NULL || progress->visit(progress->context, path);
}
