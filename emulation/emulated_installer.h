// Types, constants and operations of the emulated installer (msi.dll), under
// the platform's own names: one install session with a property table,
// records, and a log of the messages sent to it (see control_installer.h).
//
// This header is safe to include from tests: it does not redirect the heap.
#pragma once

#include "emulated_api.h"

// The calling convention of the installer's entries; one convention here.
#define WINAPI

typedef unsigned long MSIHANDLE;

// Results of the installer's operations and of a custom action.
#define ERROR_INSTALL_USEREXIT 1602
#define ERROR_INSTALL_FAILURE 1603

// Replies of MsiProcessMessage besides 0 (no action taken) and -1 (error).
#define IDOK 1
#define IDCANCEL 2

// The kinds of message the custom action sends.
typedef enum tagINSTALLMESSAGE {
  INSTALLMESSAGE_INFO = 0x04000000,         // a line of the log
  INSTALLMESSAGE_ACTIONSTART = 0x08000000,  // the action's name and text
  INSTALLMESSAGE_ACTIONDATA = 0x09000000,   // what the action does now
  INSTALLMESSAGE_PROGRESS = 0x0A000000      // ticks of the progress bar
} INSTALLMESSAGE;

// The run modes a custom action asks about.
typedef enum tagMSIRUNMODE {
  MSIRUNMODE_SCHEDULED = 16,  // a deferred action, run from the script
  MSIRUNMODE_ROLLBACK = 17,   // a rollback action
  MSIRUNMODE_COMMIT = 18      // a commit action
} MSIRUNMODE;

UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value,
                     LPDWORD valueLength);
// Sets a property (an empty or null value removes it).
UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value);
MSIHANDLE MsiCreateRecord(UINT fields);
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind, MSIHANDLE record);
UINT MsiCloseHandle(MSIHANDLE handle);
BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode);
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);
