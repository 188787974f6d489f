// The test side of the files' contents: what WriteFile put in a file, what
// FlushFileBuffers handed to the disk (what a machine crash would keep), and
// contents a test writes in place of another program. The volume's serial
// number, which GetFileInformationByHandle reports, is set here too.
//
// As on the platform: CreateFileW with CREATE_NEW makes a new file and
// fails with ERROR_FILE_EXISTS when the name is taken by anything (a link
// included, followed or not), ERROR_PATH_NOT_FOUND when its directory is
// missing; the DACL of the descriptor in its SECURITY_ATTRIBUTES (control
// bits included) replaces the default one, its owner is the one the
// descriptor names or the token's default (see setTokenOwners), and the
// group stays the default. WriteFile needs FILE_WRITE_DATA, ReadFile FILE_READ_DATA and
// FlushFileBuffers FILE_WRITE_DATA (ERROR_ACCESS_DENIED otherwise); reads
// and writes start at the handle's position, which each moves on; a read at
// the end reads 0 bytes and succeeds. A directory has no contents
// (ERROR_ACCESS_DENIED). failCall on any of them (ERROR_DISK_FULL, say)
// fails the call with nothing written. GetFileInformationByHandle reports
// the attributes, the volume's serial number, the size, the count of names
// and the identity split in two halves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control_volume.h"

namespace emulated {

// The contents of the file at path (links followed); empty when missing.
std::vector<uint8_t> fileData(const std::string &path);
// Replaces them, as another program would; false when there is no file.
bool setFileData(const std::string &path, const std::vector<uint8_t> &bytes);
// How many of its bytes were handed to the disk by FlushFileBuffers.
size_t durableBytes(const std::string &path);

// The serial number of the volume (reset: 0x5E7DE0A1).
void setVolumeSerial(DWORD serial);

}  // namespace emulated
