#include "walk/apply_to_tree.h"

#include "setperm.h"
#include "walk/hard_links.h"
#include "walk/object_handle.h"
#include "walk/visited_files.h"
#include "walk/own_name.h"
#include "walk/walk_options.h"

#include "platform/platform.h"

// Bytes of one level's listing buffer: a batch of entries per call, and
// room for at least one entry with the longest name.
#define LISTING_BUFFER_SIZE 4096
// No further record in a level's buffer: the next one comes from the
// platform.
#define NO_RECORD 0xFFFFFFFFu

// One directory of the current descent.
struct WalkLevel {
  HANDLE directory;   // open handle: listed, and the root of entry opens
  bool ownsHandle;    // false for the top, which the caller closes
  BYTE *listing;      // this depth's listing buffer, kept for the whole call
  DWORD next;         // offset of the next record in listing, or NO_RECORD
  bool started;       // the listing has been asked for its first batch
  bool recorded;      // the directory is already in the failed paths
  size_t pathLength;  // characters of the directory's text in Walk::path
};

// The state of one walk, all of it on the heap, so depth costs no stack.
struct Walk {
  GrantAce *const *ruleSet;      // the call's grants
  DWORD count;                   // how many
  DescriptorBuffer *descriptor;  // the call's descriptor buffer
  FailedPath **failedPaths;      // the call's failed paths
  const WalkProgress *progress;  // told of each entry; null for none
  const WalkOptions *options;    // dry run, record or restore; null for none
  ULONGLONG *changed;            // objects rewritten; null for no count
  TreeRoot root;                 // the top, for the names of hard links
  VisitedFiles visited;          // files met that may be met again
  OwnNames names;                // the files' own names, where links hide
  WCHAR *path;                   // text of the current object, terminated
  size_t pathCapacity;           // characters path has room for
  WalkLevel *levels;             // the descent, top first
  size_t depth;                  // levels in use
  size_t levelCapacity;          // levels allocated; buffers kept beyond depth
};

static bool isDotEntry(const WCHAR *name, size_t length) {
  return (length == 1 && name[0] == '.') ||
         (length == 2 && name[0] == '.' && name[1] == '.');
}

// Makes room for length characters and a terminator in walk->path.
static bool reservePath(Walk *walk, size_t length) {
  if (length + 1 <= walk->pathCapacity) return true;
  size_t capacity = walk->pathCapacity * 2;
  if (capacity < length + 1) capacity = length + 1;
  if (capacity < 256) capacity = 256;
  WCHAR *path = (WCHAR *)malloc(capacity * sizeof(WCHAR));
  if (path == NULL) return false;
  if (walk->path != NULL) {
    memcpy(path, walk->path, walk->pathCapacity * sizeof(WCHAR));
    free(walk->path);
  }
  walk->path = path;
  walk->pathCapacity = capacity;
  return true;
}

// The text between a directory's text and an entry's name. "C:" names the
// current directory of drive C, while "C:\" + name is an entry of the
// drive's root: after a bare drive the name follows directly, so the text
// still names the directory that was walked.
static size_t separatorLength(const WCHAR *directory, size_t length) {
  return length == 2 && directory[1] == ':' ? 0 : 1;
}

// Writes the entry's text (its directory's text, "\", the name) into
// walk->path and stores its length. Returns false when memory runs out.
static bool buildChildPath(Walk *walk, size_t directoryLength,
                           const WCHAR *name, size_t nameLength,
                           size_t *childLength) {
  size_t separator = separatorLength(walk->path, directoryLength);
  size_t length = directoryLength + separator + nameLength;
  if (!reservePath(walk, length)) return false;
  if (separator) walk->path[directoryLength] = '\\';
  memcpy(walk->path + directoryLength + separator, name,
         nameLength * sizeof(WCHAR));
  walk->path[length] = 0;
  *childLength = length;
  return true;
}

// Records the object whose text is the first length characters of path,
// with the reason it is left alone and the platform's error (0 for none).
static int recordAt(Walk *walk, size_t length, LeftAloneReason reason,
                    DWORD error) {
  walk->path[length] = 0;
  return recordFailedPath(walk->failedPaths, walk->path, reason, error);
}

// Rewrites the open object whose text is walk->path, and counts it when it
// was rewritten.
static int rewrite(Walk *walk, HANDLE object, ULONGLONG fileId) {
  int result =
      processObject(object, walk->path, fileId, walk->ruleSet, walk->count,
                    walk->descriptor, walk->failedPaths, walk->options);
  if (result == SETPERM_OK && walk->changed != NULL) (*walk->changed)++;
  return result;
}

