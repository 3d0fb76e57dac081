// The settings loader over a damaged or hostile settings file: the input's
// first byte picks one of the five files or the motion grid, the rest is its
// content, written under a private sandbox root and loaded by that file's load
// function (parse, key maps, range checks, defaults, repair save; the grid
// with the video file).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"

namespace {

std::string gRoot;

struct SettingsFile {
    const char *path;
    int (*load)();
};
const SettingsFile kFiles[] = {
    {"/data/config/SystemCfg.CFG", SystemCfgLoad}, {"/data/config/NetCfgParam.CFG", NetCfgLoad},
    {"/data/config/VideoCfg.CFG", VideoCfgLoad},   {"/data/config/Alarm.CFG", AlarmCfgLoad},
    {"/data/DeviceCfg.CFG", DeviceCfgLoad},        {"/data/config/MdAreaCfg.bin", VideoCfgLoad},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // On tmpfs where there is one: every repair save syncs the file.
    char shm[] = "/dev/shm/cam-fuzz-config-XXXXXX";
    char tmp[] = "/tmp/cam-fuzz-config-XXXXXX";
    char *dir = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (dir == nullptr)
        abort();
    gRoot = dir;
    std::filesystem::create_directories(gRoot + "/data/config");
    setenv("CAMAPP_ROOT", dir, 1);
    atexit([] { std::filesystem::remove_all(gRoot); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const SettingsFile &f = kFiles[data[0] % std::size(kFiles)];
    std::string path = gRoot + f.path;
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr)
        abort();
    fwrite(data + 1, 1, size - 1, out);
    fclose(out);
    f.load();
    return 0;
}
