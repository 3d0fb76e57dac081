/*
 * Checks the serial-port calls first on plain values (names, error codes, baud conversion) and
 * then with real bytes over a pseudo-terminal. The fixture links the slave side into a temporary
 * root as port 1, so the code under test opens it like a UART while the test plays the far end
 * through the master. The RS485 calls share one global descriptor, so their order matters: init,
 * traffic, close.
 */
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "SerialCom.h"
#include "test_support.h"

TEST(SerialNames, PortsAndErrors)
{
    char name[32];
    for (int port = 0; port < 4; port++) {
        ASSERT_EQ(DEV_TTY_Get_Name(port, name), 0);
        EXPECT_EQ(std::string(name), "/dev/ttyAMA" + std::to_string(port));
    }
    // Ports run from 0 to 3, so 4 and -1 sit just past either end; a null buffer has an error code
    // of its own.
    EXPECT_EQ(DEV_TTY_Get_Name(4, name), 0x10000016);
    EXPECT_EQ(DEV_TTY_Get_Name(-1, name), 0x10000016);
    EXPECT_EQ(DEV_TTY_Get_Name(0, nullptr), 0x10000007);
    EXPECT_EQ(DEV_TTY_Open(4), -1);
    EXPECT_EQ(DEV_TTY_Close(-1), 0x10000006);
    TtyAttr attr{};
    EXPECT_EQ(DEV_TTY_SetAttr(-1, &attr), 0x10000006);
}

TEST(SerialBaud, Table)
{
    // Rates missing from the table, such as 4000 and 0, fall back to 115200 instead of failing.
    struct { int rate; speed_t speed; } cases[] = {
        {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {4000, B115200}, {0, B115200},
    };
    for (auto &c : cases)
        EXPECT_EQ(Conv_Baud(c.rate), c.speed) << c.rate;
}

// The board's UART is played by a pseudo-terminal linked in place of the node.
class SerialPty : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        char slave[64];
        ASSERT_EQ(openpty(&master, &slaveFd, slave, nullptr, nullptr), 0);
        ASSERT_EQ(symlink(slave, Path("/dev/ttyAMA1").c_str()), 0);
        // Raw on the far side too, so bytes pass unchanged.
        termios tio;
        tcgetattr(master, &tio);
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    void TearDown() override
    {
        close(master);
        close(slaveFd);
        TempRoot::TearDown();
    }
    // Starting at -1 matters when openpty fails: TearDown still runs, and close(-1) then just
    // returns an error instead of closing descriptor 0.
    int master = -1, slaveFd = -1;
};

TEST_F(SerialPty, SetAttrWriteReadAndBlockingRead)
{
    int fd = DEV_TTY_Open(1);
    ASSERT_GE(fd, 0);
    // A pseudo-terminal keeps its own character size, stop bits and parity
    // flags, so only the settings it stores are checked.
    TtyAttr attr{0, 9600, 3, 0, 2, 0}; // 8 data bits, 1 stop bit, even parity
    ASSERT_EQ(DEV_TTY_SetAttr(fd, &attr), 0);
    termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(tio.c_iflag & INPCK); // parity checked on input
    // Any of these would disturb binary traffic: ICANON holds bytes back until a line ends, ECHO
    // returns them to the sender and ISIG turns some into signals.
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(tio.c_oflag & OPOST);
    EXPECT_EQ(tio.c_cc[VMIN], 1);

    const char msg[] = "\x01\x02ptz\n\r";
    EXPECT_EQ(DEV_TTY_Write(fd, msg, sizeof msg - 1), 0);
    char got[16] = {0};
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(master, &rd);
    // The five-second limit turns a lost write into a failure here, where the read below would
    // block.
    timeval tv{5, 0};
    ASSERT_EQ(select(master + 1, &rd, nullptr, nullptr, &tv), 1);
    ASSERT_EQ(read(master, got, sizeof got), static_cast<ssize_t>(sizeof msg - 1));
    EXPECT_EQ(memcmp(got, msg, sizeof msg - 1), 0);

    char buf[8];
    EXPECT_EQ(DEV_TTY_Read(fd, buf, sizeof buf), 0); // nothing waiting
    ASSERT_EQ(write(master, "abcdef", 6), 6);
    // Of the six bytes queued, this call must take four and leave "ef" for the next one.
    EXPECT_EQ(DEV_TTY_ReadBlock(fd, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(DEV_TTY_ReadBlock(fd, buf, 8), 2); // then the wait times out
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(DEV_TTY_Close(fd), 0);
}

TEST_F(SerialPty, Rs485Port)
{
    EXPECT_EQ(tty_rs485_send("x", 1), -1);
    EXPECT_EQ(RS485_Para_Init(2, 9600), -1); // no node for port 2
    ASSERT_EQ(RS485_Para_Init(1, 19200), 1);
    termios tio;
    ASSERT_EQ(tcgetattr(g_rs485_fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B19200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(tio.c_iflag & (INPCK | IXON));
    EXPECT_EQ(tty_rs485_send("go", 2), 0);
    char got[4] = {0};
    // Gives both bytes time to cross, since a read on the master returns whatever has arrived,
    // even a single byte.
    usleep(100 * 1000);
    EXPECT_EQ(read(master, got, sizeof got), 2);
    ASSERT_EQ(write(master, "ok", 2), 2);
    usleep(100 * 1000);
    char buf[8];
    EXPECT_EQ(tty_rs485_recv(buf, sizeof buf), 2);
    EXPECT_EQ(tty_rs485_close(), 0);
    EXPECT_EQ(g_rs485_fd, -1);
}
