// The harnesses' check of what the code under test promises for any input: a
// broken promise stops the run with abort(), which libFuzzer reports with the
// input that broke it.
#pragma once

#include <cstdlib>

inline void require(bool ok)
{
    if (!ok)
        abort();
}
