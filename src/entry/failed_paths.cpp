#include "entry/failed_paths.h"

#include "entry/code_pages.h"
#include "setperm.h"

#include "platform/platform.h"

FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath) {
  // Best-fit mapping stays on: a character the OEM code page lacks comes
  // out as the platform maps it, so the host can still show the path.
  DWORD flags = conversionFlags(CP_OEMCP, WC_COMPOSITECHECK);
  // The length, terminator included; 0 when the conversion fails.
  int length =
      WideCharToMultiByte(CP_OEMCP, flags, widePath, -1, NULL, 0, NULL, NULL);
  char *text = (char *)malloc((size_t)length + 1);
  if (text == NULL) return NULL;
  if (WideCharToMultiByte(CP_OEMCP, flags, widePath, -1, text, length + 1, NULL,
                          NULL) <= 0) {
    // A wide path always converts; should it not, record an empty string
    // rather than leave the block unterminated.
    text[0] = '\0';
  }

  FailedPath *node = (FailedPath *)malloc(sizeof(FailedPath));
  if (node == NULL) {
    free(text);
    return NULL;
  }
  node->oemPath = text;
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

int failedPathsToArray(FailedPath *head, char ***array, int *count) {
  int nodes = 0;
  for (FailedPath *node = head; node != NULL; node = node->next) nodes++;

  // An empty list still gets a real one-slot block, which the host frees
  // like any other.
  char **strings =
      (char **)malloc((size_t)(nodes > 0 ? nodes : 1) * sizeof(char *));
  if (strings == NULL) return SETPERM_NO_MEMORY;

  int index = 0;
  for (FailedPath *node = head; node != NULL; node = node->next)
    strings[index++] = node->oemPath;

  *array = strings;
  *count = nodes;
  return SETPERM_OK;
}

void freeFailedPaths(FailedPath *head) {
  while (head != NULL) {
    FailedPath *next = head->next;
    if (head->oemPath != NULL) free(head->oemPath);
    free(head);
    head = next;
  }
}

void freeFailedPathNodes(FailedPath *head) {
  while (head != NULL) {
    FailedPath *next = head->next;
    free(head);
    head = next;
  }
}
