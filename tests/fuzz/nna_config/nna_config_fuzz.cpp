// The detector defaults file over hostile content: the input is written as
// "/data/nna_config.json" under a private sandbox root, parsed ('#' comments
// cut) and read through the readers and a motion channel's key table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ei_nna.h"

namespace {
std::string gRoot;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmp[] = "/tmp/cam-fuzz-nna-XXXXXX";
    if (mkdtemp(tmp) == nullptr)
        abort();
    gRoot = tmp;
    std::filesystem::create_directories(gRoot + "/data");
    setenv("CAMAPP_ROOT", tmp, 1);
    atexit([] { std::filesystem::remove_all(gRoot); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *out = fopen((gRoot + "/data/nna_config.json").c_str(), "wb");
    if (out == nullptr)
        abort();
    fwrite(data, 1, size, out);
    fclose(out);
    EI_NNA_DEFAULT_Reset();
    EI_NNA_DEFAULT_S32_CONFIG("nna_md", "s32Alpha", 0, 200);
    EI_NNA_DEFAULT_F32_CONFIG("nna_ht", "f32MatchThresh", 0.0f, 0.7f);
    if (const char *root = EI_NNA_DEFAULT_STR_CONFIG("nna_hfd", "ModelRootPath", nullptr, "/platform/ax/model"))
        (void)root[0];
    EI_NNA_MD_CONFIG_S cfg{};
    EI_NNA_MD_CreateChn(0, &cfg);
    EI_NNA_MD_DestroyChn(0);
    return 0;
}
