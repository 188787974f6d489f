// The installer's custom actions, the exports of setperm-msi.dll: a
// deferred action with CustomActionData "standard=PATH|admins-only=PATH|..."
// (see action_data.h), optionally first "record=BASE|", and the rollback and
// commit actions that take the same data.
#pragma once

#include "platform/installer_api.h"

// Runs every request of the session's CustomActionData in order, logging
// each path it could not change, with the reason, and a summary per
// request. Returns
// ERROR_SUCCESS when every request gave SETPERM_OK, ERROR_INSTALL_USEREXIT
// when the installer was cancelled, else ERROR_INSTALL_FAILURE (data that
// cannot be read or holds a bad item runs nothing). Owns nothing after it
// returns. With a record item, request N keeps its saved record in
// BASE-N.rec (new: a file of that name fails the request with
// SETPERM_RECORD_FAILED). Run as an immediate action it only reserves the
// progress bar's ticks and sets the property SetPermRun, once per run, to a
// value no other run had, from which the package makes BASE.
extern "C" UINT WINAPI SetPermissionsCA(MSIHANDLE install);

// The rollback action: for each request of the data whose record exists,
// writes back the recorded DACLs (a record cut short as far as it goes),
// logs each object not restored, and deletes the record (kept only when the
// restore ran out of memory). Returns ERROR_SUCCESS, but
// ERROR_INSTALL_FAILURE when run as an immediate action (a package whose
// type was not set to rollback).
extern "C" UINT WINAPI SetPermissionsRollbackCA(MSIHANDLE install);

// The commit action: deletes each request's record. Returns as the
// rollback action does.
extern "C" UINT WINAPI SetPermissionsCommitCA(MSIHANDLE install);
