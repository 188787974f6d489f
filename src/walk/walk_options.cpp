#include "walk/walk_options.h"

#include "setperm.h"

#include "platform/platform.h"

// One object's turn, as the write hook sees it.
struct HookContext {
  const WalkOptions *options;
  LPCWSTR path;
  ULONGLONG fileId;
  BYTE *oldDescriptor;  // dry run: a copy of the descriptor as read
  DWORD oldLength;
};

void reportObject(const WalkOptions *options, const ObjectReport *report) {
  if (options->reporter != NULL && options->reporter->report != NULL)
    options->reporter->report(options->reporter->context, report);
}

// The object's text after the top's: "" for the top, else what follows
// the separator.
static const WCHAR *relativePath(const WalkOptions *options, LPCWSTR path,
                                 size_t *length) {
  const WCHAR *relative = path + options->topLength;
  if (*relative == '\\') relative++;
  *length = wcslen(relative);
  return relative;
}

static int afterRead(void *context, PSECURITY_DESCRIPTOR descriptor,
                     DWORD length, BOOL daclPresent, PACL dacl) {
  HookContext *turn = (HookContext *)context;
  const WalkOptions *options = turn->options;
  if (options->dryRun) {
    // The summary folds the buffer's entries: the report gets them whole.
    turn->oldDescriptor = (BYTE *)malloc(length);
    if (turn->oldDescriptor == NULL) return SETPERM_NO_MEMORY;
    memcpy(turn->oldDescriptor, descriptor, length);
    turn->oldLength = length;
    return SETPERM_OK;
  }
  if (options->record == NULL) return SETPERM_OK;
  size_t relativeLength = 0;
  const WCHAR *relative = relativePath(options, turn->path, &relativeLength);
  return appendRecord(options->record, relative, relativeLength, turn->fileId,
                      descriptor, daclPresent, dacl);
}

static int beforeWrite(void *context, AceArray aceArray, DWORD aceCount) {
  const HookContext *turn = (const HookContext *)context;
  const WalkOptions *options = turn->options;
  if (!options->dryRun) return SETPERM_OK;
  ObjectReport report;
  memset(&report, 0, sizeof(report));
  report.event = OBJECT_WOULD_WRITE;
  report.path = turn->path;
  report.descriptor = turn->oldDescriptor;
  report.descriptorLength = turn->oldLength;
  report.aces = aceArray;
  report.aceCount = aceCount;
  reportObject(options, &report);
  return WRITE_HOOK_SKIP;
}

// Writes the recorded DACL of the object, with its control bits, through
// the handle. Returns SETPERM_OK, SETPERM_FAILED or SETPERM_NO_MEMORY.
static int writeRecordedDacl(HANDLE object, const RecordObject *recorded) {
  int written = SETPERM_FAILED;
  PACL acl = NULL;
  PSECURITY_DESCRIPTOR descriptor = malloc(SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (descriptor == NULL) return SETPERM_NO_MEMORY;
  if (recorded->daclState == 2) {
    // An aligned copy: the record's bytes lie at any offset.
    acl = (PACL)malloc(recorded->daclLength);
    if (acl == NULL) {
      written = SETPERM_NO_MEMORY;
      goto end;
    }
    memcpy(acl, recorded->dacl, recorded->daclLength);
  }
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION))
    goto end;
  if (!SetSecurityDescriptorDacl(descriptor, recorded->daclState != 0, acl,
                                 (recorded->control & SE_DACL_DEFAULTED) != 0))
    goto end;
  {
    SECURITY_DESCRIPTOR_CONTROL inheritance =
        SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED | 0x0100;
    if (!SetSecurityDescriptorControl(descriptor, inheritance,
                                      recorded->control & inheritance))
      goto end;
  }
  if (SetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, descriptor))
    written = SETPERM_OK;

end:
  if (acl != NULL) free(acl);
  free(descriptor);
  return written;
}

// The restore of one object reached by the walk: written back when its
// identity is recorded at this very path; left alone otherwise.
static int restoreObject(HANDLE object, LPCWSTR path, ULONGLONG fileId,
                         const WalkOptions *options, FailedPath **failedPaths) {
  ObjectReport report;
  memset(&report, 0, sizeof(report));
  report.path = path;
  RecordObject *recorded = findRecordObject(options->restore, fileId);
  report.recorded = recorded;
  if (recorded == NULL) {
    report.event = OBJECT_NOT_RECORDED;
    reportObject(options, &report);
    return SETPERM_OK;
  }
  // Met again by another of its names: handled already.
  if (recorded->state == RESTORE_WRITTEN || recorded->state == RESTORE_FAILED)
    return SETPERM_OK;
  size_t relativeLength = 0;
  const WCHAR *relative = relativePath(options, path, &relativeLength);
  if (relativeLength != recorded->pathLength ||
      memcmp(relative, recorded->path, relativeLength * sizeof(WCHAR)) != 0) {
    recorded->state = RESTORE_ELSEWHERE;
    return SETPERM_OK;
  }
  int written = writeRecordedDacl(object, recorded);
  if (written == SETPERM_NO_MEMORY) return written;
  if (written != SETPERM_OK) {
    recorded->state = RESTORE_FAILED;
    return recordFailedPath(failedPaths, path, LEFT_REFUSED, GetLastError());
  }
  recorded->state = RESTORE_WRITTEN;
  report.event = OBJECT_RESTORED;
  reportObject(options, &report);
  return SETPERM_OK;
}

int processObject(HANDLE object, LPCWSTR path, ULONGLONG fileId,
                  GrantAce *const *ruleSet, DWORD count,
                  DescriptorBuffer *descriptor, FailedPath **failedPaths,
                  const WalkOptions *options) {
  if (options == NULL)
    return applyToObject(object, path, ruleSet, count, descriptor, failedPaths);
  if (options->restore != NULL)
    return restoreObject(object, path, fileId, options, failedPaths);
  HookContext turn = {options, path, fileId, NULL, 0};
  WriteHook hook = {afterRead, beforeWrite, &turn};
  int result = applyToObject(object, path, ruleSet, count, descriptor,
                             failedPaths, &hook);
  if (turn.oldDescriptor != NULL) free(turn.oldDescriptor);
  return result;
}
