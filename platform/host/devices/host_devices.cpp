#include "host_devices.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <filesystem>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "root_path.h"
#include "motor_sim.h"
#include "watchdog_sim.h"

static const HostDevice kDevices[] = {
    {"/dev/watchdog", HostWatchdogIoctl, nullptr},
    {"/dev/motor", HostMotorIoctl, HostMotorCreate},
};

void HostDevicesCreate()
{
    if (RootDir() == "/")
        return;
    for (const HostDevice &d : kDevices) {
        std::string path = RootPath(d.path);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (d.create != nullptr) {
            d.create(path.c_str());
            continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}

static const bool g_created = (HostDevicesCreate(), true);

static const HostDevice *DeviceOf(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        return nullptr;
    for (const HostDevice &d : kDevices) {
        struct stat dev;
        if (stat(RootPath(d.path).c_str(), &dev) == 0 && dev.st_dev == st.st_dev && dev.st_ino == st.st_ino)
            return &d;
    }
    return nullptr;
}

// Takes the place of the C library's ioctl for the whole program, so the
// device code keeps the kernel's interface.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (const HostDevice *d = DeviceOf(fd))
        return d->ioctl(fd, request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
