// Kernel devices of the host platform. A simulated device is a plain file
// (or a FIFO, for a device with events to read) under the sandbox root (e.g.
// <root>/dev/watchdog): the program opens it as
// it would open the real node, and ioctl() calls on such a descriptor are
// answered by the device's simulator in this process. Descriptors of any
// other kind (real devices, sockets, terminals) go straight to the kernel.
#pragma once

// One simulated device: its absolute path (taken under the root), the
// handler of its ioctls (returns like ioctl: 0 or a value, -1 with errno) and,
// for a node that is not a plain file, what makes it (0 or -1).
struct HostDevice {
    const char *path;
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*create)(const char *path);
};

// Creates the file of every simulated device, and the sysfs files of the
// LEDs, GPIO pins and reset key with their idle values, under the root when
// missing.
// Runs by itself when a program started with CAMAPP_ROOT set prepares its
// root (RootPrepare); tests that set a root later call it themselves.
void HostDevicesCreate();
