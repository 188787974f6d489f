// The restore driver: a saved record read and judged, its top opened and
// checked, and the walk run once more to write back the recorded DACLs.

#include "entry/set_permissions.h"

#include "setperm.h"
#include "entry/platform_probe.h"
#include "walk/apply_to_tree.h"
#include "walk/object_handle.h"

#include "platform/platform.h"

// Reports each record whose object was not written back, and appends its
// text (the top's, "\", the recorded path) to the failed paths, in record
// order.
static int reportUnrestored(const LoadedRecord *record,
                            const WalkOptions *options,
                            FailedPath **failedPaths) {
  size_t topLength = wcslen(record->topPath);
  for (DWORD index = 0; index < record->count; index++) {
    const RecordObject *object = &record->objects[index];
    // Objects in these two states are passed over, so a path is added here just for those the walk
    // neither wrote nor marked failed.
    if (object->state == RESTORE_WRITTEN || object->state == RESTORE_FAILED)
      continue;
    // Room for a separator is counted even when none is added. Top "C:\data" (7) with path
    // "a\b.txt" (7) gives 15, and the block holds one more for the terminator.
    size_t length = topLength + 1 + object->pathLength;
    WCHAR *text = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
    if (text == NULL) return SETPERM_NO_MEMORY;
    memcpy(text, record->topPath, topLength * sizeof(WCHAR));
    size_t at = topLength;
    // An empty recorded path stands for the top itself, whose text is then used unchanged. A top
    // such as "C:\" already ends in a backslash and gets no second one.
    if (object->pathLength != 0) {
      if (at == 0 || text[at - 1] != '\\') text[at++] = '\\';
      memcpy(text + at, object->path, object->pathLength * sizeof(WCHAR));
      at += object->pathLength;
    }
    text[at] = 0;
    ObjectReport report;
    memset(&report, 0, sizeof(report));
    report.event = object->state == RESTORE_ELSEWHERE ? RECORD_ELSEWHERE
                                                      : RECORD_NOT_FOUND;
    report.path = text;
    report.recorded = object;
    reportObject(options, &report);
    // The list keeps its own copy of text, so the block can be freed right after. SETPERM_FAILED
    // is the normal answer here and the loop goes on; running out of memory ends it.
    int result = recordFailedPath(
        failedPaths, text,
        object->state == RESTORE_ELSEWHERE ? LEFT_MOVED : LEFT_NOT_FOUND, 0);
    free(text);
    if (result == SETPERM_NO_MEMORY) return result;
  }
  return SETPERM_OK;
}

// Opens the recorded top as the lockdown opened it, checks that it is the
// object recorded, and walks it (or restores it alone, a file).
static int restoreTop(LoadedRecord *record, const WalkOptions *options,
                      const WalkProgress *progress, FailedPath **failedPaths,
                      RecordRefusal *refusal) {
  LPCWSTR topPath = record->topPath;
  DWORD attributes = GetFileAttributesW(topPath);
  // A missing last component gives ERROR_FILE_NOT_FOUND; a missing parent directory gives another
  // error and so counts as failed.
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? SETPERM_NOT_FOUND
                                                  : SETPERM_FAILED;
  if (!probePlatform(topPath)) return SETPERM_OK;
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool rewritable = true;
  HANDLE top = openTopObject(topPath, directory, true);
  DWORD openError = top == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // A directory that refuses the first open is tried again with less asked of it, so the walk can
  // still reach what lies below. openError keeps the first refusal unless the second open fails
  // too.
  if (top == INVALID_HANDLE_VALUE && directory) {
    top = openTopObject(topPath, true, false);
    rewritable = false;
    if (top == INVALID_HANDLE_VALUE) openError = GetLastError();
  }
  if (top == INVALID_HANDLE_VALUE)
    return recordFailedPath(failedPaths, topPath, LEFT_REFUSED, openError);

  int result = SETPERM_OK;
  DescriptorBuffer descriptor = {NULL, 0};
  ObjectIdentity identity;
  RecordIdentity recorded;
  DWORD queryError = 0;
  // Both identities are read from the open handle, not from the path, so the check concerns the
  // very object that would be rewritten. When queryError stays 0, the thread's last error is
  // recorded instead.
  if (!queryIdentity(top, &identity, &queryError) ||
      !queryRecordIdentity(top, &recorded)) {
    result = recordFailedPath(failedPaths, topPath, LEFT_NOT_QUERIED,
                              queryError != 0 ? queryError : GetLastError());
  } else if (recorded.fileId != record->top.fileId ||
             recorded.volumeSerial != record->top.volumeSerial ||
             identity.fileId != record->top.fileId) {
    // Another object under the top's name: nothing of it is the record's.
    *refusal = RECORD_OTHER_TOP;
    result = SETPERM_RECORD_REFUSED;
  } else if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    // No grants are passed: the DACLs come from the record that options carries.
    result =
        applyToTree(top, rewritable, topPath, NULL, 0, &descriptor, failedPaths,
                    progress, NULL, openError, identity.fileId, options);
  } else if (!rewritable) {
    // Reached when the path named a directory at the attribute query but the handle turned out to
    // be a file, opened by the second, lesser open.
    result = recordFailedPath(failedPaths, topPath, LEFT_REFUSED, openError);
  } else {
    result = processObject(top, topPath, identity.fileId, NULL, 0, &descriptor,
                           failedPaths, options);
  }
  freeDescriptorBuffer(&descriptor);
  CloseHandle(top);
  return result;
}

int restoreFromRecord(LPCWSTR recordPath, bool acceptTruncated,
                      const WalkReporter *reporter,
                      const WalkProgress *progress, FailedPath **failedPaths,
                      RecordRefusal *refusal) {
  LoadedRecord record;
  DWORD error = 0;
  FailedPath *failed = NULL;
  *failedPaths = NULL;
  *refusal = RECORD_ACCEPTED;
  // The caller's outputs are already reset, so an early return leaves an empty list.
  int result =
      loadRecord(recordPath, acceptTruncated, &record, refusal, &error);
  if (result != SETPERM_OK) {
    if (result == SETPERM_RECORD_REFUSED) SetLastError(error);
    return result;
  }
  WalkOptions options;
  memset(&options, 0, sizeof(options));
  options.restore = &record;
  options.reporter = reporter;
  options.topLength = wcslen(record.topPath);
  // A record restored as far as it goes says so.
  if (record.truncated) *refusal = RECORD_TRUNCATED;
  // The top's verdict is kept apart so that an accepted top does not erase RECORD_TRUNCATED; a
  // refused one replaces it.
  RecordRefusal top = RECORD_ACCEPTED;
  result = restoreTop(&record, &options, progress, &failed, &top);
  if (top != RECORD_ACCEPTED) *refusal = top;
  // Leftover records turn even a successful walk into SETPERM_FAILED. Other results skip this
  // step, since the walk did not run to its end.
  if (result == SETPERM_OK || result == SETPERM_FAILED) {
    if (reportUnrestored(&record, &options, &failed) == SETPERM_NO_MEMORY)
      result = SETPERM_NO_MEMORY;
    else if (failed != NULL)
      result = SETPERM_FAILED;
  }
  if (result == SETPERM_NO_MEMORY || result == SETPERM_RECORD_REFUSED) {
    freeFailedPaths(failed);
    failed = NULL;
  }
  *failedPaths = failed;
  // Released last, because options and the reports point into the record.
  freeLoadedRecord(&record);
  return result;
}
