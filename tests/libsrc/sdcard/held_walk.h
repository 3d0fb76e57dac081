// Holds the next opendir of a folder whose path ends in a given suffix (a
// deletion pass reading a day folder) until the test releases it. Linked
// into the test program itself, whose opendir then stands in for the C
// library's.
#pragma once
#include <chrono>
#include <string>

namespace held_walk {

// The next opendir of a path ending in suffix waits in Release's stead.
void Arm(const std::string &suffix);
// Whether such an opendir is waiting, within timeout.
bool WaitHeld(std::chrono::seconds timeout);
// Lets it go on (and disarms).
void Release();

} // namespace held_walk
