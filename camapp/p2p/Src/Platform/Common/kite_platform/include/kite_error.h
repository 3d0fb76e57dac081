// Platform error codes of the P2P stack: operating-system error numbers folded
// into one negative range so they never collide with the session-layer codes.
#pragma once
#include <cstdint>

enum : int32_t {
    TERROR_OK = 0,
    TERROR_NOT_FOUND = -17826049,      // ENOENT
    TERROR_SOCKET_EXCEPTION = -17826052, // EIO
    TERROR_TRY_AGAIN = -17826058,      // EAGAIN
    TERROR_NO_MEMORY = -17826059,      // ENOMEM
    TERROR_INVALID_ARG = -17826069,    // EINVAL
    TERROR_INDEX_BEYOND_END = -17826094, // ENOSR (list index past the end)
    TERROR_TLS_FAILURE = -17826116,    // EPROTO
    TERROR_UNSUPPORTED_SOCKET = -17826139, // ESOCKTNOSUPPORT
    TERROR_BUFFER_FULL = -17826150,    // ENOBUFS
    TERROR_LOOKUP_FAILED = -17826170,
    TERROR_NOT_CONNECTING = -17826172,
    TERROR_UNKNOWN = -17826173,
};

// errno -> platform code (41, 58 and numbers outside 1..124 give TERROR_UNKNOWN).
int32_t tos_convert_error(int err);
// "TERROR_OK" for 0, "KITE ERROR" for anything else.
const char *terror_to_string(int32_t code);
