// setperm_call_costs DIRECTORY [LEAVES [ROUNDS]]: the cost of each platform
// call of the two walk designs on its own, under Wine. DIRECTORY holds leaf
// directories d00, d01, ... of files (a mid directory of the trees of
// scripts/bench-wine.sh); the first LEAVES of them (default 20) are used.
// Each call is made once per file of those leaves in a loop of its own, and
// the loop's time divided by the files is the call's cost; ROUNDS rounds
// (default 5) in turn, of which the median is printed. Listing costs are
// per directory. The descriptor written is the floors' (floor_walk.h), so
// every write leaves the files as the library leaves them.
//
// A benchmark: it prints figures and exits 0 unless it cannot run at all.
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <winternl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "floor_walk.h"

namespace {

// The loops hold one directory handle per leaf and one handle per file open at once, so each open
// shares reading, writing and deleting and none of them shuts out a later one.
#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
// READ_CONTROL is needed to read the DACL, WRITE_DAC to set it and FILE_READ_ATTRIBUTES for the
// information queries; SYNCHRONIZE must go with the synchronous option that openRelative passes to
// NtOpenFile.
#define REWRITE_ACCESS \
  (READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
#define DIRECTORY_ACCESS (FILE_LIST_DIRECTORY | FILE_TRAVERSE)

// Seconds from an arbitrary start, so only differences between two calls mean anything. The
// counter's frequency is fixed while the system runs, hence it is queried once and kept.
double now(void) {
  static LARGE_INTEGER frequency = {};
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return (double)counter.QuadPart / (double)frequency.QuadPart;
}

// Scratch space shared by the calls that return variable-sized data. Each call overwrites it and
// nothing here reads the contents back, since only the time and the success of a call count.
BYTE buffer[FLOOR_READ_BUFFER];

// names, paths and files run in parallel: index i is the same file in all three. The strings are
// filled once by wmain, while the handles are valid only within one run of round, between its
// opening and closing loops.
struct Leaf {
  std::wstring path;
  HANDLE handle;                    // opened by CreateFileW for the round
  std::vector<std::wstring> names;  // its files
  std::vector<std::wstring> paths;  // their full paths
  std::vector<HANDLE> files;        // opened for the round
};

// Opens name, a plain file name without a leading backslash, below the open directory. A link is
// opened itself rather than followed. Failure comes back as INVALID_HANDLE_VALUE, so callers test
// it as they test CreateFileW.
HANDLE openRelative(HANDLE directory, const std::wstring &name) {
  UNICODE_STRING objectName;
  // The length is in bytes and leaves out the terminator: "f07" gives 3 * 2 = 6.
  objectName.Length = (USHORT)(name.size() * sizeof(WCHAR));
  objectName.MaximumLength = objectName.Length;
  // The string is borrowed, not copied, so name has to stay alive until NtOpenFile returns. The
  // cast is there because the field is not const.
  objectName.Buffer = (WCHAR *)name.c_str();
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  attributes.RootDirectory = directory;
  attributes.ObjectName = &objectName;
  IO_STATUS_BLOCK ioStatus = {};
  HANDLE object = NULL;
  NTSTATUS status =
      NtOpenFile(&object, REWRITE_ACCESS, &attributes, &ioStatus, SHARE_ALL,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                     FILE_OPEN_REPARSE_POINT);
  return status >= 0 ? object : INVALID_HANDLE_VALUE;
}

// The costs of one round, per call, in microseconds, by name.
typedef std::map<std::string, double> Costs;

// Times body over every file of every leaf: the cost per file.
template <typename Body>
void perFile(Costs *costs, const char *name, std::vector<Leaf> &leaves,
             Body body) {
  // Counted in the loop because leaves may hold different numbers of files. At least one file is
  // needed for the division; wmain exits early when there is none. For example, 2000 files in 0.01
  // s give 0.01 * 1e6 / 2000 = 5 microseconds each.
  size_t files = 0;
  double start = now();
  for (Leaf &leaf : leaves)
    for (size_t index = 0; index < leaf.names.size(); index++, files++)
      body(leaf, index);
  (*costs)[name] = (now() - start) * 1e6 / (double)files;
}

// Times body over every leaf: the cost per directory.
template <typename Body>
void perLeaf(Costs *costs, const char *name, std::vector<Leaf> &leaves,
             Body body) {
  double start = now();
  for (Leaf &leaf : leaves) body(leaf);
  (*costs)[name] = (now() - start) * 1e6 / (double)leaves.size();
}

// Runs on over all rounds, the warm-up included. A failed call is still timed with the others, so
// a total other than 0 means that some figures include failures.
unsigned long failures = 0;

void check(bool ok) {
  if (!ok) failures++;
}

// Runs each loop once and returns its cost by name. The order matters in the handle part: the
// directories are opened first, the files are opened relative to them, the queries and the write
// use those file handles, and the closing comes last. The path part needs no open handles.
Costs round(std::vector<Leaf> &leaves) {
  Costs costs;
  // Usable only after buildFloorDescriptor has succeeded, which wmain checks before the first
  // round. The lambdas capture just the pointer.
  PSECURITY_DESCRIPTOR descriptor = floorDescriptor();
  // The walk by path.
  perFile(&costs, "path: GetFileAttributesW", leaves, [](Leaf &l, size_t i) {
    check(GetFileAttributesW(l.paths[i].c_str()) != INVALID_FILE_ATTRIBUTES);
  });
  perFile(&costs, "path: GetFileSecurityW (size query)", leaves,
          [](Leaf &l, size_t i) {
            DWORD needed = 0;
            GetFileSecurityW(l.paths[i].c_str(), DACL_SECURITY_INFORMATION,
                             NULL, 0, &needed);
            // With no buffer the call is expected to report failure, so success is judged by the
            // size it stored: needed stays 0 if the DACL could not be read at all.
            check(needed != 0);
          });
  perFile(
      &costs, "path: GetFileSecurityW (read)", leaves, [](Leaf &l, size_t i) {
        DWORD needed = 0;
        check(GetFileSecurityW(l.paths[i].c_str(), DACL_SECURITY_INFORMATION,
                               buffer, sizeof(buffer), &needed));
      });
  perFile(&costs, "path: SetFileSecurityW", leaves,
          [descriptor](Leaf &l, size_t i) {
            check(SetFileSecurityW(l.paths[i].c_str(),
                                   DACL_SECURITY_INFORMATION, descriptor));
          });
  perLeaf(&costs, "path: FindFirstFileW..FindClose (per directory)", leaves,
          [](Leaf &l) {
            WIN32_FIND_DATAW entry;
            HANDLE find = FindFirstFileW((l.path + L"\\*").c_str(), &entry);
            check(find != INVALID_HANDLE_VALUE);
            if (find == INVALID_HANDLE_VALUE) return;
            // The empty body is intended: fetching the entries is the work being timed. Building
            // the search pattern is part of this figure too.
            while (FindNextFileW(find, &entry)) {
            }
            FindClose(find);
          });

  // The walk by handle.
  perLeaf(&costs, "handle: CreateFileW of the directory (per directory)",
          leaves, [](Leaf &l) {
            // FILE_FLAG_BACKUP_SEMANTICS is required for CreateFileW to open a directory. The
            // handle is kept for the listing and the relative opens below.
            l.handle = CreateFileW(
                l.path.c_str(), REWRITE_ACCESS | DIRECTORY_ACCESS, SHARE_ALL,
                NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
            check(l.handle != INVALID_HANDLE_VALUE);
          });
  perLeaf(&costs,
          "handle: GetFileInformationByHandleEx listing, 4 KiB (per "
          "directory)",
          leaves, [](Leaf &l) {
            // The first call uses the restart class, so the listing begins at the first entry; the
            // following calls continue from there. The end of the listing is itself reported as
            // FALSE, which stops the loop, so no result is passed to check.
            FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
            while (GetFileInformationByHandleEx(l.handle, kind, buffer, 4096))
              kind = FileIdBothDirectoryInfo;
          });
  perFile(&costs, "handle: NtOpenFile relative", leaves, [](Leaf &l, size_t i) {
    // Stored for the loops below, each of which uses this handle until the CloseHandle loop.
    l.files[i] = openRelative(l.handle, l.names[i]);
    check(l.files[i] != INVALID_HANDLE_VALUE);
  });
  perFile(&costs, "handle: GetFileInformationByHandle", leaves,
          [](Leaf &l, size_t i) {
            BY_HANDLE_FILE_INFORMATION information;
            check(GetFileInformationByHandle(l.files[i], &information));
          });
  perFile(&costs, "handle: GetFileInformationByHandleEx(FileBasicInfo)", leaves,
          [](Leaf &l, size_t i) {
            FILE_BASIC_INFO information;
            check(GetFileInformationByHandleEx(
                l.files[i], FileBasicInfo, &information, sizeof(information)));
          });
  perFile(
      &costs, "handle: GetFileInformationByHandleEx(FileStandardInfo)", leaves,
      [](Leaf &l, size_t i) {
        FILE_STANDARD_INFO information;
        check(GetFileInformationByHandleEx(l.files[i], FileStandardInfo,
                                           &information, sizeof(information)));
      });
  perFile(&costs, "handle: GetFileInformationByHandleEx(FileIdInfo)", leaves,
          [](Leaf &l, size_t i) {
            FILE_ID_INFO information;
            check(GetFileInformationByHandleEx(
                l.files[i], FileIdInfo, &information, sizeof(information)));
          });
  perFile(&costs, "handle: NtQueryInformationFile(FileInternalInformation)",
          leaves, [](Leaf &l, size_t i) {
            FILE_INTERNAL_INFORMATION information;
            IO_STATUS_BLOCK ioStatus = {};
            // An NTSTATUS is negative for warnings and errors alike, so a result cut short by too
            // small a buffer counts as a failure in this and the other Nt queries.
            check(NtQueryInformationFile(l.files[i], &ioStatus, &information,
                                         sizeof(information),
                                         FileInternalInformation) >= 0);
          });
  perFile(&costs, "handle: NtQueryObject(ObjectNameInformation)", leaves,
          [](Leaf &l, size_t i) {
            ULONG needed = 0;
            check(NtQueryObject(l.files[i], ObjectNameInformation, buffer,
                                sizeof(buffer), &needed) >= 0);
          });
  perFile(
      &costs, "handle: NtQueryInformationFile(FileNameInformation)", leaves,
      [](Leaf &l, size_t i) {
        IO_STATUS_BLOCK ioStatus = {};
        check(NtQueryInformationFile(
                  l.files[i], &ioStatus, buffer, sizeof(buffer),
                  (FILE_INFORMATION_CLASS)9 /* FileNameInformation */) >= 0);
      });
  perFile(&costs, "handle: GetFinalPathNameByHandleW", leaves,
          [](Leaf &l, size_t i) {
            // The size is given in characters here, unlike the byte counts of the other queries,
            // hence the division by 2.
            check(GetFinalPathNameByHandleW(
                      l.files[i], (WCHAR *)buffer, sizeof(buffer) / 2,
                      FILE_NAME_NORMALIZED | VOLUME_NAME_NT) != 0);
          });
  perFile(&costs, "handle: NtQueryInformationFile(FileAllInformation)", leaves,
          [](Leaf &l, size_t i) {
            IO_STATUS_BLOCK ioStatus = {};
            NTSTATUS status = NtQueryInformationFile(
                l.files[i], &ioStatus, buffer, sizeof(buffer),
                (FILE_INFORMATION_CLASS)18 /* FileAllInformation */);
            check(status >= 0);
          });
  perFile(&costs,
          "handle: NtQueryVolumeInformationFile(FileFsVolumeInformation)",
          leaves, [](Leaf &l, size_t i) {
            IO_STATUS_BLOCK ioStatus = {};
            check(NtQueryVolumeInformationFile(l.files[i], &ioStatus, buffer,
                                               sizeof(buffer),
                                               FileFsVolumeInformation) >= 0);
          });
  perFile(&costs, "handle: GetKernelObjectSecurity (read)", leaves,
          [](Leaf &l, size_t i) {
            DWORD needed = 0;
            check(GetKernelObjectSecurity(l.files[i], DACL_SECURITY_INFORMATION,
                                          buffer, sizeof(buffer), &needed));
          });
  perFile(&costs, "handle: SetKernelObjectSecurity", leaves,
          [descriptor](Leaf &l, size_t i) {
            check(SetKernelObjectSecurity(l.files[i], DACL_SECURITY_INFORMATION,
                                          descriptor));
          });
  perFile(&costs, "handle: CloseHandle", leaves,
          [](Leaf &l, size_t i) { check(CloseHandle(l.files[i])); });
  // The directory handles are closed outside any timed loop, and only now because the relative
  // opens needed them. The next round opens new ones.
  for (Leaf &leaf : leaves) CloseHandle(leaf.handle);
  return costs;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: setperm_call_costs DIRECTORY [LEAVES [ROUNDS]]\n");
    return 2;
  }
  // _wtoi returns 0 for text that is not a number, which the check for values below 1 then
  // rejects.
  int leafCount = argc >= 3 ? _wtoi(argv[2]) : 20;
  int rounds = argc >= 4 ? _wtoi(argv[3]) : 5;
  if (!buildFloorDescriptor() || leafCount < 1 || rounds < 1) {
    fprintf(stderr, "setperm_call_costs: cannot set up\n");
    return 1;
  }
  std::vector<Leaf> leaves;
  size_t files = 0;
  for (int index = 0; index < leafCount; index++) {
    wchar_t name[16];
    // Two digits at least: index 7 gives "\d07", matching the names of the leaf directories.
    swprintf(name, 16, L"\\d%02d", index);
    Leaf leaf;
    leaf.path = std::wstring(argv[1]) + name;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((leaf.path + L"\\*").c_str(), &entry);
    // The first missing directory ends the search, so a tree with fewer leaves than asked for is
    // measured with those it has.
    if (find == INVALID_HANDLE_VALUE) break;
    do {
      // Also skips "." and "..". In a do-while loop, continue goes to the condition, so the next
      // entry is still fetched.
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      leaf.names.push_back(entry.cFileName);
      // Full paths are joined here, ahead of time, so that the per-file loops by path do not time
      // string building.
      leaf.paths.push_back(leaf.path + L"\\" + entry.cFileName);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    // Gives every file a slot, because round assigns files[i] by index.
    leaf.files.resize(leaf.names.size());
    files += leaf.names.size();
    leaves.push_back(leaf);
  }
  if (files == 0) {
    fprintf(stderr, "setperm_call_costs: no files below %ls\n", argv[1]);
    return 1;
  }
  printf("%zu directories, %zu files, %d rounds\n", leaves.size(), files,
         rounds);
  // The costs of this round are dropped, so first-time work such as filling caches stays out of
  // the medians. It does write the descriptor to the files.
  round(leaves);  // warm-up
  std::vector<Costs> all;
  for (int index = 0; index < rounds; index++) all.push_back(round(leaves));
  // Every round records the same names, so those of the first serve for all and at() finds each
  // one. The map sorts them, so the "handle:" lines are printed before the "path:" lines, not in
  // the order of the calls.
  for (const auto &entry : all[0]) {
    std::vector<double> values;
    for (const Costs &costs : all) values.push_back(costs.at(entry.first));
    std::sort(values.begin(), values.end());
    // With an even number of rounds this is the upper of the two middle values: 5 rounds and 4
    // rounds both take values[2].
    printf("%8.2f us  %s\n", values[values.size() / 2], entry.first.c_str());
  }
  printf("%lu calls failed\n", failures);
  return 0;
}