static void closeIfOwned(WalkLevel *level) {
  if (level->ownsHandle) CloseHandle(level->directory);
}

// Makes room for one more level below walk->depth, with its listing
// buffer: levels and buffers are kept for the whole call once made.
static bool reserveLevel(Walk *walk) {
  if (walk->depth == walk->levelCapacity) {
    size_t capacity = walk->levelCapacity == 0 ? 16 : walk->levelCapacity * 2;
    WalkLevel *levels = (WalkLevel *)malloc(capacity * sizeof(WalkLevel));
    if (levels == NULL) return false;
    if (walk->levels != NULL) {
      memcpy(levels, walk->levels, walk->levelCapacity * sizeof(WalkLevel));
      free(walk->levels);
    }
    for (size_t index = walk->levelCapacity; index < capacity; index++)
      levels[index].listing = NULL;
    walk->levels = levels;
    walk->levelCapacity = capacity;
  }
  WalkLevel *level = &walk->levels[walk->depth];
  if (level->listing == NULL)
    level->listing = (BYTE *)malloc(LISTING_BUFFER_SIZE);
  return level->listing != NULL;
}

// Rewrites the open directory (or records it when it could be opened for
// listing only, the platform's error of the open for a rewrite in
// openError) and makes it the deepest level, whose entries come next. The
// level takes the handle over when ownsHandle is set; on SETPERM_NO_MEMORY
// it has been closed.
static int enterDirectory(Walk *walk, HANDLE directory, ULONGLONG fileId,
                          bool ownsHandle, bool rewritable, DWORD openError,
                          size_t pathLength) {
  walk->path[pathLength] = 0;
  int result = rewritable ? rewrite(walk, directory, fileId)
                          : recordAt(walk, pathLength, LEFT_REFUSED, openError);
  if (!stopsWalk(result) && !reserveLevel(walk)) result = SETPERM_NO_MEMORY;
  if (stopsWalk(result)) {
    if (ownsHandle) CloseHandle(directory);
    return result;
  }
  WalkLevel *level = &walk->levels[walk->depth];
  level->directory = directory;
  level->ownsHandle = ownsHandle;
  level->next = NO_RECORD;
  level->started = false;
  // A rewrite that failed has recorded the directory already.
  level->recorded = result == SETPERM_FAILED;
  level->pathLength = pathLength;
  walk->depth++;
  return result;
}

// Hands out the deepest level's next listed entry in *record, or null at
// the end of its listing. A listing that cannot be started, that ends with
// anything but its normal end, or that hands out a record reaching past
// the buffer, ends and records the directory (once).
static int nextRecord(Walk *walk, const FILE_ID_BOTH_DIR_INFO **record) {
  WalkLevel *level = &walk->levels[walk->depth - 1];
  *record = NULL;
  if (level->next == NO_RECORD) {
    bool restart = !level->started;
    level->started = true;
    if (!GetFileInformationByHandleEx(
            level->directory,
            restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
            level->listing, LISTING_BUFFER_SIZE)) {
      DWORD error = GetLastError();
      // The end of the listing; for a directory without any entry at all
      // (a drive's empty root), the first batch already finds nothing.
      if (error == ERROR_NO_MORE_FILES ||
          (restart && error == ERROR_FILE_NOT_FOUND))
        return SETPERM_OK;
      if (level->recorded) return SETPERM_OK;
      level->recorded = true;
      return recordAt(walk, level->pathLength, LEFT_NOT_LISTED, error);
    }
    level->next = 0;
  }
  const FILE_ID_BOTH_DIR_INFO *entry =
      (const FILE_ID_BOTH_DIR_INFO *)(level->listing + level->next);
  const size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  // A record that would reach past the buffer is no record the platform
  // could have written: what it and the rest of the listing hold is
  // unknown, so the listing ends here and the directory is recorded as not
  // fully listed.
  if (level->next + header > LISTING_BUFFER_SIZE ||
      level->next + header + entry->FileNameLength > LISTING_BUFFER_SIZE) {
    level->next = NO_RECORD;
    if (level->recorded) return SETPERM_OK;
    level->recorded = true;
    return recordAt(walk, level->pathLength, LEFT_NOT_LISTED, 0);
  }
  // Only 0 marks the batch's last record. An offset that points at or past
  // the end of the buffer (or wraps around) is damage, not an end: the next
  // call finds no room for a record there, ends the listing and records
  // the directory, so that what the batch may still have held is not
  // passed over in silence.
  DWORD step = entry->NextEntryOffset;
  if (step == 0)
    level->next = NO_RECORD;
  else if (step >= LISTING_BUFFER_SIZE - level->next)
    level->next = LISTING_BUFFER_SIZE;
  else
    level->next += step;
  *record = entry;
  return SETPERM_OK;
}

