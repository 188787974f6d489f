// Old DACLs and the DACL a call writes over each in both modes: the rows
// where a right that a deny named used to come back, then rows that pin the
// outcomes the rule keeps. The host tests run them on the emulated volume;
// the Windows test hands each to the real DLL as the descriptor it reads.
#pragma once

namespace deniedrows {

// One old DACL and what the call writes over it in each mode.
struct Row {
  const char *name;
  const char *before;
  const char *standard;    // the DACL written in the standard mode
  const char *adminsOnly;  // the DACL written with MODE_ADMINS_ONLY
};

#define AU_FULL "(A;OICI;0x1200A9;;;AU)"
#define BA_FULL "(A;OICI;0x101F01FF;;;BA)"
#define SY_FULL "(A;OICI;0x101F01FF;;;SY)"
// An account the old DACL named and left with nothing: an allow entry of
// mask 0 at its grant's place, so that the next call reads it the same way.
#define AU_NONE "(A;OICI;0x0;;;AU)"
#define BA_NONE "(A;OICI;0x0;;;BA)"
#define SY_NONE "(A;OICI;0x0;;;SY)"
#define GUID "bf967aba-0de6-11d0-a285-00aa003049e2"

// The rows where the rule changed what is written, then rows that pin the
// outcomes it keeps.
const Row kRows[] = {
    // An explicit deny followed by inherited allows: the second allow used
    // to bring the denied right back.
    {"deny BA 0x2, allow BA 0x1200A9, inherited allow BA 0x1F01FF",
     "D:(D;;0x2;;;BA)(A;;0x1200A9;;;BA)(A;ID;0x1F01FF;;;BA)",
     "D:" AU_FULL "(A;OICI;0x1F01FD;;;BA)" SY_FULL,
     "D:(A;OICI;0x1F01FD;;;BA)" SY_FULL},
    {"deny AU 0x1, allow AU 0x1200A8, inherited allow AU 0x1200A9",
     "D:(D;;0x1;;;AU)(A;;0x1200A8;;;AU)(A;ID;0x1200A9;;;AU)",
     "D:(A;OICI;0x1200A8;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"deny BA mask 0, allow BA 0x1F01FF, allow BA 0x1F01FF",
     "D:(D;;0;;;BA)(A;;0x1F01FF;;;BA)(A;;0x1F01FF;;;BA)",
     "D:" AU_FULL BA_NONE SY_FULL, "D:" BA_NONE SY_FULL},
    // A deny after an allowed-callback entry takes its rights out of it.
    {"allowed-callback AU 0x1200A9, deny AU 0x1",
     "D:(XA;;0x1200A9;;;AU)(D;;0x1;;;AU)",
     "D:(A;OICI;0x1200A8;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    // GENERIC_ALL with another bit denies everything, as it does alone.
    {"deny AU GENERIC_ALL with READ_DATA", "D:(D;;0x10000001;;;AU)",
     "D:" AU_NONE BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allow BA 0x1F01FF, deny BA GENERIC_ALL with READ_DATA",
     "D:(A;;0x1F01FF;;;BA)(D;;0x10000001;;;BA)", "D:" AU_FULL BA_NONE SY_FULL,
     "D:" BA_NONE SY_FULL},
    {"deny SY 0x2, deny SY GENERIC_ALL", "D:(D;;0x2;;;SY)(D;;0x10000000;;;SY)",
     "D:" AU_FULL BA_FULL SY_NONE, "D:" BA_FULL SY_NONE},
    {"allowed-callback BA full, deny BA GENERIC_ALL",
     "D:(XA;;0x1F01FF;;;BA)(D;;0x10000000;;;BA)", "D:" AU_FULL BA_NONE SY_FULL,
     "D:" BA_NONE SY_FULL},
    // A deny of mask 0 names every right, after an allow too.
    {"allow SY 0x1F01FF, deny SY mask 0", "D:(A;;0x1F01FF;;;SY)(D;;0;;;SY)",
     "D:" AU_FULL BA_FULL SY_NONE, "D:" BA_FULL SY_NONE},
    {"object deny BA 0x2, allow BA 0x1F01FF, allow BA 0x2",
     "D:(OD;;0x2;" GUID ";;BA)(A;;0x1F01FF;;;BA)"
     "(A;;0x2;;;BA)",
     "D:" AU_FULL "(A;OICI;0x1F01FD;;;BA)" SY_FULL,
     "D:(A;OICI;0x1F01FD;;;BA)" SY_FULL},
    {"deny AU 0x20, other accounts between, allows of AU after",
     "D:(D;;0x20;;;AU)(A;;0x1F01FF;;;WD)(A;;0x89;;;AU)(D;;0x1;;;BA)"
     "(OA;;0x1200A9;;;AU)",
     "D:(A;OICI;0x120089;;;AU)(A;OICI;0x101F01FE;;;BA)" SY_FULL,
     "D:(A;OICI;0x101F01FE;;;BA)" SY_FULL},

    // Kept: allows accumulate, a deny after an allow takes rights out, an
    // allow after a deny is limited by it, and generic and specific rights
    // stay plain bits (full control keeps GENERIC_ALL without DELETE).
    {"allows of AU accumulate", "D:(A;;0x120089;;;AU)(A;ID;0x20;;;AU)",
     "D:" AU_FULL BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allow BA 0x1F01FF, deny BA DELETE",
     "D:(A;;0x1F01FF;;;BA)(D;;0x10000;;;BA)",
     "D:" AU_FULL "(A;OICI;0x1E01FF;;;BA)" SY_FULL,
     "D:(A;OICI;0x1E01FF;;;BA)" SY_FULL},
    {"deny BA DELETE keeps GENERIC_ALL", "D:(D;;0x10000;;;BA)",
     "D:" AU_FULL "(A;OICI;0x101E01FF;;;BA)" SY_FULL,
     "D:(A;OICI;0x101E01FF;;;BA)" SY_FULL},
    {"deny AU GENERIC_READ leaves the specific rights",
     "D:(D;;0x80000000;;;AU)", "D:" AU_FULL BA_FULL SY_FULL,
     "D:" BA_FULL SY_FULL},
    {"deny SY GENERIC_ALL, allow SY 0x1F01FF",
     "D:(D;;0x10000000;;;SY)(A;;0x1F01FF;;;SY)", "D:" AU_FULL BA_FULL SY_NONE,
     "D:" BA_FULL SY_NONE},
    {"allow AU 0, allow AU 0x1", "D:(A;;0;;;AU)(A;;0x1;;;AU)",
     "D:(A;OICI;0x1;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allowed-callback AU opens the entry", "D:(XA;;0x120089;;;AU)",
     "D:(A;OICI;0x120089;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allowed-callback after a deny changes nothing",
     "D:(D;;0x2;;;BA)(XA;;0x1F01FF;;;BA)",
     "D:" AU_FULL "(A;OICI;0x101F01FD;;;BA)" SY_FULL,
     "D:(A;OICI;0x101F01FD;;;BA)" SY_FULL},

    // Named, nothing: a mask-0 allow reads as the account left with nothing
    // and is written again as it stands, so a second call changes nothing.
    {"allow AU mask 0 stays at nothing", "D:" AU_NONE BA_FULL SY_FULL,
     "D:" AU_NONE BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allow BA mask 0, the other grants whole", "D:(A;;0;;;BA)",
     "D:" AU_FULL BA_NONE SY_FULL, "D:" BA_NONE SY_FULL},
    {"every account named with nothing", "D:" AU_NONE BA_NONE SY_NONE,
     "D:" AU_NONE BA_NONE SY_NONE, "D:" BA_NONE SY_NONE},

    // Conditional denies count as denies whose condition holds: the
    // denied-callback type (10) with its SID behind the mask, the
    // denied-callback-object type (12) with its SID behind the object
    // fields, and the mask-0 and GENERIC_ALL rules for both.
    {"denied-callback AU READ_DATA alone", "D:(XD;;0x1;;;AU)",
     "D:(A;OICI;0x1200A8;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"denied-callback BA READ_DATA before allow BA full",
     "D:(XD;;0x1;;;BA)(A;;0x101F01FF;;;BA)",
     "D:" AU_FULL "(A;OICI;0x101F01FE;;;BA)" SY_FULL,
     "D:(A;OICI;0x101F01FE;;;BA)" SY_FULL},
    {"allow SY full, denied-callback SY mask 0",
     "D:(A;;0x1F01FF;;;SY)(XD;;0;;;SY)", "D:" AU_FULL BA_FULL SY_NONE,
     "D:" BA_FULL SY_NONE},
    {"denied-callback AU GENERIC_ALL", "D:(XD;;0x10000000;;;AU)",
     "D:" AU_NONE BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"denied-callback-object SY DELETE, object GUID",
     "D:(ZD;;0x10000;" GUID ";;SY)",
     "D:" AU_FULL BA_FULL "(A;OICI;0x101E01FF;;;SY)",
     "D:" BA_FULL "(A;OICI;0x101E01FF;;;SY)"},
    {"denied-callback-object BA WRITE_DATA, no GUID, then allow BA",
     "D:(ZD;;0x2;;;BA)(A;;0x1F01FF;;;BA)",
     "D:" AU_FULL "(A;OICI;0x1F01FD;;;BA)" SY_FULL,
     "D:(A;OICI;0x1F01FD;;;BA)" SY_FULL},
    {"denied-callback-object AU READ_DATA, both GUIDs",
     "D:(ZD;;0x1;" GUID ";" GUID ";AU)",
     "D:(A;OICI;0x1200A8;;;AU)" BA_FULL SY_FULL, "D:" BA_FULL SY_FULL},
    {"allow BA full, denied-callback-object BA GENERIC_ALL with READ_DATA",
     "D:(A;;0x1F01FF;;;BA)(ZD;;0x10000001;;" GUID ";BA)",
     "D:" AU_FULL BA_NONE SY_FULL, "D:" BA_NONE SY_FULL},
    {"denied-callback-object SY mask 0", "D:(ZD;;0;" GUID ";;SY)",
     "D:" AU_FULL BA_FULL SY_NONE, "D:" BA_FULL SY_NONE},
};

#undef AU_FULL
#undef BA_FULL
#undef SY_FULL
#undef AU_NONE
#undef BA_NONE
#undef SY_NONE
#undef GUID

}  // namespace deniedrows
