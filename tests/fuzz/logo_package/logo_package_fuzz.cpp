// Fuzz harness of Logo_InstallPackage: the input as an uploaded logo package,
// installed under a private sandbox root.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../fuzz_mem_file.h"
#include "Private_Handlers.h"
#include "root_path.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/cam-fuzz-logo-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    setenv("CAMAPP_ROOT", dir, 1);
    if (RootPrepare() != 0)
        abort();
    static const std::string root = dir;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = -1;
    const std::string path = FuzzMemFile(data, size, &fd);
    if (!path.empty())
        Logo_InstallPackage(path.c_str());
    if (fd >= 0)
        close(fd);
    return 0;
}
