// The SDDL-like notation of the tests: what it builds byte for byte, and
// the canonical text it writes back.

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sddl.h"

namespace {

// Checks the notation in both directions. The first tests turn text into SID, entry and ACL bytes
// and compare them with hand-written layouts; the later ones parse whole descriptors and write
// them back as text, and end with input that must be refused or marked. Each test builds its own
// values, so they run in any order. Table rows carry their input text into the failure message,
// which is what identifies the row.
TEST(Sddl, SidsInTheirBinaryLayout) {
  struct Row {
    const char *text;
    std::vector<uint8_t> bytes;
  };
  // A SID is revision, sub-authority count, a six-byte big-endian authority, then little-endian
  // 32-bit sub-authorities. So 1000 (0x3E8) ends as E8 03 00 00, while authority 0x10000000000
  // puts its 1 in the first of the six bytes.
  const Row rows[] = {
      {"SY", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
      {"BA", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
      {"AU", {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0}},
      {"WD", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"CO", {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}},
      {"S-1-5-21-1-2-3-1000",
       {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0,    1, 0,
        0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE8, 0x03, 0, 0}},
      {"S-1-0x10000000000-7", {1, 1, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.bytes, sddl::sid(row.text)) << row.text;
  }
}

TEST(Sddl, EntriesInTheirBinaryLayout) {
  // Header (type, flags, size), mask, then the SID.
  EXPECT_EQ((std::vector<uint8_t>{0, 3, 20, 0, 0xFF, 0x01, 0x1F, 0, 1, 1,
                                  0, 0, 0,  0, 0,    5,    18,   0, 0, 0}),
            sddl::ace("(A;OICI;0x1F01FF;;;SY)"));
  // An object entry: its flags, then only the GUIDs present.
  std::vector<uint8_t> object =
      sddl::ace("(OA;;0x10;;bf967aba-0de6-11d0-a285-00aa003049e2;WD)");
  // 4 bytes of header, 4 of mask and 4 of object flags, then one GUID and the 12-byte SID. This
  // must hold before the fixed offsets below are read.
  ASSERT_EQ(12u + 16 + 12, object.size());
  EXPECT_EQ(40, object[2]);
  EXPECT_EQ(ACE_INHERITED_OBJECT_TYPE_PRESENT, object[8]);
  // The first three GUID fields are stored little-endian, the last eight bytes in the order
  // written.
  EXPECT_EQ(
      (std::vector<uint8_t>{0xBA, 0x7A, 0x96, 0xBF, 0xE6, 0x0D, 0xD0, 0x11,
                            0xA2, 0x85, 0x00, 0xAA, 0x00, 0x30, 0x49, 0xE2}),
      std::vector<uint8_t>(object.begin() + 12, object.begin() + 28));
  std::vector<uint8_t> bare = sddl::ace("(OD;;0x1;;;WD)");
  // The flags field stays even with no GUID: 12 + 12 bytes.
  EXPECT_EQ(24u, bare.size());
  EXPECT_EQ(0, bare[8]) << "no GUID, no present flag";
  // Application data goes after the SID, padded to 4 bytes.
  std::vector<uint8_t> callback = sddl::ace("(XA;;0x1;;;WD;0A0B)");
  // 4 + 4 + 12 + 2 data bytes make 22, rounded up to 24.
  ASSERT_EQ(24u, callback.size());
  EXPECT_EQ(0x0A, callback[20]);
  EXPECT_EQ(0x0B, callback[21]);
}

TEST(Sddl, AclRevisionAndSize) {
  struct Row {
    const char *aces;
    uint8_t revision;
    size_t size;
    uint8_t count;
  };
  // An object entry raises the revision from 2 to 4 and takes 4 more bytes for its flags: BA has a
  // 16-byte SID, so D gives 24 and OA 28. Type 7, given by number, gets the object layout too.
  const Row rows[] = {
      {"", 2, 8, 0},
      {"(A;;FA;;;SY)(D;;0x2;;;BA)", 2, 8 + 20 + 24, 2},
      {"(A;;FA;;;SY)(OA;;0x2;;;BA)", 4, 8 + 20 + 28, 2},
      {"(#7;;0x1;;;WD)", 4, 8 + 24, 1},
  };
  for (const Row &row : rows) {
    std::vector<uint8_t> acl = sddl::acl(row.aces);
    ASSERT_EQ(row.size, acl.size()) << row.aces;
    EXPECT_EQ(row.revision, acl[0]) << row.aces;
    // The header keeps the total size in bytes 2 and 3, low byte first.
    EXPECT_EQ(row.size, size_t(acl[2] | acl[3] << 8)) << row.aces;
    EXPECT_EQ(row.count, acl[4]) << row.aces;
  }
}

TEST(Sddl, FormatWritesTheCanonicalForm) {
  struct Row {
    const char *text;
    const char *canonical;
  };
  // Flags come out in a fixed order, rights as one hexadecimal mask (GRGX is 0x80000000 |
  // 0x20000000) and known SIDs as aliases. Flags 0x1F are spelled out, but 0x20 has no letters and
  // stays a number, as does type 99.
  const Row rows[] = {
      {"O:BAG:SYD:(A;;0x1F01FF;;;SY)(D;OICI;0x2;;;BA)S:(AU;;0x1;;;WD)",
       "O:BAG:SYD:(A;;0x1F01FF;;;SY)(D;OICI;0x2;;;BA)S:(AU;;0x1;;;WD)"},
      {"", ""},
      {"D:", "D:"},
      {"D:NULL", "D:NULL"},
      {"S:NULL", "S:NULL"},
      {"D:(A;CIOI;FA;;;S-1-5-18)", "D:(A;OICI;0x1F01FF;;;SY)"},
      {"D:(A;IDNPIO;GA;;;AU)", "D:(A;NPIOID;0x10000000;;;AU)"},
      {"D:(A;#0x1F;FR;;;WD)(D;#0x20;FX;;;CO)",
       "D:(A;OICINPIOID;0x120089;;;WD)(D;#0x20;0x1200A0;;;CO)"},
      {"D:(A;;GRGX;;;BU)", "D:(A;;0xA0000000;;;BU)"},
      {"D:(#99;;10;;;WD)(#9;;0xff;;;AN)", "D:(#99;;0xA;;;WD)(XA;;0xFF;;;AN)"},
      {"D:PAI(A;;0x1;;;S-1-5-21-1-2-3-1000)",
       "D:PAI(A;;0x1;;;S-1-5-21-1-2-3-1000)"},
      {"D:(OA;;0x10;BF967ABA-0DE6-11D0-A285-00AA003049E2;;WD)",
       "D:(OA;;0x10;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)"},
      {"D:(XA;;0x1;;;WD;0A0B0C0D)", "D:(XA;;0x1;;;WD;0A0B0C0D)"},
      {"G:CGO:CO", "O:COG:CG"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(row.canonical, sddl::format(sddl::security(row.text)))
        << row.text;
  }
}

TEST(Sddl, SecurityParts) {
  emulated::Security absent = sddl::security("O:BA");
  EXPECT_FALSE(absent.daclPresent);
  EXPECT_EQ("", sddl::formatDacl(absent));
  emulated::Security null = sddl::security("D:NULL");
  EXPECT_TRUE(null.daclPresent);
  EXPECT_TRUE(null.daclNull);
  EXPECT_TRUE(null.dacl.empty());
  // An empty DACL still has its 8-byte header, unlike the null one. Windows treats them as
  // opposites: empty grants nobody access, null grants everybody.
  emulated::Security empty = sddl::security("D:");
  EXPECT_TRUE(empty.daclPresent);
  EXPECT_FALSE(empty.daclNull);
  EXPECT_EQ(8u, empty.dacl.size());
  emulated::Security both = sddl::security("D:P(A;;0x1;;;WD)S:AI");
  // Control bits from both parts gather in one field, yet formatDacl writes only those of the
  // DACL.
  EXPECT_EQ(SE_DACL_PROTECTED | SE_SACL_AUTO_INHERITED, both.extraControl);
  EXPECT_EQ("D:P(A;;0x1;;;WD)", sddl::formatDacl(both));
}

TEST(Sddl, MalformedTextThrows) {
  const char *const rows[] = {
      "D:(Q;;0x1;;;SY)",                                      // unknown type
      "D:(A;XX;0x1;;;SY)",                                    // unknown flag
      "D:(A;;ZZ;;;SY)",                                       // unknown right
      "D:(A;;0x1;;;QQ)",                                      // unknown alias
      "D:(A;;0x1;;;SY",                                       // unclosed
      "D:(A;;0x1;;SY)",                                       // five fields
      "D:(A;;0x1;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)",  // GUID on A
      "D:(OA;;0x1;bf967aba;;SY)",                             // short GUID
      "D:(A;;0x1;;;S-2-5-18)",                                // SID revision
      "D:(A;;0x1;;;S-1-5)",   // no sub-authority
      "D:NULL(A;;0x1;;;SY)",  // entries in a null DACL
      "X:BA",                 // unknown part
      "D:D:",                 // part twice
  };
  for (const char *row : rows) {
    // Another exception type fails the row just as no exception does.
    EXPECT_THROW(sddl::security(row), std::invalid_argument) << row;
  }
}

TEST(Sddl, FormatMarksWhatItCannotRead) {
  std::vector<uint8_t> acl = sddl::acl("(A;;0x1;;;WD)");
  // The only entry ends at byte 28, the end of the buffer, so the second has nothing to read. The
  // readable entry is still written, before the mark.
  acl[4] = 2;  // one entry more than there is
  EXPECT_EQ("(A;;0x1;;;WD)!", sddl::formatAcl(acl));
  std::vector<uint8_t> badSid = sddl::acl("(A;;0x1;;;WD)");
  // Byte 16 is the SID's revision, after 8 bytes of ACL header, 4 of entry header and 4 of mask.
  badSid[16] = 2;
  EXPECT_EQ('(', sddl::formatAcl(badSid)[0]);
  EXPECT_EQ('!', sddl::formatAcl(badSid)[1]);
  // Two bytes cannot hold an ACL header, so they come back as raw hexadecimal after the mark.
  EXPECT_EQ("!0100", sddl::formatAcl({1, 0}));
}

}  // namespace
