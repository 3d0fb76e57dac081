// A fuzz input as a file for code that takes a path: an anonymous memory file
// named through /proc/self/fd, which open() can read and write and which
// goes away with its descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Writes size bytes of data into a new memory file; *fd receives its
// descriptor (the caller closes it). Returns the file's path, or "" when no
// memory file could be made.
inline std::string FuzzMemFile(const uint8_t *data, size_t size, int *fd)
{
    *fd = memfd_create("fuzz", 0);
    if (*fd < 0)
        return "";
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(*fd, data + done, size - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    return "/proc/self/fd/" + std::to_string(*fd);
}
