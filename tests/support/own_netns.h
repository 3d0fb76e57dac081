// A network namespace of the caller's own, for tests and fuzz harnesses
// (no test framework needed).
#pragma once

// Moves the calling thread (and the threads and processes it starts later)
// into a network namespace of its own with its loopback up, so sockets bound
// to the wildcard address stay off the host. false when that failed (not
// root). For tests run one per process, as CTest runs them.
bool EnterOwnNetns();
