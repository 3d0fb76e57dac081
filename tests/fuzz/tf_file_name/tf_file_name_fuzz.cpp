// The stored recordings' names as the storage utilities read them (anyone
// with the card in a PC can name files): a name is taken only in its exact
// form, and what is read from it writes the same name again.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../fuzz_require.h"
#include "tf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    int start = -1, duration = -1;
    char type = 0;
    if (TFFILE_PareFileName(name.c_str(), &start, &duration, &type) != 0) {
        require(start == -1 && duration == -1 && type == 0);
        return 0;
    }
    require(name.size() == 17 && start >= 0 && start < 86400 && duration >= 0 && duration <= 9999);
    char again[32];
    snprintf(again, sizeof again, "%02d%02d%02d-%04d-%c", start / 3600, start / 60 % 60, start % 60, duration, type);
    require(name.compare(0, 13, again) == 0 && name[13] == '.');
    return 0;
}
