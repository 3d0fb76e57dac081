// Holds the next opendir of a folder whose path ends in a given suffix (a
// deletion pass reading a day folder) until the test releases it, runs a
// test's step in the stead of the next rename from such a path (a list moved
// into place), and cuts short the next write to such a file (a card filling
// up). Linked into the test program itself, whose opendir, rename and write
// then stand in for the C library's.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace held_walk {

// The next opendir of a path ending in suffix waits in Release's stead.
void Arm(const std::string &suffix);
// Whether such an opendir is waiting, within timeout.
bool WaitHeld(std::chrono::seconds timeout);
// Lets it go on (and disarms).
void Release();

// The next rename from a path ending in suffix calls instead(from, to) on the
// renaming thread, whose result it returns; instead may call RealRename.
void OnRename(const std::string &suffix, std::function<int(const char *from, const char *to)> instead);
// The C library's rename.
int RealRename(const char *from, const char *to);

// The next write to an open file whose path ends in suffix writes only the
// first keep bytes of what it was given (and returns keep); suffix ""
// disarms.
void ShortWrite(const std::string &suffix, size_t keep);

} // namespace held_walk
