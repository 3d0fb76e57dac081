/*
 * Places the camera's absolute paths under the folder named by CAMAPP_ROOT, or leaves them alone
 * when it is unset, and creates the folder tree there.
 */
#include "root_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string RootDir()
{
    const char *env = std::getenv("CAMAPP_ROOT");
    if (env == nullptr || *env == '\0')
        return "/";
    return env;
}

std::string RootPath(std::string_view absPath)
{
    std::string root = RootDir();
    if (root == "/")
        return std::string(absPath);
    // Trailing slashes go so that "/tmp/cam/" and "/etc/TZ" join as "/tmp/cam/etc/TZ".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!absPath.empty() && absPath.front() != '/')
        root.push_back('/');
    return root.append(absPath);
}

int RootPrepare()
{
    // On the real root nothing is created and no permissions change.
    if (RootDir() == "/")
        return 0;
    static const char *const folders[] = {
        "/data/config", "/data/uid_mac", "/data/wifi", "/data/cloud/alarm/hls",
        "/tmp", "/etc", "/var/log", "/mnt/sdcard",
        "/app/home/Chinese", "/app/home/English", "/app/home/Japan",
        "/dev", "/sys/class/leds", "/sys/class/gpio-in/reset-key", "/sys/class/net",
        "/proc/net",
    };
    std::error_code ec;
    for (const char *f : folders) {
        // A folder that already exists is no error, so this can run at each start.
        std::filesystem::create_directories(RootPath(f), ec);
        if (ec)
            return -1;
    }
    // Settings hold secrets: the data folder is the owner's alone.
    std::filesystem::permissions(RootPath("/data"), std::filesystem::perms::owner_all, ec);
    return 0;
}
