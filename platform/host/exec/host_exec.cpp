#include "host_exec.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

// Referenced from the link line (-u) so the start-up hook below is always linked.
extern "C" {
int camapp_host_exec_anchor = 0;
}

std::string HostStandinsDir()
{
    const char *env = std::getenv("CAMAPP_STANDINS");
    if (env != nullptr && *env != '\0')
        return env;
    return CAM_STANDINS_DIR;
}

__attribute__((constructor)) static void PutStandinsFirstInPath()
{
    std::string dir = HostStandinsDir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Tests and CI run as root: with no stand-ins, no tool at all is
        // better than the real ifconfig, mount or reboot.
        fprintf(stderr, "host_exec: stand-ins folder %s missing, system tools disabled\n", dir.c_str());
        setenv("PATH", dir.c_str(), 1);
        return;
    }
    const char *path = std::getenv("PATH");
    std::string full = dir;
    if (path != nullptr && *path != '\0')
        full += std::string(":") + path;
    setenv("PATH", full.c_str(), 1);
}
