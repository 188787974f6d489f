// The request driver: one request on a wide path, carried from the path to
// the failed paths it hands back.

#include "entry/set_permissions.h"

#include "setperm.h"
#include "entry/failed_paths.h"
#include "entry/platform_probe.h"
#include "rules/apply_to_object.h"
#include "rules/rule_set.h"
#include "walk/apply_to_tree.h"
#include "walk/object_handle.h"
#include "walk/path_links.h"

#include "platform/platform.h"

// Rounds of resolveFullPath before it gives up: each one lost only when the
// current directory changed to a longer one between its two calls.
#define RESOLVE_ROUNDS 8

// The full path of widePath, resolved once: every later step uses it, so a
// change of the current directory during the call changes nothing. One
// call of GetFullPathNameW makes it whole, from one current directory; a
// fill that no longer fits because the directory changed after the size
// query is asked again with the length it reports. Returns a heap block, or
// null with *result set (SETPERM_NO_MEMORY, or SETPERM_FAILED when the path
// cannot be resolved or never fits within RESOLVE_ROUNDS).
static WCHAR *resolveFullPath(LPCWSTR widePath, int *result) {
  WCHAR *fullPath = NULL;
  int outcome = SETPERM_FAILED;
  // The length needed, terminator included; 0 when the call fails.
  DWORD needed = GetFullPathNameW(widePath, 0, NULL, NULL);
  for (int round = 0; round < RESOLVE_ROUNDS && needed != 0; round++) {
    fullPath = (WCHAR *)malloc((size_t)needed * sizeof(WCHAR));
    if (fullPath == NULL) {
      outcome = SETPERM_NO_MEMORY;
      break;
    }
    // Fits: the length written, terminator not included. Too small: the
    // length needed now. 0: failed.
    DWORD written = GetFullPathNameW(widePath, needed, fullPath, NULL);
    if (written != 0 && written < needed) break;
    free(fullPath);
    fullPath = NULL;
    needed = written;
  }
  if (fullPath == NULL) *result = outcome;
  return fullPath;
}

// Opens the top: by its full path, a link there followed, or, with parent
// (not null), as the last name of the path through the directory above it.
static HANDLE openTop(LPCWSTR fullPath, const PathParent *parent,
                      bool directory, bool rewrite) {
  if (parent == NULL) return openTopObject(fullPath, directory, rewrite);
  return openEntry(parent->directory, parent->name, parent->nameBytes,
                   directory, rewrite);
}

// Opens the object the host named and rewrites it, or walks it when it is
// a directory. widePath is its text in the failed paths. A directory whose
// DACL may not be changed is recorded and still walked when it can be
// listed. progress (may be null) is told of every object below a
// directory. Each object rewritten adds one to *changed. With parent (not
// null) the top is opened through it and must be no link: else
// SETPERM_LINK_ON_PATH, with *linkEnd set. With a record, the record is
// created once the top is open (its identity goes in the header) and
// finished at the end.
static int applyToTop(LPCWSTR widePath, LPCWSTR fullPath, DWORD attributes,
                      int mode, const RuleSet *ruleSet,
                      const WalkProgress *progress,
                      const RequestOptions *request, FailedPath **failedPaths,
                      ULONGLONG *changed, PathParent *parent, size_t *linkEnd) {
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool rewritable = true;
  HANDLE top = openTop(fullPath, parent, directory, true);
  DWORD openError = top == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (top == INVALID_HANDLE_VALUE && directory) {
    top = openTop(fullPath, parent, true, false);
    rewritable = false;
    if (top == INVALID_HANDLE_VALUE) openError = GetLastError();
  }
  if (top == INVALID_HANDLE_VALUE)
    return recordFailedPath(failedPaths, widePath, LEFT_REFUSED, openError);
  if (parent != NULL) {
    PathVerdict verdict = checkLastName(top, parent, fullPath, linkEnd);
    if (verdict != PATH_OPENED) {
      CloseHandle(top);
      if (verdict == PATH_LINK) return SETPERM_LINK_ON_PATH;
      if (verdict == PATH_NO_MEMORY) return SETPERM_NO_MEMORY;
      return recordFailedPath(failedPaths, widePath, LEFT_NOT_QUERIED, 0);
    }
  }

  int result = SETPERM_OK;
  DescriptorBuffer descriptor = {NULL, 0};
  ObjectIdentity identity;
  DWORD queryError = 0;
  RecordWriter writer;
  WalkOptions walkOptions;
  const WalkOptions *options = NULL;
  bool recording = false;
  memset(&writer, 0, sizeof(writer));
  memset(&walkOptions, 0, sizeof(walkOptions));
  // The handle, not the earlier query, says what the object is now.
  if (!queryIdentity(top, &identity, &queryError)) {
    result =
        recordFailedPath(failedPaths, widePath, LEFT_NOT_QUERIED, queryError);
    goto end;
  }
  if (request != NULL && (request->dryRun || request->recordPath != NULL)) {
    walkOptions.dryRun = request->dryRun;
    walkOptions.reporter = request->reporter;
    walkOptions.topLength = wcslen(widePath);
    if (!request->dryRun) {
      RecordIdentity recorded;
      if (!queryRecordIdentity(top, &recorded)) {
        result = SETPERM_RECORD_FAILED;
        goto end;
      }
      result =
          createRecord(&writer, request->recordPath, fullPath, mode, &recorded);
      if (result != SETPERM_OK) goto end;
      recording = true;
      walkOptions.record = &writer;
    }
    options = &walkOptions;
  }
  if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    result = applyToTree(top, rewritable, widePath, ruleSet->entries,
                         ruleSet->count, &descriptor, failedPaths, progress,
                         changed, openError, identity.fileId, options);
  } else if (!rewritable) {
    result = recordFailedPath(failedPaths, widePath, LEFT_REFUSED, openError);
  } else {
    result = processObject(top, widePath, identity.fileId, ruleSet->entries,
                           ruleSet->count, &descriptor, failedPaths, options);
    if (result == SETPERM_OK) (*changed)++;
  }
  if (recording) {
    // A record that is complete gets its end frame; one the call stopped
    // early is closed as it is.
    if (result == SETPERM_NO_MEMORY || result == SETPERM_RECORD_FAILED) {
      abandonRecord(&writer);
    } else if (finishRecord(&writer) != SETPERM_OK) {
      result = SETPERM_RECORD_FAILED;
    }
  }

