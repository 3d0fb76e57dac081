// Log lines of the tracker library, to the Android-style log under the
// tracker's tag or the allocator's: what went wrong at the error priority,
// the notes of a normal run (the version banner, the planning buffer's
// allocation, the clean-up) at the information priority, so that a run that
// went well shows no error line.
#pragma once

#include <android/log.h>

#define DT_TAG "DTBASED"
#define DT_CORE_TAG "DT_CORE"

#define DT_LOG(...) __android_log_print(ANDROID_LOG_ERROR, DT_TAG, __VA_ARGS__)
#define DT_LOG_INFO(...) __android_log_print(ANDROID_LOG_INFO, DT_TAG, __VA_ARGS__)
#define DT_CORE_LOG(...) __android_log_print(ANDROID_LOG_ERROR, DT_CORE_TAG, __VA_ARGS__)

// glibc's report-and-abort behind assert(), declared here because NDEBUG
// builds leave it out of <assert.h>.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                           const char *function) noexcept;

// Invariant checks that stay in optimised builds: a broken one ends the
// process through the standard assertion failure.
#define DT_ASSERT(cond) ((cond) ? (void)0 : __assert_fail(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))
