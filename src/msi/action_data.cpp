#include "msi/action_data.h"

#include "setperm.h"

#include "platform/platform.h"

#define ITEM_SEPARATOR '|'
#define MAY_BE_MISSING '?'
#define FOLLOW_LINKS '@'

// The modes an item may name, and the rule set each selects.
static const struct {
  LPCWSTR name;
  int mode;
} kModes[] = {
    {WIDE("standard"), 0},
    {WIDE("admins-only"), MODE_ADMINS_ONLY},
};

static bool sameText(LPCWSTR text, size_t length, LPCWSTR name) {
  size_t at = 0;
  while (at < length && name[at] != 0 && name[at] == text[at]) at++;
  return at == length && name[at] == 0;
}

static bool startsWith(LPCWSTR text, LPCWSTR start) {
  size_t at = 0;
  while (start[at] != 0 && text[at] == start[at]) at++;
  return start[at] == 0;
}

static bool isDriveLetter(WCHAR c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An absolute path: a drive and its root ("C:\", "C:/"), or a share or
// device ("\\server\share", "\\?\C:\"). "C:dir" and "\dir" depend on the
// current directory of the process, which an installer does not choose.
static bool isAbsolute(LPCWSTR path) {
  if (isDriveLetter(path[0]) && path[1] == ':')
    return path[2] == '\\' || path[2] == '/';
  return path[0] == '\\' && path[1] == '\\';
}

// The root of a drive, which keeps its "\": "C:\" or "\\?\C:\".
static bool isDriveRoot(LPCWSTR path, size_t length) {
  if (length == 3) return path[1] == ':';
  return length == 7 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' &&
         path[3] == '\\' && path[5] == ':';
}

// Checks one item (its text terminated where its separator was) and fills
// *item; the trailing "\" is not dropped yet, so that an item at fault is
// reported as it was written.
static ActionDataError readItem(WCHAR *text, ActionItem *item) {
  if (text[0] == 0) return ACTION_DATA_EMPTY_ITEM;
  size_t equals = 0;
  while (text[equals] != 0 && text[equals] != '=') equals++;
  if (text[equals] == 0) return ACTION_DATA_UNKNOWN_MODE;
  // The flags end the text before "=", each at most once.
  size_t modeEnd = equals;
  item->mayBeMissing = false;
  item->followLinks = false;
  while (modeEnd > 0) {
    bool *flag = text[modeEnd - 1] == MAY_BE_MISSING ? &item->mayBeMissing
                 : text[modeEnd - 1] == FOLLOW_LINKS ? &item->followLinks
                                                     : NULL;
    if (flag == NULL) break;
    if (*flag) return ACTION_DATA_UNKNOWN_MODE;
    *flag = true;
    modeEnd--;
  }
  item->modeName = NULL;
  for (size_t index = 0; index < sizeof(kModes) / sizeof(kModes[0]); index++) {
    if (sameText(text, modeEnd, kModes[index].name)) {
      item->mode = kModes[index].mode;
      item->modeName = kModes[index].name;
    }
  }
  if (item->modeName == NULL) return ACTION_DATA_UNKNOWN_MODE;
  item->path = text + equals + 1;
  if (item->path[0] == 0) return ACTION_DATA_NO_PATH;
  if (!isAbsolute(item->path)) return ACTION_DATA_RELATIVE_PATH;
  return ACTION_DATA_OK;
}

// The text of the record item before its base.
#define RECORD_ITEM WIDE("record=")
#define RECORD_ITEM_LENGTH 7  // its characters

void readActionData(WCHAR *data, ActionData *result) {
  result->items = NULL;
  result->count = 0;
  result->recordBase = NULL;
  result->error = ACTION_DATA_OK;
  result->errorItem = 0;
  result->errorText = NULL;
  if (data[0] == 0) {
    result->error = ACTION_DATA_EMPTY;
    return;
  }

  DWORD count = 1;
  for (WCHAR *at = data; *at != 0; at++) {
    if (*at == ITEM_SEPARATOR) {
      *at = 0;
      count++;
    }
  }
  WCHAR *text = data;
  DWORD first = 0;  // the data's items before the first request
  if (startsWith(data, RECORD_ITEM)) {
    WCHAR *base = data + RECORD_ITEM_LENGTH;
    result->errorItem = 1;
    result->errorText = data;
    result->count = count;
    if (base[0] == 0) {
      result->error = ACTION_DATA_NO_PATH;
      return;
    }
    if (!isAbsolute(base)) {
      result->error = ACTION_DATA_RELATIVE_PATH;
      return;
    }
    if (count == 1) {
      result->error = ACTION_DATA_NO_REQUEST;
      return;
    }
    result->errorItem = 0;
    result->errorText = NULL;
    result->recordBase = base;
    text += wcslen(text) + 1;
    first = 1;
    count--;
  }
  result->count = count;
  ActionItem *items = (ActionItem *)malloc(count * sizeof(ActionItem));
  if (items == NULL) {
    result->error = ACTION_DATA_NO_MEMORY;
    return;
  }

  for (DWORD index = 0; index < count; index++) {
    ActionDataError error = readItem(text, &items[index]);
    if (error != ACTION_DATA_OK) {
      result->error = error;
      result->errorItem = first + index + 1;
      result->errorText = text;
      free(items);
      return;
    }
    text += wcslen(text) + 1;
  }

  for (DWORD index = 0; index < count; index++) {
    WCHAR *path = items[index].path;
    size_t length = wcslen(path);
    while (length > 3 && path[length - 1] == '\\' && !isDriveRoot(path, length))
      path[--length] = 0;
  }
  result->items = items;
}
