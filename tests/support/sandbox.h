// Sandbox folders of the tests under /tmp. Each is locked (flock) by the
// process that made it until it is removed, so the folder of a test that
// crashed, was killed or timed out holds no lock any more: the next sandbox
// made on the machine removes it.
#pragma once
#include <string>

// A new empty folder, locked by this process; "" on failure.
std::string MakeSandbox();
// Removes a folder MakeSandbox made (or, with keep, renames it to
// /tmp/camapp-kept-* and says so) and lets go of its lock.
void RemoveSandbox(const std::string &dir, bool keep = false);
// Removes every sandbox whose lock nobody holds.
void RemoveAbandonedSandboxes();