end:
  freeDescriptorBuffer(&descriptor);
  CloseHandle(top);
  return result;
}

// A heap copy of the first length characters of path, or null.
static WCHAR *copyStart(LPCWSTR path, size_t length) {
  WCHAR *copy = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
  if (copy == NULL) return NULL;
  memcpy(copy, path, length * sizeof(WCHAR));
  copy[length] = 0;
  return copy;
}

int setPermissionsWide(LPCWSTR widePath, int mode, const WalkProgress *progress,
                       FailedPath **failedPaths, RequestSummary *summary,
                       WCHAR **linkOnPath) {
  return setPermissionsWithOptions(widePath, mode, progress, NULL, failedPaths,
                                   summary, linkOnPath);
}

int setPermissionsWithOptions(LPCWSTR widePath, int mode,
                              const WalkProgress *progress,
                              const RequestOptions *request,
                              FailedPath **failedPaths, RequestSummary *summary,
                              WCHAR **linkOnPath) {
  int result = SETPERM_OK;
  WCHAR *fullPath = NULL;
  DWORD attributes = 0;
  RuleSet ruleSet;
  FailedPath *failed = NULL;
  PathParent parent;
  size_t linkEnd = 0;
  bool parentOpen = false;
  ULONGLONG changed = 0;
  DWORD pathError = 0;

  memset(&ruleSet, 0, sizeof(ruleSet));
  *failedPaths = NULL;
  if (linkOnPath != NULL) *linkOnPath = NULL;
  fullPath = resolveFullPath(widePath, &result);
  if (fullPath == NULL) {
    if (result == SETPERM_FAILED) pathError = GetLastError();
    goto end;
  }

  attributes = GetFileAttributesW(fullPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    pathError = GetLastError();
    result =
        pathError == ERROR_FILE_NOT_FOUND ? SETPERM_NOT_FOUND : SETPERM_FAILED;
    goto end;
  }

  // Off the NT family there are no DACLs to write: nothing changes.
  if (!probePlatform(fullPath)) goto end;

  if (linkOnPath != NULL) {
    parentOpen = true;
    PathVerdict verdict = openPathParent(fullPath, &parent, &linkEnd);
    if (verdict == PATH_FAILED) {
      // A directory on the way that cannot be opened: the top's failure.
      result = recordFailedPath(&failed, widePath, LEFT_REFUSED, 0);
      *failedPaths = failed;
      goto end;
    }
    if (verdict != PATH_OPENED) {
      result = verdict == PATH_LINK ? SETPERM_LINK_ON_PATH : SETPERM_NO_MEMORY;
      goto end;
    }
  }

  if (!visitObject(progress, widePath)) {
    result = SETPERM_CANCELLED;
    goto end;
  }
  // The probe comes first: the Authenticated Users grant depends on it.
  // A grant that cannot be built stops the call before anything is
  // written: a DACL without that account's entry would lock it out.
  if (!buildRuleSet(mode, &ruleSet)) {
    result = SETPERM_NO_MEMORY;
    goto end;
  }
  result =
      applyToTop(widePath, fullPath, attributes, mode, &ruleSet, progress,
                 request, &failed, &changed,
                 parentOpen && parent.name != NULL ? &parent : NULL, &linkEnd);
  if (result == SETPERM_NO_MEMORY) {
    // A lack of memory at the top, where no walk released the list.
    freeFailedPaths(failed);
    failed = NULL;
  }
  *failedPaths = failed;

end:
  if (result == SETPERM_LINK_ON_PATH) {
    *linkOnPath = copyStart(fullPath, linkEnd);
    if (*linkOnPath == NULL) result = SETPERM_NO_MEMORY;
  }
  if (parentOpen) closePathParent(&parent);
  if (summary != NULL) {
    summary->changed = changed;
    summary->leftAlone = countFailedPaths(*failedPaths);
    summary->pathError = pathError;
  }
  freeRuleSet(&ruleSet);
  if (fullPath != NULL) free(fullPath);
  return result;
}
