// The installer's custom action, the one export of setperm-msi.dll: a
// deferred action with CustomActionData "standard=PATH|admins-only=PATH|..."
// (see action_data.h).
#pragma once

#include "platform/installer_api.h"

// Runs every request of the session's CustomActionData in order, logging
// each path it could not change, with the reason, and a summary per
// request. Returns
// ERROR_SUCCESS when every request gave SETPERM_OK, ERROR_INSTALL_USEREXIT
// when the installer was cancelled, else ERROR_INSTALL_FAILURE (data that
// cannot be read or holds a bad item runs nothing). Owns nothing after it
// returns.
extern "C" UINT WINAPI SetPermissionsCA(MSIHANDLE install);
