#include "entry/failed_paths.h"

#include "entry/code_pages.h"
#include "setperm.h"

#include "platform/platform.h"

FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath,
                             LeftAloneReason reason, DWORD error) {
  size_t length = wcslen(widePath) + 1;
  WCHAR *text = (WCHAR *)malloc(length * sizeof(WCHAR));
  if (text == NULL) return NULL;
  memcpy(text, widePath, length * sizeof(WCHAR));

  FailedPath *node = (FailedPath *)malloc(sizeof(FailedPath));
  if (node == NULL) {
    free(text);
    return NULL;
  }
  node->widePath = text;
  node->reason = reason;
  node->error = error;
  node->next = NULL;
  node->last = node;

  if (head == NULL) return node;
  head->last->next = node;
  head->last = node;
  return head;
}

int recordFailedPath(FailedPath **failedPaths, LPCWSTR widePath,
                     LeftAloneReason reason, DWORD error) {
  FailedPath *head = appendFailedPath(*failedPaths, widePath, reason, error);
  if (head == NULL) return SETPERM_NO_MEMORY;
  *failedPaths = head;
  return SETPERM_FAILED;
}

ULONGLONG countFailedPaths(const FailedPath *head) {
  ULONGLONG count = 0;
  for (; head != NULL; head = head->next) count++;
  return count;
}

// The words of a reason; for a refusal, of the platform's error where it is
// a common one.
static const char *reasonWords(LeftAloneReason reason, DWORD error) {
  switch (reason) {
    case LEFT_LINK:
      return "a link";
    case LEFT_OTHER_NAME:
      return "a link, or renamed during the call";
    case LEFT_NAME_OUTSIDE:
      return "a name outside the tree";
    case LEFT_NAMES_UNKNOWN:
      return "its other names could not be read";
    case LEFT_SWAPPED:
      return "swapped during the call";
    case LEFT_NOT_LISTED:
      return "could not be listed";
    case LEFT_MET_BEFORE:
      return "met before under another name";
    case LEFT_BAD_DACL:
      return "its DACL could not be read";
    case LEFT_MOVED:
      return "its recorded object is at another path";
    case LEFT_NOT_FOUND:
      return "its recorded object is not there";
    case LEFT_REFUSED:
    case LEFT_NOT_QUERIED:
      break;
  }
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_SHARING_VIOLATION:
      return "in use by another program";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "gone during the call";
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return "not supported there";
    default:
      return reason == LEFT_NOT_QUERIED ? "could not be queried"
                                        : "refused by the platform";
  }
}

// Appends the ASCII text words to text at *length.
static void appendWords(WCHAR *text, size_t *length, const char *words) {
  for (; *words != 0; words++) text[(*length)++] = (WCHAR)*words;
}

void describeLeftAlone(const FailedPath *node,
                       WCHAR text[LEFT_ALONE_TEXT_SIZE]) {
  // The longest words and the longest error, "4294967295", fit with room
  // to spare.
  size_t length = 0;
  appendWords(text, &length,
              node->reason == LEFT_NOT_LISTED ? "contents not changed ("
                                              : "not changed (");
  appendWords(text, &length, reasonWords(node->reason, node->error));
  if (node->error != 0) {
    appendWords(text, &length, ", error ");
    char digits[10];
    size_t count = 0;
    DWORD value = node->error;
    do {
      digits[count++] = (char)('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) text[length++] = (WCHAR)digits[--count];
  }
  text[length++] = ')';
  text[length] = 0;
}

// The OEM text of widePath in a new heap block, or null when memory runs
// out. Best-fit mapping stays on: a character the OEM code page lacks
// comes out as the platform maps it, so the host can still show the path.
static char *oemText(LPCWSTR widePath) {
  DWORD flags = conversionFlags(CP_OEMCP, WC_COMPOSITECHECK);
  // The length, terminator included; 0 when the conversion fails.
  int length =
      WideCharToMultiByte(CP_OEMCP, flags, widePath, -1, NULL, 0, NULL, NULL);
  char *text = (char *)malloc((size_t)length + 1);
  if (text == NULL) return NULL;
  if (WideCharToMultiByte(CP_OEMCP, flags, widePath, -1, text, length + 1, NULL,
                          NULL) <= 0) {
    // A wide path always converts; should it not, hand back an empty
    // string rather than an unterminated block.
    text[0] = '\0';
  }
  return text;
}

// A copy of widePath in a new heap block, or null when memory runs out.
static WCHAR *wideText(LPCWSTR widePath) {
  size_t length = wcslen(widePath) + 1;
  WCHAR *text = (WCHAR *)malloc(length * sizeof(WCHAR));
  if (text != NULL) memcpy(text, widePath, length * sizeof(WCHAR));
  return text;
}

// The hand-off of both exports: an array of one text per node, each made
// by makeText, in the list's order. On SETPERM_NO_MEMORY nothing is written
// and what was made is released; the list is unchanged either way.
template <typename Char>
static int handOver(FailedPath *head, Char *(*makeText)(LPCWSTR), Char ***array,
                    int *count) {
  int nodes = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) nodes++;

  // An empty list still gets a real one-slot block, which the host frees
  // like any other.
  Char **strings =
      (Char **)malloc((size_t)(nodes > 0 ? nodes : 1) * sizeof(Char *));
  if (strings == NULL) return SETPERM_NO_MEMORY;

  int made = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) {
    Char *text = makeText(node->widePath);
    if (text == NULL) break;
    strings[made++] = text;
  }
  if (made < nodes) {
    while (made > 0) free(strings[--made]);
    free(strings);
    return SETPERM_NO_MEMORY;
  }

  *array = strings;
  *count = nodes;
  return SETPERM_OK;
}

int failedPathsToArray(FailedPath *head, char ***array, int *count) {
  return handOver(head, oemText, array, count);
}

int failedPathsToWideArray(FailedPath *head, WCHAR ***array, int *count) {
  return handOver(head, wideText, array, count);
}

void freeFailedPaths(FailedPath *head) {
  while (head != NULL) {
    FailedPath *next = head->next;
    if (head->widePath != NULL) free(head->widePath);
    free(head);
    head = next;
  }
}
