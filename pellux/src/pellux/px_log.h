// Logging of pellux: the Android log at priority 6 with one tag per module,
// and the line that reports a failing runtime call.
#pragma once

#include <android/log.h>

// Version of the library printed by its start-up lines.
#define PELLUX_VERSION "1.0"

#define PX_LOG(tag, ...) __android_log_print(6, tag, __VA_ARGS__)

// "ERROR: failed with status = (%d) at <source>#<line>" for a failing call.
#define PX_CHECK(tag, source, status)                                                              \
    do {                                                                                           \
        int px_st_ = (status);                                                                     \
        if (px_st_ != 0) PX_LOG(tag, "ERROR: failed with status = (%d) at %s#%d\n", px_st_, source, __LINE__); \
    } while (0)
