#include "rules/compose_rules.h"

#include "platform/platform.h"

// A survivor of the composition, gathered before the result is sized.
struct Survivor {
  GrantAce *copy;  // the limited copy, owned by the list until handed on
  Survivor *next;  // the next survivor in rule-set order
};

// Appends copy and returns the head of the longer list, or null (the list
// unchanged) when the node cannot be allocated.
static Survivor *appendSurvivor(Survivor *head, GrantAce *copy) {
  Survivor *node = (Survivor *)malloc(sizeof(Survivor));
  if (node == NULL) return NULL;
  node->copy = copy;
  node->next = NULL;
  if (head == NULL) return node;
  Survivor *last = head;
  while (last->next != NULL) last = last->next;
  last->next = node;
  return head;
}

static void freeSurvivorNodes(Survivor *head) {
  while (head != NULL) {
    Survivor *next = head->next;
    free(head);
    head = next;
  }
}

// The first summary entry for the copy's account; entries or copies whose
// SID is malformed never match.
static SidSummaryEntry *findEntry(SidSummaryEntry *summary, GrantAce *copy) {
  PSID copySid = &copy->SidStart;
  for (SidSummaryEntry *entry = summary; entry != NULL; entry = entry->next) {
    if (IsValidSid(entry->sid) && IsValidSid(copySid) &&
        EqualSid(entry->sid, copySid))
      return entry;
  }
  return NULL;
}

// Limits the copy's rights by the account's entry. Generic and specific
// rights are plain bits here: neither is mapped onto the other.
static DWORD limitedMask(DWORD grantMask, const SidSummaryEntry *entry) {
  DWORD mask = aceMask(entry->governingAce);
  if (mask == 0) return 0;
  if (isDenyAceType(entry->governingAce->AceType)) return grantMask & ~mask;
  return grantMask & mask;
}

AceArray composeRules(SidSummaryEntry *summary, GrantAce *const *ruleSet,
                      DWORD count, DWORD *outCount) {
  AceArray result = NULL;
  Survivor *survivors = NULL;
  DWORD survivorCount = 0;
  DWORD copied = 0;
  bool failed = false;

  // An empty table or result still takes one slot, so that it is a real
  // block and never mistaken for a failed allocation.
  GrantAce **copies =
      (GrantAce **)malloc((count > 0 ? count : 1) * sizeof(*copies));
  if (copies == NULL) return NULL;

  for (; copied < count; copied++) {
    WORD size = ruleSet[copied]->Header.AceSize;
    copies[copied] = (GrantAce *)malloc(size);
    if (copies[copied] == NULL) {
      failed = true;
      break;
    }
    memcpy(copies[copied], ruleSet[copied], size);
  }

  for (DWORD index = 0; !failed && index < count; index++) {
    GrantAce *copy = copies[index];
    if (summary != NULL) {
      SidSummaryEntry *entry = findEntry(summary, copy);
      // A copy left with no right stays, with mask 0: the DACL then names
      // the account with nothing, so that a later call reads it as named
      // and left with nothing, not as unnamed and owed its whole grant.
      if (entry != NULL) copy->Mask = limitedMask(copy->Mask, entry);
    }
    Survivor *head = appendSurvivor(survivors, copy);
    if (head == NULL) {
      failed = true;
      break;
    }
    survivors = head;
    copies[index] = NULL;  // now owned by the survivor list
    survivorCount++;
  }

  if (!failed) {
    result = (AceArray)malloc((survivorCount > 0 ? survivorCount : 1) *
                              sizeof(*result));
    if (result == NULL) failed = true;
  }

  if (failed) {
    for (Survivor *node = survivors; node != NULL; node = node->next)
      free(node->copy);
  } else {
    DWORD index = 0;
    for (Survivor *node = survivors; node != NULL; node = node->next)
      result[index++] = node->copy;
    *outCount = survivorCount;
  }

  for (DWORD index = 0; index < copied; index++)
    if (copies[index] != NULL) free(copies[index]);
  freeSurvivorNodes(survivors);
  free(copies);
  return failed ? NULL : result;
}

void freeAceArray(AceArray array, DWORD count) {
  if (array == NULL) return;
  for (DWORD index = 0; index < count; index++)
    if (array[index] != NULL) free(array[index]);
  free(array);
}
