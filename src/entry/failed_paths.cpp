#include "entry/failed_paths.h"

#include "entry/code_pages.h"
#include "setperm.h"

#include "platform/platform.h"

FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath) {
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
  node->next = NULL;
  node->last = node;

  if (head == NULL) return node;
  head->last->next = node;
  head->last = node;
  return head;
}

int recordFailedPath(FailedPath **failedPaths, LPCWSTR widePath) {
  FailedPath *head = appendFailedPath(*failedPaths, widePath);
  if (head == NULL) return SETPERM_NO_MEMORY;
  *failedPaths = head;
  return SETPERM_FAILED;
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

int failedPathsToArray(FailedPath *head, char ***array, int *count) {
  int nodes = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) nodes++;

  // An empty list still gets a real one-slot block, which the host frees
  // like any other.
  char **strings =
      (char **)malloc((size_t)(nodes > 0 ? nodes : 1) * sizeof(char *));
  if (strings == NULL) return SETPERM_NO_MEMORY;

  int made = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) {
    char *text = oemText(node->widePath);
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

// A copy of widePath in a new heap block, or null when memory runs out.
static WCHAR *wideText(LPCWSTR widePath) {
  size_t length = wcslen(widePath) + 1;
  WCHAR *text = (WCHAR *)malloc(length * sizeof(WCHAR));
  if (text != NULL) memcpy(text, widePath, length * sizeof(WCHAR));
  return text;
}

int failedPathsToWideArray(FailedPath *head, WCHAR ***array, int *count) {
  int nodes = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) nodes++;

  WCHAR **strings =
      (WCHAR **)malloc((size_t)(nodes > 0 ? nodes : 1) * sizeof(WCHAR *));
  if (strings == NULL) return SETPERM_NO_MEMORY;

  int made = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) {
    WCHAR *text = wideText(node->widePath);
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

void freeFailedPaths(FailedPath *head) {
  while (head != NULL) {
    FailedPath *next = head->next;
    if (head->widePath != NULL) free(head->widePath);
    free(head);
    head = next;
  }
}
