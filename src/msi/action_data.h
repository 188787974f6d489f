// The custom action's data: what the installer hands a deferred action in
// its CustomActionData property, read into the list of requests to run.
//
// The data is a list of items separated by "|", a character no file name
// can hold; each item is "MODE[FLAGS]=PATH": MODE "standard" or
// "admins-only", then any of the flags "?" (the path may be missing) and
// "@" (a link on the path is followed), each at most once, in any order,
// with the path running verbatim to the next "|". A trailing "\" of a path
// is dropped, except on a drive's root ("C:\"), since an installer's
// directory properties end with one.
//
// The first item may instead be "record=BASE", BASE an absolute path
// without its ending: then request N (1, 2, ...) keeps a saved record of
// every old DACL it changes in the new file "BASE-N.rec", which the
// rollback action restores and deletes and the commit action deletes.
#pragma once

#include "platform/platform_api.h"

// One request of the data.
struct ActionItem {
  int mode;           // MODE_ADMINS_ONLY, or 0 for the standard rule set
  LPCWSTR modeName;   // "standard" or "admins-only", a static text
  WCHAR *path;        // absolute path, inside the data's block
  bool mayBeMissing;  // "?": a path that does not exist is skipped
  bool followLinks;   // "@": a link on the path is followed, not refused
};

// Why the data cannot be run.
enum ActionDataError {
  ACTION_DATA_OK,             // every item is a request
  ACTION_DATA_EMPTY,          // the data holds nothing
  ACTION_DATA_EMPTY_ITEM,     // an item between two "|" (or at an end) is ""
  ACTION_DATA_UNKNOWN_MODE,   // the text before "=" is no mode and flags,
                              // or no "="
  ACTION_DATA_NO_PATH,        // nothing after the "="
  ACTION_DATA_RELATIVE_PATH,  // the path names no drive or share
  ACTION_DATA_NO_MEMORY,      // the list of items could not be allocated
  ACTION_DATA_NO_REQUEST      // a record item and nothing else
};

// The data read into requests, or what is wrong with it.
struct ActionData {
  ActionItem *items;      // heap block of count items; null unless OK
  DWORD count;            // requests of the data (its items, but the
                          // record item)
  WCHAR *recordBase;      // the record item's BASE inside the data, or null
  ActionDataError error;  // ACTION_DATA_OK, or the first item's fault
  DWORD errorItem;        // 1-based number of the item at fault; 0 for none
  LPCWSTR errorText;      // that item's text inside the data, terminated
};

// Reads data, a NUL-terminated heap block the caller keeps: the separators
// and the trailing "\" dropped are overwritten with terminators, and the
// items point into the block, which must outlive them. Every item is
// checked before any is used, so data with one bad item runs none. The
// caller releases result->items with free.
void readActionData(WCHAR *data, ActionData *result);
