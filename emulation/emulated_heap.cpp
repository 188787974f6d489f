// The C runtime's heap as the library sees it: real malloc and free, with
// every block counted so that tests can check for leaks and make the nth
// allocation fail. SIDs from AllocateAndInitializeSid are kept apart, on the
// real heap: they belong to the platform, not to the library's count.

#include <cstdio>
#include <cstdlib>
#include <map>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// One block handed out by emulatedMalloc.
struct Block {
  size_t size;               // as requested (0 allowed)
  unsigned long generation;  // reset() count when it was allocated
  bool descriptor;           // GetKernelObjectSecurity filled it
};

struct HeapState {
  std::map<uintptr_t, Block> blocks;  // live counted blocks by address
  std::map<uintptr_t, size_t> sids;   // live SID blocks by address
  unsigned long generation = 0;       // bumped by every reset()
  unsigned long attempts = 0;         // allocations attempted since reset
  long live = 0;                      // blocks of this generation not freed
  size_t liveBytes = 0;               // their bytes
  size_t peak = 0;                    // most liveBytes since reset
  unsigned long countdown = 0;        // allocations left before the failing
                                      // one; 0 = none armed
  bool persistent = false;            // keep failing once it fired
  bool failing = false;               // it fired and persistent is set
  unsigned long injected = 0;         // allocations failed since reset
  bool failedSinceArmed = false;      // one failed since failAllocation
  std::string firstFailedIn;          // the function of the first of them
};

HeapState &heap() {
  static HeapState *state = new HeapState();
  return *state;
}

// The block of map that holds address p, or map.end().
template <typename Map, typename SizeOf>
typename Map::const_iterator holder(const Map &map, uintptr_t p,
                                    SizeOf sizeOf) {
  auto next = map.upper_bound(p);
  if (next == map.begin()) return map.end();
  auto it = std::prev(next);
  size_t size = sizeOf(it->second);
  // A zero-byte block still owns its one real byte, but none of it is
  // readable.
  if (p - it->first < (size == 0 ? 1 : size)) return it;
  return map.end();
}

size_t blockSize(const Block &block) { return block.size; }
size_t plainSize(size_t size) { return size; }

}  // namespace

void fatal(const char *message, const void *p) {
  std::fprintf(stderr, "emulated platform: %s (%p)\n", message, p);
  std::fflush(stderr);
  std::abort();
}

void resetHeap() {
  HeapState &state = heap();
  state.generation++;
  state.attempts = 0;
  state.live = 0;
  state.liveBytes = 0;
  state.peak = 0;
  state.countdown = 0;
  state.persistent = false;
  state.failing = false;
  state.injected = 0;
  state.failedSinceArmed = false;
  state.firstFailedIn.clear();
  // SIDs the library never released would otherwise leak across tests.
  for (auto &sid : state.sids) std::free(reinterpret_cast<void *>(sid.first));
  state.sids.clear();
}

size_t readableBytes(const void *p) {
  HeapState &state = heap();
  uintptr_t address = reinterpret_cast<uintptr_t>(p);
  auto block = holder(state.blocks, address, blockSize);
  if (block != state.blocks.end()) {
    return block->second.size - (address - block->first);
  }
  auto sid = holder(state.sids, address, plainSize);
  if (sid != state.sids.end()) return sid->second - (address - sid->first);
  return SIZE_MAX;
}

void requireRoom(const void *p, size_t bytes, const char *operation) {
  if (readableBytes(p) < bytes) {
    std::fprintf(stderr,
                 "emulated platform: %s was told of %zu bytes at %p, more "
                 "than its heap block holds\n",
                 operation, bytes, p);
    std::fflush(stderr);
    std::abort();
  }
}

void markReturnedDescriptor(void *block) {
  auto it = heap().blocks.find(reinterpret_cast<uintptr_t>(block));
  if (it != heap().blocks.end()) it->second.descriptor = true;
}

bool isReturnedDescriptor(const void *block) {
  auto it = heap().blocks.find(reinterpret_cast<uintptr_t>(block));
  return it != heap().blocks.end() && it->second.descriptor;
}

void *allocateSidBlock(size_t bytes) {
  void *block = std::malloc(bytes);
  if (block != nullptr) {
    heap().sids[reinterpret_cast<uintptr_t>(block)] = bytes;
  }
  return block;
}

bool releaseSidBlock(void *block) {
  HeapState &state = heap();
  auto it = state.sids.find(reinterpret_cast<uintptr_t>(block));
  if (it == state.sids.end()) return false;
  state.sids.erase(it);
  std::free(block);
  return true;
}

}  // namespace detail

void failAllocation(unsigned long nth, bool persistent) {
  detail::Guard guard(detail::processLock());
  detail::HeapState &state = detail::heap();
  state.countdown = nth;
  state.persistent = persistent;
  state.failing = false;
  state.failedSinceArmed = false;
  state.firstFailedIn.clear();
}

namespace {

// One figure of the heap, read under the lock.
template <typename Read>
auto heapFigure(Read read) {
  detail::Guard guard(detail::processLock());
  return read(detail::heap());
}

}  // namespace

unsigned long allocationCount() {
  return heapFigure([](const detail::HeapState &h) { return h.attempts; });
}

unsigned long allocationFailuresInjected() {
  return heapFigure([](const detail::HeapState &h) { return h.injected; });
}

long liveBlocks() {
  return heapFigure([](const detail::HeapState &h) { return h.live; });
}

size_t liveBytes() {
  return heapFigure([](const detail::HeapState &h) { return h.liveBytes; });
}

size_t peakBytes() {
  return heapFigure([](const detail::HeapState &h) { return h.peak; });
}

std::string firstAllocationFailedIn() {
  return heapFigure([](const detail::HeapState &h) { return h.firstFailedIn; });
}

long liveSids() {
  return heapFigure([](const detail::HeapState &h) {
    return static_cast<long>(h.sids.size());
  });
}

}  // namespace emulated

void *emulatedMalloc(size_t size) { return emulatedMallocIn(size, ""); }

void *emulatedMallocIn(size_t size, const char *function) {
  using namespace emulated::detail;
  Guard guard(processLock());
  HeapState &state = heap();
  state.attempts++;
  bool fail = state.failing;
  if (!fail && state.countdown != 0 && --state.countdown == 0) {
    fail = true;
    state.failing = state.persistent;
  }
  if (fail) {
    state.injected++;
    if (!state.failedSinceArmed) state.firstFailedIn = function;
    state.failedSinceArmed = true;
    return nullptr;
  }
  // malloc(0) may return null or a shared pointer on some hosts; the
  // platform's heap hands out a unique block.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  state.blocks[reinterpret_cast<uintptr_t>(block)] = {size, state.generation,
                                                      false};
  state.live++;
  state.liveBytes += size;
  if (state.liveBytes > state.peak) state.peak = state.liveBytes;
  return block;
}

void emulatedFree(void *block) {
  using namespace emulated::detail;
  if (block == nullptr) return;
  Guard guard(processLock());
  HeapState &state = heap();
  auto it = state.blocks.find(reinterpret_cast<uintptr_t>(block));
  if (it == state.blocks.end()) {
    fatal("emulatedFree of a block that emulatedMalloc did not hand out",
          block);
  }
  // Blocks from before the last reset() no longer count.
  if (it->second.generation == state.generation) {
    state.live--;
    state.liveBytes -= it->second.size;
  }
  state.blocks.erase(it);
  std::free(block);
}
