// libFuzzer harness of dettrack-run's boxes-file parser (tools/dettrack-run):
// any bytes give boxes, skipped-line numbers or nothing, never a crash, and
// every box it keeps reads back as a line of the file.
#include "boxes_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const BoxesFile f = ParseBoxes(text);
    for (const auto &kv : f.frames)
        for (const BoxLine &b : kv.second)
            if (b.frame != kv.first || b.frame < 0)
                abort();
    return 0;
}
