// Comparison of a presented secret (password, account) with a stored one
// whose time does not depend on where they differ.
#pragma once
#include <cstddef>

// true when the NUL-terminated `given` equals the text in the stored field
// of `size` bytes (NUL-terminated inside it). Reads at most `size` bytes of
// `given`; a `given` of `size` characters or more never matches.
inline bool SecretEquals(const char *given, const char *stored, size_t size)
{
    // Both read as NUL-padded to `size`: bytes after either text's end count as 0.
    unsigned char diff = 0;
    bool givenEnded = false, storedEnded = false;
    for (size_t i = 0; i < size; i++) {
        unsigned char g = givenEnded ? 0 : static_cast<unsigned char>(given[i]);
        unsigned char s = storedEnded ? 0 : static_cast<unsigned char>(stored[i]);
        givenEnded = givenEnded || g == 0;
        storedEnded = storedEnded || s == 0;
        diff |= static_cast<unsigned char>(g ^ s);
    }
    return diff == 0 && givenEnded;
}
