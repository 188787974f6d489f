#include "rules/sid_summary.h"

#include "platform/platform.h"

static bool isAllowType(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
}

static bool isDenyType(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE ||
         type == ACCESS_DENIED_OBJECT_ACE_TYPE;
}

PSID aceSid(ACE_HEADER *ace) {
  BYTE *bytes = (BYTE *)ace;
  if (ace->AceType != ACCESS_ALLOWED_OBJECT_ACE_TYPE &&
      ace->AceType != ACCESS_DENIED_OBJECT_ACE_TYPE)
    return bytes + 8;

  // Object ACEs: 4 bytes of object flags, then each GUID they mark present.
  DWORD objectFlags;
  memcpy(&objectFlags, bytes + 8, sizeof(objectFlags));
  size_t offset = 12;
  if (objectFlags & ACE_OBJECT_TYPE_PRESENT) offset += 16;
  if (objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += 16;
  return bytes + offset;
}

DWORD aceMask(const ACE_HEADER *ace) {
  DWORD mask;
  memcpy(&mask, (const BYTE *)ace + 4, sizeof(mask));
  return mask;
}

void setAceMask(ACE_HEADER *ace, DWORD mask) {
  memcpy((BYTE *)ace + 4, &mask, sizeof(mask));
}

// Applies an ACE to the entry of the same account. A deny mask stands for
// the rights denied, where 0 is everything; an allow mask for the rights
// allowed, where 0 is none.
static void foldIntoEntry(SidSummaryEntry *entry, ACE_HEADER *ace) {
  ACE_HEADER *governing = entry->governingAce;
  DWORD incoming = aceMask(ace);
  DWORD current = aceMask(governing);

  if (isAllowType(ace->AceType)) {
    if (isDenyType(governing->AceType)) {
      // An allow after a deny takes over the entry, less what was denied;
      // the deny ACE itself keeps its mask.
      setAceMask(ace, current == 0 ? 0 : incoming & ~current);
      entry->governingAce = ace;
      entry->sid = aceSid(ace);
    } else {
      setAceMask(governing, current | incoming);
    }
  } else if (isDenyType(ace->AceType)) {
    if (isAllowType(governing->AceType)) {
      // Only a deny of exactly GENERIC_ALL takes everything away; with
      // other bits beside it, it is applied bit by bit.
      setAceMask(governing, incoming == GENERIC_ALL ? 0 : current & ~incoming);
    } else if (current != 0) {
      // Denied rights accumulate; once everything is denied (0) it stays so.
      setAceMask(governing, current | incoming);
    }
  }
  // Any other type changes nothing once the account has an entry.
}

SidSummaryEntry *summarizeAce(SidSummaryEntry *summary, ACE_HEADER *ace) {
  PSID sid = aceSid(ace);
  SidSummaryEntry *last = NULL;
  for (SidSummaryEntry *entry = summary; entry != NULL; entry = entry->next) {
    if (EqualSid(entry->sid, sid)) {
      foldIntoEntry(entry, ace);
      return summary;
    }
    last = entry;
  }

  // The account's first ACE opens its entry, whatever its type. A first
  // deny of exactly GENERIC_ALL reads as everything denied.
  if (isDenyType(ace->AceType) && aceMask(ace) == GENERIC_ALL)
    setAceMask(ace, 0);
  SidSummaryEntry *entry = (SidSummaryEntry *)malloc(sizeof(SidSummaryEntry));
  if (entry == NULL) return NULL;
  entry->governingAce = ace;
  entry->sid = sid;
  entry->next = NULL;
  if (last == NULL) return entry;
  last->next = entry;
  return summary;
}

void freeSidSummary(SidSummaryEntry *summary) {
  while (summary != NULL) {
    SidSummaryEntry *next = summary->next;
    free(summary);
    summary = next;
  }
}
