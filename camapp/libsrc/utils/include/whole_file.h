// Files written whole: a crash or a power cut at any moment leaves the old
// file or the new one, never a part of either, and a write that returned is
// on the disk. The settings files and the camera's identity files (serial
// number, UID and MAC, certificates, the alarm push address) are written so.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// A replacement is written beside its file under the file's name with this
// suffix, and renamed over the file once it is on the disk.
inline constexpr char kWholeWriteSuffix[] = ".tmp";

// Replaces the file at path with len bytes of data, whole: they go to the
// temporary (made anew, with mode's permission bits whatever the umask),
// which is synced and renamed over path, and then the folder is synced.
// With sync false nothing waits for the disk (a spare copy of a file just
// written whole). The process's writes are serialised, so two writes of one
// file never share its temporary. 0, or -1 with errno set: the file is then
// as it was and no temporary is left.
int WriteFileWhole(const std::string &path, const void *data, size_t len, mode_t mode, bool sync = true);
inline int WriteFileWhole(const std::string &path, const std::string &text, mode_t mode)
{
    return WriteFileWhole(path, text.data(), text.size(), mode);
}

// Removes from folder the temporaries of whole writes that were cut short
// (a kill, a power cut): its regular files whose names end in the suffix.
// Only while nothing writes there (at start). -> the paths removed.
std::vector<std::string> RemoveWholeWriteLeftovers(const std::string &folder);
