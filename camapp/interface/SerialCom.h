// Serial port (termios) and the RS-485 port on top of it. The board's
// UARTs are "/dev/ttyAMA0" to "/dev/ttyAMA3".
#pragma once
#include <cstdint>
#include <termios.h>

// Error codes of the TTY functions
constexpr int TTY_ERR_BAD_FD = 0x10000006;
constexpr int TTY_ERR_NULL_PTR = 0x10000007;
constexpr int TTY_ERR_BAD_PORT = 0x10000016;

struct TtyAttr {
    int32_t reserved;
    int32_t baud;
    uint8_t dataBits;  // 0 five, 1 six, 2 seven, other eight
    uint8_t stopBits;  // 0 one, 1 two
    uint8_t parity;    // 0 none, 1 odd, 2 even
    uint8_t flowCtrl;  // 0 none, 1 XON/XOFF, 2 RTS/CTS
};

extern int g_rs485_fd;

int DEV_TTY_Get_Name(int port, char *name);
int DEV_TTY_Open(int port);
int DEV_TTY_Close(int fd);
int DEV_TTY_SetAttr(int fd, const TtyAttr *attr);
int DEV_TTY_GetAttr(int fd, TtyAttr *attr);
speed_t Conv_Baud(int rate);
int DEV_TTY_Write(int fd, const void *data, int len);
int DEV_TTY_Read(int fd, void *buf, int len);
int DEV_TTY_ReadBlock(int fd, void *buf, int len);

void tty_rs485_init();
int tty_rs485_open(int port);
int tty_rs485_close();
int tty_rs485_set_config(const TtyAttr *attr);
int tty_rs485_send(const void *data, int len);
int tty_rs485_recv(void *buf, int len);
int ptz_ttys_init(int port);
int RS485_Para_Init(int port, int baud);
