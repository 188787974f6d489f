// The saved record of a lockdown: every object's old DACL, written to a file
// ahead of the new one, and read back by a restore. The format (all numbers
// little-endian):
//
//   header   "SETPERM" 0x1A, u32 version (1), u32 mode, u32 volume serial,
//            u32 0, u64 top identity, u32 top text length in UTF-16 units,
//            u32 CRC-32 of the header's other bytes and of the text, then
//            the top's full path (UTF-16, no terminator)
//   frames   u32 payload length, payload, u32 CRC-32 of length and payload
//     object payload: u8 1, u8 DACL state (0 absent, 1 null, 2 present),
//            u16 control bits of the DACL, u32 sequence number (0, 1, ...),
//            u64 identity, u32 path length in UTF-16 units, u32 DACL bytes,
//            the path relative to the top (UTF-16, "" for the top itself),
//            the self-relative DACL's bytes as read
//     end payload: u8 2, 3 bytes 0, u32 count of object frames, u32 0
//
// Every object of a walk lies on the top's volume (nothing below the top is
// followed), so the volume's serial number is recorded once, in the header.
// The checksums find damage and truncation; they are no seal: whoever may
// write the file may write a valid record, which is why a restore trusts a
// record only for its owner and DACL (recordIsTrusted).
#pragma once

#include "platform/platform_api.h"

// The result of a lockdown whose record could not be written (created,
// appended to, flushed or closed): the call stopped before the next DACL
// write, and every object changed so far is in the record. Only the
// library's own hosts see it; the export never keeps a record.
#define SETPERM_RECORD_FAILED 6
// The result of a restore that refused its record (not found, not
// trusted, damaged, for another top) before writing anything.
#define SETPERM_RECORD_REFUSED 7

#define RECORD_VERSION 1
#define RECORD_HEADER_SIZE 40
// The record is flushed to the disk once this many objects were appended
// since the last flush, or once this many milliseconds went by, whichever
// comes first, and at the end.
#define RECORD_FLUSH_INTERVAL 16384
#define RECORD_FLUSH_MILLISECONDS 1000

// What the record keeps of the top: its volume and its identity there.
struct RecordIdentity {
  DWORD volumeSerial;
  ULONGLONG fileId;
};

// Reads the identity of the open object. Returns false when the platform
// cannot say.
bool queryRecordIdentity(HANDLE object, RecordIdentity *identity);

// A record being written. All zero (file INVALID_HANDLE_VALUE once created)
// before createRecord.
struct RecordWriter {
  HANDLE file;          // the record, open for writing
  BYTE *frame;          // one frame's bytes, reused for every object
  DWORD frameCapacity;  // bytes frame has room for
  DWORD sequence;       // object frames appended so far
  DWORD sinceFlush;     // of them, since the last flush
  DWORD lastFlush;      // GetTickCount at the last flush (or the start)
};

// Creates the record file at recordPath, new (an existing file or link of
// that name is never opened), with a DACL that lets Administrators and
// LocalSystem alone in, and writes its header. Returns SETPERM_OK,
// SETPERM_NO_MEMORY, or SETPERM_RECORD_FAILED (nothing created, or what was
// created is closed).
int createRecord(RecordWriter *writer, LPCWSTR recordPath, LPCWSTR topPath,
                 int mode, const RecordIdentity *top);

// Appends the old DACL of one object (the DACL part of its descriptor as
// read, and what GetSecurityDescriptorDacl found in it) with its path
// relative to the top and its identity; the file's write call has returned
// when this does. Flushes at the intervals above. Returns
// SETPERM_OK, SETPERM_NO_MEMORY or SETPERM_RECORD_FAILED.
int appendRecord(RecordWriter *writer, const WCHAR *relative,
                 size_t relativeLength, ULONGLONG fileId,
                 PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl);

// Writes the end frame, flushes and closes the record; releases the
// writer's memory either way. Returns SETPERM_OK or SETPERM_RECORD_FAILED.
int finishRecord(RecordWriter *writer);

// Closes the record without its end frame (a call stopped by a lack of
// memory or a failed record) and releases the writer's memory. What was
// written stays: a restore reads it as a truncated record.
void abandonRecord(RecordWriter *writer);

// One object of a loaded record.
struct RecordObject {
  ULONGLONG fileId;
  const WCHAR *path;  // relative to the top, not terminated (unaligned safe:
                      // copied to an aligned block at load)
  DWORD pathLength;   // UTF-16 units
  BYTE daclState;     // 0 absent, 1 null, 2 present
  WORD control;       // the DACL's control bits
  const BYTE *dacl;   // daclLength bytes when present
  DWORD daclLength;
  BYTE state;  // RESTORE_* below, for the restore's report
};

#define RESTORE_PENDING 0    // not met yet
#define RESTORE_WRITTEN 1    // written back
#define RESTORE_ELSEWHERE 2  // met, but at another path: not written
#define RESTORE_FAILED 3     // met at its path; the write failed

// Why a record was refused.
enum RecordRefusal {
  RECORD_ACCEPTED = 0,
  RECORD_UNREADABLE,       // cannot be opened or read
  RECORD_UNTRUSTED_OWNER,  // owned by an account that is not trusted
  RECORD_WRITABLE,         // its DACL lets another account write it
  RECORD_DAMAGED,          // a checksum, a length or a field is wrong
  RECORD_TRUNCATED,        // ends before its end frame
  RECORD_UNKNOWN_VERSION,  // a format this library does not read
  RECORD_BAD_PATH,         // a path that is absolute or leaves the top
  RECORD_DUPLICATE,        // two frames name one object or one path
  RECORD_OTHER_TOP         // the top is another object now
};

// A record read whole into memory, checked and indexed: what a restore
// keeps is the file's bytes, one RecordObject per object and one 8-byte
// index entry per object.
struct LoadedRecord {
  BYTE *bytes;  // the whole file
  DWORD size;
  WCHAR *topPath;  // terminated copy of the header's top
  int mode;
  RecordIdentity top;
  RecordObject *objects;  // in record order
  DWORD count;
  DWORD *byId;     // indexes into objects, by identity
  WCHAR *paths;    // aligned copies of the relative paths
  bool truncated;  // ended early, loaded as far as it goes
};

// Opens and reads the record, checks who may write it and every frame, and
// indexes it. With acceptTruncated, a record that ends early (no end frame,
// or a last frame cut short, as a crash or a failed lockdown leaves it) is
// loaded as far as its intact frames go (truncated set); damage is refused
// all the same. A length field damaged so that its frame reaches past the
// end cannot be told from a cut: it, too, ends the record there.
// Returns SETPERM_OK, SETPERM_NO_MEMORY, or SETPERM_RECORD_REFUSED with the
// reason in *refusal (and the platform's error, if any, in *error).
int loadRecord(LPCWSTR recordPath, bool acceptTruncated, LoadedRecord *record,
               RecordRefusal *refusal, DWORD *error);

// The object recorded with this identity, or null.
RecordObject *findRecordObject(const LoadedRecord *record, ULONGLONG fileId);

// Releases everything loadRecord allocated.
void freeLoadedRecord(LoadedRecord *record);

// A short English text for a refusal.
const char *recordRefusalText(RecordRefusal refusal);
