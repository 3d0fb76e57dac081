// Size figures of a mounted storage medium (the SD card), in bytes.
#pragma once
#include <cstdint>

// Total and free bytes of the file system holding path, free being the free
// block count (not the part left to unprivileged users). 0, or -1 with errno
// set (the path cannot be examined).
//
// Host platform: when "<CAMAPP_ROOT>/tmp/standins/statfs.total_mb" holds a
// number, the medium is simulated at that size: free is that size less the
// bytes of the files below path (0 at least). Otherwise the figures are the
// host file system's.
int PLAT_StatFs(const char *path, uint64_t *totalBytes, uint64_t *freeBytes);
