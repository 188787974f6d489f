// The races tests stage on purpose, as if another process changed the volume
// in the middle of an operation: actions run before an open looks a name up
// (beforeOpen), after a listing's first batch (afterListing) or after a full
// path was made (afterFullPathName), an entry removed right after it is
// listed, a listing that fails part-way or hands out a damaged batch, and a
// descriptor that grows between its size query and its read.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// One beforeOpen or afterListing action, run once.
struct StagedAction {
  std::u16string key;  // beforeOpen: the normalized path
  uint64_t id;         // afterListing: the directory object
  std::function<void()> action;
};

struct RaceState {
  std::vector<StagedAction> beforeOpen;
  std::vector<StagedAction> beforeWineName;
  std::vector<StagedAction> afterListing;
  std::function<void()> afterFullPathName;  // empty when none is staged
};

RaceState &races() {
  // Never destroyed, so that no operation outlives its state at exit.
  static RaceState *state = new RaceState();
  return *state;
}

// Runs, once, the first action of `staged` keyed to `path`, taking it out of
// the list before it runs (the action may stage another).
void runStagedForPath(std::vector<StagedAction> &staged,
                      const std::u16string &path) {
  if (staged.empty()) return;  // the common case: nothing staged
  std::u16string key = normalizedKey(path);
  for (auto it = staged.begin(); it != staged.end(); ++it) {
    if (!key.empty() && it->key == key) {
      std::function<void()> action = std::move(it->action);
      staged.erase(it);
      action();
      return;
    }
  }
}

}  // namespace

void runBeforeOpen(const std::u16string &path) {
  runStagedForPath(races().beforeOpen, path);
}

bool beforeOpenStaged() { return !races().beforeOpen.empty(); }

void runBeforeWineName(const std::u16string &path) {
  runStagedForPath(races().beforeWineName, path);
}

void runAfterListing(const Node *directory) {
  std::vector<StagedAction> &staged = races().afterListing;
  for (auto it = staged.begin(); it != staged.end(); ++it) {
    if (it->id == directory->id) {
      std::function<void()> action = std::move(it->action);
      staged.erase(it);
      action();
      return;
    }
  }
}

void runAfterFullPathName() {
  std::function<void()> action = std::move(races().afterFullPathName);
  races().afterFullPathName = nullptr;  // before it runs: it may stage another
  if (action) action();
}

void afterListed(const Node *directory, const Listed &listed) {
  if (listed.serial == 0 || directory == nullptr) return;
  Entry *entry = childEntry(directory, listed.name);
  if (entry != nullptr && entry->serial == listed.serial &&
      entry->removeAfterListing) {
    unlinkEntry(entry);
  }
}

void resetRaces() {
  RaceState &state = races();
  // Moved out first: destroying an action may run code that takes the lock.
  std::vector<StagedAction> before = std::move(state.beforeOpen);
  std::vector<StagedAction> name = std::move(state.beforeWineName);
  std::vector<StagedAction> after = std::move(state.afterListing);
  std::function<void()> fullPathName = std::move(state.afterFullPathName);
  state.beforeOpen.clear();
  state.beforeWineName.clear();
  state.afterListing.clear();
  state.afterFullPathName = nullptr;
}

}  // namespace detail

namespace {

// The directory object a path leads to now, for a race staged on it; null
// when the path leads to nothing or to a file.
detail::Node *stagedDirectory(const std::string &directory) {
  DWORD error = 0;
  detail::Node *node = detail::resolve(widen(directory), true, &error);
  return node != nullptr && node->directory ? node : nullptr;
}

}  // namespace

// Stages action on the normalized path, in the list of one hook (the
// caller holds the lock); false for a malformed path or an empty action.
static bool stageOnPath(std::vector<detail::StagedAction> *staged,
                        const std::string &path, std::function<void()> action) {
  std::u16string key = detail::normalizedKey(widen(path));
  if (key.empty() || !action) return false;
  staged->push_back({key, 0, std::move(action)});
  return true;
}

bool beforeOpen(const std::string &path, std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  return stageOnPath(&detail::races().beforeOpen, path, std::move(action));
}

bool beforeWineName(const std::string &path, std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  return stageOnPath(&detail::races().beforeWineName, path, std::move(action));
}

bool afterListing(const std::string &directory, std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  detail::Node *node = stagedDirectory(directory);
  if (node == nullptr || !action) return false;
  detail::races().afterListing.push_back({u"", node->id, std::move(action)});
  return true;
}

bool afterFullPathName(std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  if (!action) return false;
  detail::races().afterFullPathName = std::move(action);
  return true;
}

bool removeAfterListing(const std::string &path) {
  detail::Guard guard(detail::processLock());
  DWORD error = 0;
  detail::Entry *entry = detail::resolveEntry(widen(path), &error);
  if (entry == nullptr) return false;
  entry->removeAfterListing = true;
  return true;
}

bool failEnumerationAfter(const std::string &directory, unsigned entries) {
  detail::Guard guard(detail::processLock());
  detail::Node *node = stagedDirectory(directory);
  if (node == nullptr) return false;
  node->failEnumerationArmed = true;
  node->failEnumerationAfter = entries;
  return true;
}

bool damageNextBatch(const std::string &directory, BatchDamage damage) {
  detail::Guard guard(detail::processLock());
  detail::Node *node = stagedDirectory(directory);
  if (node == nullptr) return false;
  node->damageNextBatch = true;
  node->batchDamage = damage;
  return true;
}

bool growDescriptorAfterSizeQuery(const std::string &path, size_t extraBytes) {
  detail::Guard guard(detail::processLock());
  DWORD error = 0;
  detail::Node *node = detail::resolve(widen(path), true, &error);
  if (node == nullptr) return false;
  node->growArmed = true;
  node->growBytes = extraBytes;
  return true;
}

}  // namespace emulated