// A listed entry of the deepest level after the first step: what it is, and
// for an object, the handle that step opened and checked.
enum EntryState {
  ENTRY_DOT,        // "." or "..": not an entry of the tree
  ENTRY_UNCHECKED,  // a link, or what the listing named could not be opened
                    // or is not the object listed
  ENTRY_OBJECT,     // open, and the very object listed
};

struct ListedEntry {
  EntryState state;
  HANDLE object;            // open for ENTRY_OBJECT, else INVALID_HANDLE_VALUE
  bool rewritable;          // opened with the right to write its DACL
  LeftAloneReason reason;   // why it is left alone, should it be
  DWORD error;              // the platform's error with it, 0 for none
  ObjectIdentity identity;  // of the object opened (ENTRY_OBJECT)
  size_t pathLength;        // characters of its text in walk->path
};

// Step one: opens the entry, through its directory's handle by the exact
// name listed (where links to files are hidden, a file by its full native
// name), and checks that what opened is the object listed. Its text
// is built in walk->path and the progress told of it first. Returns
// SETPERM_OK with entry filled, or SETPERM_NO_MEMORY or SETPERM_CANCELLED
// with nothing left open.
static int openListedEntry(Walk *walk, const FILE_ID_BOTH_DIR_INFO *record,
                           ListedEntry *entry) {
  WalkLevel *level = &walk->levels[walk->depth - 1];
  HANDLE directory = level->directory;
  const WCHAR *name = record->FileName;
  size_t nameLength = record->FileNameLength / sizeof(WCHAR);
  entry->object = INVALID_HANDLE_VALUE;
  entry->rewritable = false;
  entry->reason = LEFT_REFUSED;
  entry->error = 0;
  entry->pathLength = 0;
  entry->state = ENTRY_DOT;
  if (isDotEntry(name, nameLength)) return SETPERM_OK;

  if (!buildChildPath(walk, level->pathLength, name, nameLength,
                      &entry->pathLength))
    return SETPERM_NO_MEMORY;
  if (!visitObject(walk->progress, walk->path)) return SETPERM_CANCELLED;

  entry->state = ENTRY_UNCHECKED;
  // A junction or symbolic link below the top can point anywhere, even back
  // up the tree; following it would rewrite objects outside what the host
  // asked for. It is reported as not processed instead.
  if (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry->reason = LEFT_LINK;
    return SETPERM_OK;
  }

  bool listedDirectory = (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  size_t topLength = walk->levels[0].pathLength;
  HANDLE object = INVALID_HANDLE_VALUE;
  if (walk->names.check && !listedDirectory) {
    // Where links to files are hidden, a file is opened by its full name,
    // so that the name it reports and the object opened come from the same
    // path, wherever its directory has been moved since it was listed.
    OwnNameVerdict opened = openOwnFile(
        walk->root.top, &walk->names, walk->path + topLength,
        entry->pathLength - topLength, true, &object, &entry->error);
    if (opened == OWN_NAME_NO_MEMORY) return SETPERM_NO_MEMORY;
    // No file below this top can be told apart by its name.
    if (object == INVALID_HANDLE_VALUE && entry->error == 0)
      entry->reason = LEFT_OTHER_NAME;
  } else {
    object = openEntry(directory, name, record->FileNameLength, listedDirectory,
                       true, &entry->error);
  }
  bool rewritable = true;
  if (object == INVALID_HANDLE_VALUE && listedDirectory) {
    // A directory whose DACL may not be changed is still walked, as long as
    // it can be listed; it is recorded as failed itself, with the error of
    // the open for a rewrite.
    DWORD listError = 0;
    object = openEntry(directory, name, record->FileNameLength, true, false,
                       &listError);
    rewritable = false;
    if (object == INVALID_HANDLE_VALUE) entry->error = listError;
  }
  if (object == INVALID_HANDLE_VALUE) return SETPERM_OK;

  // The object opened must be the one listed: not a link (seen only now if
  // it became one after the listing), and not another object put under the
  // name since.
  ObjectIdentity identity;
  DWORD queryError = 0;
  bool listed = false;
  if (!queryIdentity(object, &identity, &queryError)) {
    entry->reason = LEFT_NOT_QUERIED;
    entry->error = queryError;
  } else if (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry->reason = LEFT_LINK;
    entry->error = 0;
  } else if (identity.fileId != (ULONGLONG)record->FileId.QuadPart) {
    entry->reason = LEFT_SWAPPED;
    entry->error = 0;
  } else {
    listed = true;
  }
  if (!listed) {
    CloseHandle(object);
    return SETPERM_OK;
  }

  // Where a link to a file looks like the file itself, the name the file
  // reports tells: opened through a link, it names the link's target.
  if (walk->names.check && !(identity.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    OwnNameVerdict verdict =
        checkOwnName(object, walk->root.top, &walk->names,
                     walk->path + topLength, entry->pathLength - topLength);
    if (verdict == OWN_NAME)
      verdict =
          confirmOwnFile(walk->root.top, &walk->names, walk->path + topLength,
                         entry->pathLength - topLength, identity.fileId);
    if (verdict != OWN_NAME) {
      CloseHandle(object);
      entry->reason = LEFT_OTHER_NAME;
      entry->error = 0;
      return verdict == OWN_NAME_NO_MEMORY ? SETPERM_NO_MEMORY : SETPERM_OK;
    }
  }

  entry->state = ENTRY_OBJECT;
  entry->object = object;
  entry->rewritable = rewritable;
  entry->identity = identity;
  return SETPERM_OK;
}

// What the walk does with an entry.
enum EntryAction {
  ACTION_SKIP,     // nothing, and nothing to report
  ACTION_RECORD,   // report it as not processed
  ACTION_DESCEND,  // a directory: rewrite it, then walk its entries
  ACTION_REWRITE,  // a file: rewrite its DACL
};

// How the walk meets a file. A file met before is never rewritten again:
// its DACL belongs to the file, not to a name, and a second rewrite would
// start from the DACL the first one wrote, giving an account the first one
// left out its full grant. Met again by another of its names, a file is
// passed over without a report (the first name handled it); met again
// though it has one name only, the walk came to it through a link that
// hides itself (one whose name is its target's with trailing dots or spaces
// added), and a link is recorded.
enum FileMeeting {
  MET_FIRST,              // rewrite it (if its names allow)
  MET_BY_ANOTHER_NAME,    // skip
  MET_THROUGH_LINK,       // record
  MEETING_OUT_OF_MEMORY,  // the call stops
};

// The files that may be met again are remembered: those with several
// names, and, where links to files are hidden, every file.
//
// A restore meets a file with several names at each of them: its DACL is
// written back at the name it was recorded by, whichever the walk meets
// first, and left alone at the others.
static FileMeeting meetFile(Walk *walk, const ObjectIdentity *identity) {
  if (identity->links <= 1 && !walk->names.check) return MET_FIRST;
  if (identity->links > 1 && walk->options != NULL &&
      walk->options->restore != NULL)
    return MET_FIRST;
  if (isVisitedFile(&walk->visited, identity->fileId))
    return identity->links > 1 ? MET_BY_ANOTHER_NAME : MET_THROUGH_LINK;
  if (!rememberVisitedFile(&walk->visited, identity->fileId))
    return MEETING_OUT_OF_MEMORY;
  return MET_FIRST;
}

// Chooses what to do with the entry that step one left, and for a record,
// says why in the entry. Returns SETPERM_NO_MEMORY when memory runs out
// while it looks, else SETPERM_OK.
static int chooseAction(Walk *walk, ListedEntry *entry, EntryAction *action) {
  *action = ACTION_RECORD;
  if (entry->state == ENTRY_DOT) {
    *action = ACTION_SKIP;
    return SETPERM_OK;
  }
  if (entry->state == ENTRY_UNCHECKED) return SETPERM_OK;
  if (entry->identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // Walked even when only listing is allowed; then recorded itself.
    *action = ACTION_DESCEND;
    return SETPERM_OK;
  }
  if (!entry->rewritable) return SETPERM_OK;
  switch (meetFile(walk, &entry->identity)) {
    case MET_FIRST:
      break;
    case MET_BY_ANOTHER_NAME:
      *action = ACTION_SKIP;
      return SETPERM_OK;
    case MET_THROUGH_LINK:
      entry->reason = LEFT_MET_BEFORE;
      entry->error = 0;
      return SETPERM_OK;
    case MEETING_OUT_OF_MEMORY:
      return SETPERM_NO_MEMORY;
  }
  if (entry->identity.links > 1) {
    // A file with a name outside the tree is not the tree's alone.
    NamesVerdict verdict = namesInsideTree(entry->object, &walk->root);
    if (verdict == NAMES_NO_MEMORY) return SETPERM_NO_MEMORY;
    if (verdict == NAMES_OUTSIDE || verdict == NAMES_UNKNOWN) {
      entry->reason =
          verdict == NAMES_OUTSIDE ? LEFT_NAME_OUTSIDE : LEFT_NAMES_UNKNOWN;
      return SETPERM_OK;
    }
  }
  *action = ACTION_REWRITE;
  return SETPERM_OK;
}

// Step two: acts on what the entry is. A directory's handle goes to its
// level; every other handle is closed here. Returns the entry's result
// code.
static int actOnEntry(Walk *walk, ListedEntry *entry) {
  EntryAction action = ACTION_SKIP;
  int result = chooseAction(walk, entry, &action);
  if (result == SETPERM_OK) {
    switch (action) {
      case ACTION_SKIP:
        break;
      case ACTION_RECORD:
        result = recordAt(walk, entry->pathLength, entry->reason, entry->error);
        break;
      case ACTION_DESCEND:
        return enterDirectory(walk, entry->object, entry->identity.fileId, true,
                              entry->rewritable, entry->error,
                              entry->pathLength);
      case ACTION_REWRITE:
        result = rewrite(walk, entry->object, entry->identity.fileId);
        break;
    }
  }
  if (entry->object != INVALID_HANDLE_VALUE) CloseHandle(entry->object);
  return result;
}

// Handles one listed entry of the deepest level in the two steps above.
static int applyToEntry(Walk *walk, const FILE_ID_BOTH_DIR_INFO *record) {
  ListedEntry entry;
  int result = openListedEntry(walk, record, &entry);
  if (result != SETPERM_OK) return result;
  return actOnEntry(walk, &entry);
}

int applyToTree(HANDLE top, bool rewritable, LPCWSTR widePath,
                GrantAce *const *ruleSet, DWORD count,
                DescriptorBuffer *descriptor, FailedPath **failedPaths,
                const WalkProgress *progress, ULONGLONG *changed,
                DWORD topError, ULONGLONG topFileId,
                const WalkOptions *options) {
  Walk walk;
  memset(&walk, 0, sizeof(walk));
  walk.ruleSet = ruleSet;
  walk.count = count;
  walk.descriptor = descriptor;
  walk.failedPaths = failedPaths;
  walk.progress = progress;
  walk.options = options;
  walk.changed = changed;
  walk.root.top = top;
  walk.names.check = platformHidesFileLinks();

  int result = SETPERM_OK;
  size_t length = wcslen(widePath);
  if (!reservePath(&walk, length)) {
    result = SETPERM_NO_MEMORY;
  } else {
    memcpy(walk.path, widePath, length * sizeof(WCHAR));
    result = enterDirectory(&walk, top, topFileId, false, rewritable, topError,
                            length);
  }

  // Depth first: the deepest level's next entry, or back up a level when
  // its listing has ended.
  while (!stopsWalk(result) && walk.depth > 0) {
    const FILE_ID_BOTH_DIR_INFO *record = NULL;
    result = nextRecord(&walk, &record);
    if (result == SETPERM_NO_MEMORY) break;
    if (record == NULL) {
      closeIfOwned(&walk.levels[--walk.depth]);
      continue;
    }
    result = applyToEntry(&walk, record);
  }

  while (walk.depth > 0) closeIfOwned(&walk.levels[--walk.depth]);
  for (size_t index = 0; index < walk.levelCapacity; index++) {
    if (walk.levels[index].listing != NULL) free(walk.levels[index].listing);
  }
  if (walk.levels != NULL) free(walk.levels);
  if (walk.path != NULL) free(walk.path);
  if (walk.root.finalPath != NULL) free(walk.root.finalPath);
  freeVisitedFiles(&walk.visited);
  freeOwnNames(&walk.names);

  if (result == SETPERM_NO_MEMORY) {
    freeFailedPaths(*failedPaths);
    *failedPaths = NULL;
    return SETPERM_NO_MEMORY;
  }
  if (result == SETPERM_CANCELLED || result == SETPERM_RECORD_FAILED)
    return result;
  // The list is the whole call's: anything that failed anywhere so far.
  return *failedPaths != NULL ? SETPERM_FAILED : SETPERM_OK;
}
