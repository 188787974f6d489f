// The existing-DACL summary: an object's DACL reduced to one entry per
// account, with the account's accumulated rights.
#pragma once

#include "platform/platform_api.h"

// One account of the summary. Nothing is copied: the entry points into the
// caller's descriptor buffer, and the account's accumulated mask lives in
// the Mask field of the governing ACE, which the summary rewrites. The
// rights that the account's deny entries named are kept beside it, so that
// no later allow of the account can bring one of them back.
struct SidSummaryEntry {
  ACE_HEADER *governingAce;  // the ACE whose type and mask speak for the SID
  PSID sid;                  // the SID of governingAce, inside the buffer
  SidSummaryEntry *next;     // the next account; null at the last one
  DWORD denied;  // the rights its denies named; all bits once one named all
};

// The deny types: access-denied (1), denied-object (6), and the conditional
// denies, denied-callback (10) and denied-callback-object (12). The library
// cannot evaluate a condition, so a conditional deny counts as a deny whose
// condition holds: the safe reading grants less.
bool isDenyAceType(BYTE type);

// Where the SID of an ACE starts: behind the object fields for the object
// types, right behind the mask for every other type.
PSID aceSid(ACE_HEADER *ace);

// The Mask field of any ACE (at byte 4 in every type), read and written
// without assuming alignment.
DWORD aceMask(const ACE_HEADER *ace);
void setAceMask(ACE_HEADER *ace, DWORD mask);

// Folds one ACE of the DACL into the summary whose first entry is summary
// (null when empty) and returns the first entry. Returns null when a new
// entry is needed and cannot be allocated; the entries given are then
// unchanged and still the caller's to release.
SidSummaryEntry *summarizeAce(SidSummaryEntry *summary, ACE_HEADER *ace);

// Releases every entry; never touches the ACEs.
void freeSidSummary(SidSummaryEntry *summary);
