#include "rules/sid_summary.h"

#include "platform/platform.h"

static bool isAllowType(BYTE type) {
  return type == ACCESS_ALLOWED_ACE_TYPE ||
         type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
}

bool isDenyAceType(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE ||
         type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

static bool isDenyType(BYTE type) { return isDenyAceType(type); }

PSID aceSid(ACE_HEADER *ace) {
  BYTE *bytes = (BYTE *)ace;
  // The allowed-callback-object type (11) is read as it always was, with
  // its SID taken right behind the mask.
  if (ace->AceType != ACCESS_ALLOWED_OBJECT_ACE_TYPE &&
      ace->AceType != ACCESS_DENIED_OBJECT_ACE_TYPE &&
      ace->AceType != ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE)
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

// Every right at once: what a deny names when its mask is 0 or holds
// GENERIC_ALL.
static const DWORD kEveryRight = 0xFFFFFFFFu;

// The rights that a deny ACE names. A deny of mask 0 reads as everything
// denied, and so does one whose mask holds GENERIC_ALL, whatever other bits
// stand beside it: GENERIC_ALL is never applied as a plain bit here, since
// adding a bit to a deny must not make it deny less.
static DWORD deniedBy(const ACE_HEADER *ace) {
  DWORD mask = aceMask(ace);
  return mask == 0 || (mask & GENERIC_ALL) != 0 ? kEveryRight : mask;
}

// Applies an ACE to the entry of the same account. A deny mask stands for
// the rights denied, where 0 is everything; every other mask for the rights
// allowed, where 0 is none.
//
// A right that any deny of the account named stays out of the entry for
// good, whatever order the ACEs come in: an allow after a deny takes over
// the entry less every right denied so far, later allows add only rights
// no deny named, and a deny after an allow (or after an entry of another
// type, such as an allowed-callback one) takes its rights out of what is
// allowed. The rights denied so far are kept in the entry, because once an
// allow governs, the deny ACEs no longer speak for the account.
static void foldIntoEntry(SidSummaryEntry *entry, ACE_HEADER *ace) {
  ACE_HEADER *governing = entry->governingAce;
  DWORD incoming = aceMask(ace);
  DWORD current = aceMask(governing);

  if (isAllowType(ace->AceType)) {
    if (isDenyType(governing->AceType)) {
      // The allow takes over the entry, less what was denied; the deny ACE
      // itself keeps its mask.
      setAceMask(ace, incoming & ~entry->denied);
      entry->governingAce = ace;
      entry->sid = aceSid(ace);
    } else {
      setAceMask(governing, (current | incoming) & ~entry->denied);
    }
  } else if (isDenyType(ace->AceType)) {
    DWORD named = deniedBy(ace);
    entry->denied |= named;
    if (isDenyType(governing->AceType)) {
      // Denied rights accumulate; once everything is denied (0) it stays so.
      setAceMask(governing, entry->denied == kEveryRight ? 0 : entry->denied);
    } else {
      setAceMask(governing, current & ~named);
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
  // deny that names everything reads as mask 0.
  DWORD denied = isDenyType(ace->AceType) ? deniedBy(ace) : 0;
  if (denied == kEveryRight) setAceMask(ace, 0);
  SidSummaryEntry *entry = (SidSummaryEntry *)malloc(sizeof(SidSummaryEntry));
  if (entry == NULL) return NULL;
  entry->governingAce = ace;
  entry->sid = sid;
  entry->next = NULL;
  entry->denied = denied;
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
