// The directory tree walk: a directory, then everything below it, depth
// first, in the order the file system lists the entries, every object
// reached through the open handle of its directory.
#pragma once

#include "entry/failed_paths.h"
#include "rules/apply_to_object.h"
#include "rules/grant_ace.h"
#include "walk/walk_progress.h"

// Rewrites the open directory top (whose text in the failed-path list is
// widePath) and everything below it; with rewritable false the top could be
// opened for listing only (the platform's error of the open for a rewrite
// in topError), and is recorded as failed before its contents are walked.
// The caller keeps and closes top. Each object rewritten adds one to
// *changed (when changed is not null).
//
// Entries are opened by their listed name through their directory's handle
// and must be the object the listing named: links, entries swapped since
// the listing, files with a name outside the tree, and directories that
// cannot be listed are recorded and left alone. A file with several names
// is handled once, at the first of them the walk meets. Where the platform
// shows a link to a file as the file itself, a file must also report the
// name the walk reached it by. Objects that fail are
// appended to *failedPaths and the walk goes on. Returns SETPERM_FAILED when
// the call's list is not empty at the end, else SETPERM_OK; on
// SETPERM_NO_MEMORY the walk stops and the list has been released and
// emptied. progress (may be null) is told of every entry before it is
// handled; when it stops the walk, the walk returns SETPERM_CANCELLED at
// once and the list holds what failed so far. Each record carries the
// reason its object was left alone.
//
// options (may be null; see walk_options.h) makes the walk a dry run, a
// lockdown with a saved record, or a restore; topFileId is then the top's
// identity. A record that cannot be written stops the walk before the next
// write with SETPERM_RECORD_FAILED, the list holding what failed so far.
struct WalkOptions;
int applyToTree(HANDLE top, bool rewritable, LPCWSTR widePath,
                GrantAce *const *ruleSet, DWORD count,
                DescriptorBuffer *descriptor, FailedPath **failedPaths,
                const WalkProgress *progress = NULL, ULONGLONG *changed = NULL,
                DWORD topError = 0, ULONGLONG topFileId = 0,
                const WalkOptions *options = NULL);
