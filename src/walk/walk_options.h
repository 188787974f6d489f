// The two options of a walk besides the plain lockdown, and the restore
// that the same walk carries out: a dry run, which reads and composes every
// object's DACL and reports it without writing; a saved record, to which
// each object's old DACL is appended before its new one is written; and a
// restore, which writes back the recorded DACL of each object the walk
// reaches at its recorded path. One walk does all of them: the same opens,
// the same checks, the same objects left alone.
#pragma once

#include "setperm.h"
#include "entry/failed_paths.h"
#include "rules/apply_to_object.h"
#include "walk/saved_record.h"
#include "walk/walk_progress.h"

// What a dry run or a restore tells its reporter of one object.
enum ObjectEvent {
  OBJECT_WOULD_WRITE,   // dry run: the lockdown would write aces
  OBJECT_RESTORED,      // restore: the recorded DACL was written back
  OBJECT_NOT_RECORDED,  // restore: reached, not in the record: left alone
  RECORD_ELSEWHERE,     // restore: its object is in the tree at another
                        // path only (moved, or linked): not written
  RECORD_NOT_FOUND      // restore: no object with its identity reached
};

struct ObjectReport {
  ObjectEvent event;
  LPCWSTR path;  // the object's text; for the last two, the recorded path
                 // after the top's text
  // Dry run: the object's descriptor as read (the DACL part) and the
  // entries the lockdown would write in its place.
  PSECURITY_DESCRIPTOR descriptor;
  DWORD descriptorLength;
  AceArray aces;
  DWORD aceCount;
  // Restore: the recorded object.
  const RecordObject *recorded;
};

struct WalkReporter {
  // Called for each event; the report lives until the call returns.
  void (*report)(void *context, const ObjectReport *report);
  void *context;
};

struct WalkOptions {
  bool dryRun;                   // write nothing, report what would be
  RecordWriter *record;          // the lockdown's record, or null
  LoadedRecord *restore;         // a restore from this record, or null
  const WalkReporter *reporter;  // may be null
  size_t topLength;              // characters of the top's text
};

// True for the results that stop a walk where it is.
inline bool stopsWalk(int result) {
  return result == SETPERM_NO_MEMORY || result == SETPERM_CANCELLED ||
         result == SETPERM_RECORD_FAILED;
}

// Handles one open object that the walk would rewrite, whose text is path
// and whose identity is fileId: with no options (null), the lockdown's
// rewrite; else the dry run, the recorded rewrite or the restore. Returns
// the object's result code as applyToObject does, or SETPERM_RECORD_FAILED.
int processObject(HANDLE object, LPCWSTR path, ULONGLONG fileId,
                  GrantAce *const *ruleSet, DWORD count,
                  DescriptorBuffer *descriptor, FailedPath **failedPaths,
                  const WalkOptions *options);

// Tells the reporter (may be null) of an event.
void reportObject(const WalkOptions *options, const ObjectReport *report);
