// The SD-card manager, pass by pass, with the host stand-ins for mount,
// umount, fdisk and mkfs.vfat behind a runner that calls them directly.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "libSDCardManage.h"
#include "test_support.h"

namespace {

int ShRunner(const char *cmd, const char *, int *found)
{
    if (found)
        *found = 0;
    // In the root, as the executor runs lines.
    std::string full = "cd \"$CAMAPP_ROOT\" && PATH='" + BinDir() + "/standins':\"$PATH\"; " + cmd + " >/dev/null 2>&1";
    int st = system(full.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class SDCardManage : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        SDCard_SetRunner(ShRunner);
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/tmp/standins/statfs.total_mb")) << "1000\n";
    }
    // Plugs in a card by creating empty files where its device nodes would be. Without the
    // partition file only the whole disk exists, the case that leads the manager to fdisk.
    void Insert(bool partition = true)
    {
        std::ofstream(Path("/dev/mmcblk0")).flush();
        if (partition)
            std::ofstream(Path("/dev/mmcblk0p1")).flush();
    }
    SDCardInfo Info()
    {
        SDCardInfo i{};
        EXPECT_EQ(SDCard_GetSDCardInfo(&i), 1);
        return i;
    }
    std::string Log() { return ReadFile(Path("/tmp/standins.log")); }
    std::string Card() { return Path("/mnt/sdcard"); }
    std::string Part() { return Path("/dev/mmcblk0p1"); }
    // As command lines name them: relative to the root, the executor's working folder.
    static std::string CmdCard() { return "mnt/sdcard"; }
    static std::string CmdPart() { return "dev/mmcblk0p1"; }
    // Makes the card ready: inserted, mounted, reported.
    void Ready()
    {
        Insert();
        // Two passes are needed, since the one that mounts still leaves the state at 0. A failed
        // ASSERT here ends only this helper, not the test that called it.
        SDCard_ManagePass();
        SDCard_ManagePass();
        ASSERT_EQ(Info().state, 0x13u);
    }
};

TEST_F(SDCardManage, InsertedCardIsMountedAndReportedWithItsSpace)
{
    EXPECT_EQ(Info().state, 0u); // before any pass
    std::ofstream(Card() + "/five", std::ios::binary) << std::string(5 << 20, 'x');
    Insert();
    SDCard_ManagePass();
    EXPECT_EQ(Info().state, 0u);
    EXPECT_NE(Log().find("mount -t vfat " + CmdPart() + " " + CmdCard() + "\n"), std::string::npos) << Log();
    SDCard_ManagePass();
    SDCardInfo i = Info();
    EXPECT_EQ(i.state, 0x13u);
    EXPECT_EQ(i.totalMB, 1000u);
    EXPECT_EQ(i.freeMB, 995u);
    EXPECT_EQ(Disk_SDCardMountCheck(), SDCARD_MOUNT_OK);
}

TEST_F(SDCardManage, CardLineFoundPastTheFirstKilobyteOfTheMountTable)
{
    Insert();
    std::ofstream mounts(Path("/proc/mounts"));
    // Each filler line is 53 or 54 bytes, 3230 in all, so the card's line starts well beyond the
    // first 1024 bytes.
    for (int i = 0; i < 60; i++)
        mounts << "tmpfs /run/user/" << i << " tmpfs rw,nosuid,nodev,relatime 0 0\n";
    mounts << Part() << " " << Card() << " vfat rw,relatime 0 0\n";
    mounts.close();
    EXPECT_EQ(Disk_SDCardMountCheck(), SDCARD_MOUNT_OK);
    SDCard_ManagePass();
    EXPECT_EQ(Info().state, 0x13u);
    EXPECT_EQ(Log().find("mount -t"), std::string::npos); // no mount needed
}

TEST_F(SDCardManage, CardWithoutPartitionIsPartitionedAndFormattedOnTheFifthFailedPass)
{
    Insert(false);
    std::ofstream(Card() + "/old.txt") << "junk";
    for (int pass = 1; pass <= 4; pass++) {
        SDCard_ManagePass();
        EXPECT_EQ(Log().find("mkfs.vfat"), std::string::npos) << pass;
    }
    SDCard_ManagePass();
    std::string log = Log();
    size_t fdisk = log.find("fdisk dev/mmcblk0\n");
    size_t mkfs = log.find("mkfs.vfat -F 32 " + CmdPart() + "\n");
    ASSERT_NE(fdisk, std::string::npos) << log;
    ASSERT_NE(mkfs, std::string::npos) << log;
    EXPECT_LT(fdisk, mkfs);
    EXPECT_TRUE(std::filesystem::exists(Part()));
    EXPECT_FALSE(std::filesystem::exists(Card() + "/old.txt"));
    // One pass is enough to report the card after this format, unlike the two that follow a
    // requested one.
    SDCard_ManagePass();
    EXPECT_EQ(Info().state, 0x13u);
}

TEST_F(SDCardManage, PartitionMountedElsewhereIsNeverFormatted)
{
    Insert();
    std::ofstream(Path("/proc/mounts")) << Part() << " /media/usb vfat rw 0 0\n";
    std::ofstream(Path("/tmp/standins/mount.status")) << "32\n"; // the mount keeps failing
    bool elsewhere = false;
    // The table names the partition, but at another mount point: the check still answers that the
    // card is not there, and the flag tells where the partition went.
    EXPECT_EQ(Disk_SDCardMountCheck(&elsewhere), SDCARD_MOUNT_NOT_THERE);
    EXPECT_TRUE(elsewhere);
    // Six passes go one beyond the fifth, on which a card that cannot be mounted is otherwise
    // formatted.
    for (int pass = 1; pass <= 6; pass++)
        SDCard_ManagePass();
    EXPECT_EQ(Log().find("mkfs.vfat"), std::string::npos) << Log();
    EXPECT_EQ(Info().state, 0u);
}

TEST_F(SDCardManage, FormatRequestUnmountsFormatsAndRemounts)
{
    Ready();
    std::ofstream(Card() + "/video.mp4") << "data";
    SDCard_CardFormat(nullptr, 0);
    // The request adds 0x04 to the ready state 0x13 at once, before a pass runs. The unmount pass
    // then takes 0x10 away, giving 0x07, and the format pass clears the rest.
    EXPECT_EQ(Info().state, 0x17u);
    SDCard_ManagePass(); // unmount
    EXPECT_EQ(Info().state, 0x07u);
    EXPECT_NE(Log().find("umount -rlf " + CmdCard()), std::string::npos);
    SDCard_ManagePass(); // format
    EXPECT_EQ(Info().state, 0u);
    EXPECT_NE(Log().find("mkfs.vfat -F 32 " + CmdPart()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(Card() + "/video.mp4"));
    EXPECT_EQ(Log().find("fdisk"), std::string::npos); // the partition was there
    SDCard_ManagePass();                               // mount
    SDCard_ManagePass();
    EXPECT_EQ(Info().state, 0x13u);
}

TEST_F(SDCardManage, FailingFormatIsRetriedThreeTimesThenDropped)
{
    // No card at all: fdisk and mkfs fail, which the format must not call done.
    SDCard_CardFormat(nullptr, 0);
    // Passes 1 to 3 leave nothing but the request in the state; the fourth clears it, so a format
    // that cannot succeed does not stay pending forever.
    for (int pass = 1; pass <= 3; pass++) {
        SDCard_ManagePass();
        EXPECT_EQ(Info().state, uint32_t(SDCARD_FORMAT_REQ)) << pass;
    }
    SDCard_ManagePass();
    EXPECT_EQ(Info().state, 0u);
}

TEST_F(SDCardManage, RemovedCardIsReportedAndItsStaleMountDropped)
{
    Ready();
    // Only the device files go; the card is still mounted, so a single pass has to notice the
    // loss, zero the sizes and unmount.
    std::filesystem::remove(Path("/dev/mmcblk0"));
    std::filesystem::remove(Part());
    SDCard_ManagePass();
    SDCardInfo i = Info();
    EXPECT_EQ(i.state, 0u);
    EXPECT_EQ(i.totalMB, 0u);
    EXPECT_EQ(i.freeMB, 0u);
    EXPECT_NE(Log().find("umount -rlf " + CmdCard()), std::string::npos);
    EXPECT_EQ(Disk_SDCardMountCheck(), SDCARD_MOUNT_NOT_THERE); // only the root is left
}

} // namespace
