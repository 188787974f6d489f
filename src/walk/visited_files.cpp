#include "walk/visited_files.h"

#include "platform/platform.h"

// Slots of the first table; it doubles whenever it would be more than half
// full, so that a lookup probes a few slots on average.
#define FIRST_CAPACITY 8

// The slot where the search for fileId starts. File identities are often
// dense (an index into the volume's file table), so the bits are mixed
// first to spread neighbours over the table.
static size_t homeSlot(ULONGLONG fileId, size_t capacity) {
  ULONGLONG mixed = fileId;
  mixed ^= mixed >> 33;
  mixed *= 0xFF51AFD7ED558CCDull;
  mixed ^= mixed >> 33;
  mixed *= 0xC4CEB9FE1A85EC53ull;
  mixed ^= mixed >> 33;
  return (size_t)mixed & (capacity - 1);
}

// The slot that holds fileId (not 0), or the free slot where it belongs.
static size_t findSlot(const ULONGLONG *slots, size_t capacity,
                       ULONGLONG fileId) {
  size_t slot = homeSlot(fileId, capacity);
  while (slots[slot] != 0 && slots[slot] != fileId)
    slot = (slot + 1) & (capacity - 1);
  return slot;
}

// Moves the set into a table of capacity slots. Returns false when memory
// runs out, with the set as it was.
static bool resizeTable(VisitedFiles *visited, size_t capacity) {
  ULONGLONG *slots = (ULONGLONG *)malloc(capacity * sizeof(ULONGLONG));
  if (slots == NULL) return false;
  memset(slots, 0, capacity * sizeof(ULONGLONG));
  for (size_t index = 0; index < visited->capacity; index++) {
    ULONGLONG fileId = visited->slots[index];
    if (fileId != 0) slots[findSlot(slots, capacity, fileId)] = fileId;
  }
  if (visited->slots != NULL) free(visited->slots);
  visited->slots = slots;
  visited->capacity = capacity;
  return true;
}

bool isVisitedFile(const VisitedFiles *visited, ULONGLONG fileId) {
  if (fileId == 0) return visited->holdsZero;
  if (visited->capacity == 0) return false;
  size_t slot = findSlot(visited->slots, visited->capacity, fileId);
  return visited->slots[slot] == fileId;
}

bool rememberVisitedFile(VisitedFiles *visited, ULONGLONG fileId) {
  if (fileId == 0) {
    visited->holdsZero = true;
    return true;
  }
  if (isVisitedFile(visited, fileId)) return true;
  if ((visited->count + 1) * 2 > visited->capacity &&
      !resizeTable(visited, visited->capacity == 0 ? FIRST_CAPACITY
                                                   : visited->capacity * 2))
    return false;
  visited->slots[findSlot(visited->slots, visited->capacity, fileId)] = fileId;
  visited->count++;
  return true;
}

void freeVisitedFiles(VisitedFiles *visited) {
  if (visited->slots != NULL) free(visited->slots);
  memset(visited, 0, sizeof(*visited));
}
