/*
 * Opens a UART in non-blocking raw mode and moves bytes over it, with one shared descriptor,
 * g_rs485_fd, for the RS-485 line. RS485_Para_Init is the full way in: it resets the descriptor,
 * opens the port and then applies the baud rate with eight data bits, one stop bit, no parity and
 * no flow control. Configuring, sending and receiving on RS-485 answer -1 while the descriptor is
 * negative, so the open has to come first.
 */
#include "SerialCom.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "app_log.h"
#include "root_path.h"

int g_rs485_fd = -1;

// Device numbers for the node that DEV_TTY_Open creates: port 2 gets major 204 and minor 64 + 2 =
// 66.
constexpr int kTtyMajor = 204;
constexpr int kTtyMinorBase = 64;

// name needs room for 13 bytes, twelve characters and the terminator; the range check keeps the
// port to one digit, so the text cannot grow longer.
int DEV_TTY_Get_Name(int port, char *name)
{
    if (name == nullptr)
        return TTY_ERR_NULL_PTR;
    if (port < 0 || port > 3)
        return TTY_ERR_BAD_PORT;
    sprintf(name, "/dev/ttyAMA%d", port);
    return 0;
}

int DEV_TTY_Open(int port)
{
    char name[32];
    if (DEV_TTY_Get_Name(port, name) != 0) {
        APP_LOG_ERROR("Get Com:%d Name Error!", port);
        return -1;
    }
    std::string path = RootPath(name);
    // The node may be missing on a fresh root file system; an existing one stays.
    mknod(path.c_str(), S_IFCHR | 0600, makedev(kTtyMajor, kTtyMinorBase + port));
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK
    // makes reads and writes return at once instead of waiting for the line.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        APP_LOG_ERROR("TTY open %s failed!.", path.c_str());
        return -1;
    }
    return fd;
}

int DEV_TTY_Close(int fd)
{
    if (fd < 0)
        return TTY_ERR_BAD_FD;
    close(fd);
    return 0;
}

// A rate that is not listed, such as 14400 or 0, falls back to 115200 instead of failing.
speed_t Conv_Baud(int rate)
{
    switch (rate) {
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
    }
}

int DEV_TTY_SetAttr(int fd, const TtyAttr *attr)
{
    if (fd < 0)
        return TTY_ERR_BAD_FD;
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode comes first because it also resets character size and parity; the fields of attr
    // are laid over it afterwards.
    cfmakeraw(&tio);
    cfsetispeed(&tio, Conv_Baud(attr->baud));
    cfsetospeed(&tio, Conv_Baud(attr->baud));
    tio.c_cflag |= CLOCAL | CREAD;

    // tcgetattr brought in whatever the port used before, so both kinds of flow control are
    // cleared before one is chosen.
    tio.c_cflag &= ~CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (attr->flowCtrl == 1)
        tio.c_iflag |= IXON | IXOFF | IXANY;
    else if (attr->flowCtrl == 2)
        tio.c_cflag |= CRTSCTS;

    tio.c_cflag &= ~CSIZE;
    switch (attr->dataBits) {
    case 0: tio.c_cflag |= CS5; break;
    case 1: tio.c_cflag |= CS6; break;
    case 2: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
    }
    if (attr->stopBits == 1)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;

    tio.c_cflag &= ~(PARENB | PARODD);
    tio.c_iflag &= ~INPCK;
    // Odd parity takes both PARENB and PARODD; PARENB alone means even.
    if (attr->parity == 1) {
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK;
    } else if (attr->parity == 2) {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
    }

    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
    return 0;
}

int DEV_TTY_GetAttr(int fd, TtyAttr *attr)
{
    return 0;
}

int DEV_TTY_Write(int fd, const void *data, int len)
{
    ssize_t n = write(fd, data, static_cast<size_t>(len));
    if (n == len)
        return 0;
    // errno is saved before tcflush can change it. A short write counts as failure too: if 5 of 8
    // bytes are accepted, the unsent rest is dropped and EAGAIN returned.
    int err = n < 0 ? errno : EAGAIN;
    tcflush(fd, TCOFLUSH);
    return err;
}

static int Waiting(int fd)
{
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) != 0)
        return 0;
    return avail;
}

int DEV_TTY_Read(int fd, void *buf, int len)
{
    memset(buf, 0, static_cast<size_t>(len));
    // Asks only for what has already arrived, so this never waits; 0 stands for an empty line and
    // for a failed read alike.
    int avail = std::min(Waiting(fd), len);
    if (avail <= 0)
        return 0;
    ssize_t n = read(fd, buf, static_cast<size_t>(avail));
    return n < 0 ? 0 : static_cast<int>(n);
}

int DEV_TTY_ReadBlock(int fd, void *buf, int len)
{
    char *out = static_cast<char *>(buf);
    int got = 0;
    // Each round allows a fresh second of silence, so the whole call can last longer than that; a
    // pause ends it with the bytes got so far. The set and timeout are rebuilt because select
    // changes them.
    while (got < len) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        timeval tv{1, 0};
        int r = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        // Readable with nothing waiting, as after a hang-up, would make select return at once
        // forever, so the loop ends here.
        int avail = std::min(Waiting(fd), len - got);
        if (avail <= 0)
            break;
        ssize_t n = read(fd, out + got, static_cast<size_t>(avail));
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    return got;
}

void tty_rs485_init()
{
    g_rs485_fd = -1;
}

int tty_rs485_open(int port)
{
    g_rs485_fd = DEV_TTY_Open(port);
    if (g_rs485_fd < 0) {
        APP_LOG_ERROR(" open rs485 fail");
        return -1;
    }
    APP_LOG_INFO("open rs485 ok");
    return 0;
}

int tty_rs485_close()
{
    int ret = DEV_TTY_Close(g_rs485_fd);
    g_rs485_fd = -1;
    return ret;
}

int tty_rs485_set_config(const TtyAttr *attr)
{
    if (g_rs485_fd < 0)
        return -1;
    return DEV_TTY_SetAttr(g_rs485_fd, attr);
}

int tty_rs485_send(const void *data, int len)
{
    if (g_rs485_fd < 0)
        return -1;
    int ret = DEV_TTY_Write(g_rs485_fd, data, len);
    APP_LOG_ERROR("Send Rs485 over");
    return ret;
}

int tty_rs485_recv(void *buf, int len)
{
    if (g_rs485_fd < 0)
        return -1;
    return DEV_TTY_Read(g_rs485_fd, buf, len);
}

int ptz_ttys_init(int port)
{
    tty_rs485_init();
    return tty_rs485_open(port);
}

// Returns 1 when the port is ready, 0 when it opened but could not be configured, and -1 when it
// did not open.
int RS485_Para_Init(int port, int baud)
{
    if (ptz_ttys_init(port) != 0)
        return -1;
    TtyAttr attr{0, baud, 3, 0, 0, 0};
    if (tty_rs485_set_config(&attr) != 0) {
        APP_LOG_ERROR("Rs485 Com:%d init failed! ", port);
        return 0;
    }
    APP_LOG_INFO("Rs485 Com:%d  init success! ", port);
    return 1;
}
