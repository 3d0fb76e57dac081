// Log lines of the tracker library: every line goes to the Android-style log
// with the error priority, under the tracker's tag or the allocator's.
#pragma once

#include <android/log.h>

#define DT_TAG "DTBASED"
#define DT_CORE_TAG "DT_CORE"

#define DT_LOG(...) __android_log_print(ANDROID_LOG_ERROR, DT_TAG, __VA_ARGS__)
#define DT_CORE_LOG(...) __android_log_print(ANDROID_LOG_ERROR, DT_CORE_TAG, __VA_ARGS__)

// glibc's report-and-abort behind assert(), declared here because NDEBUG
// builds leave it out of <assert.h>.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                           const char *function) noexcept;

// Invariant checks that stay in optimised builds: a broken one ends the
// process through the standard assertion failure.
#define DT_ASSERT(cond) ((cond) ? (void)0 : __assert_fail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))
