#include "host_devices.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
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

// Lines the kernel shows as sysfs files: the LED class (lights off), the
// board's three plain GPIO pins and their export files, the reset key (up).
// Plain files with their idle value; the program writes and reads them as it
// would the kernel's, and tests do the same from the other side.
static const struct {
    const char *path;
    const char *idle;
} kLineFiles[] = {
    {"/sys/class/leds/net_work/brightness", "0\n"},
    {"/sys/class/leds/white_light/brightness", "0\n"},
    {"/sys/class/leds/ir_light/brightness", "0\n"},
    {"/sys/class/leds/led_red/brightness", "1\n"},
    {"/sys/class/leds/led_blue/brightness", "1\n"},
    {"/sys/class/leds/led_yellow/brightness", "1\n"},
    {"/sys/class/gpio/export", ""},
    {"/sys/class/gpio/unexport", ""},
    {"/sys/class/gpio/gpio43/value", "0\n"},
    {"/sys/class/gpio/gpio43/direction", "in\n"},
    {"/sys/class/gpio/gpio44/value", "0\n"},
    {"/sys/class/gpio/gpio44/direction", "in\n"},
    {"/sys/class/gpio/gpio45/value", "0\n"},
    {"/sys/class/gpio/gpio45/direction", "in\n"},
    {"/sys/class/gpio-in/reset-key/level_value", "1\n"},
};

void HostDevicesCreate()
{
    if (RootDir() == "/")
        return;
    for (const auto &line : kLineFiles) {
        std::string path = RootPath(line.path);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue; // kept as it is
        ssize_t ignored = write(fd, line.idle, strlen(line.idle));
        (void)ignored;
        close(fd);
    }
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

static const bool g_created = (RootSeedAtPrepare(HostDevicesCreate), true);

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
