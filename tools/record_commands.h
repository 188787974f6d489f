// The commands of setperm.exe that see or undo a lockdown. Each prints its
// report and returns the exit status: the library's result code.
#pragma once

// --what-if: the dry run of PATH in mode; JSON lines when json is set.
int runWhatIf(const wchar_t *path, int mode, bool json);
// --save RECORD: the lockdown of PATH in mode, keeping a saved record at
// record (a new file).
int runSave(const wchar_t *record, const wchar_t *path, int mode);
// --restore RECORD: the old DACLs of the record written back; with partial,
// a record that ends early is restored as far as it goes.
int runRestore(const wchar_t *record, bool partial);
