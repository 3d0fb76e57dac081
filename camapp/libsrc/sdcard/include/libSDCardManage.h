// SD-card manager: watches the card, mounts its first partition as FAT on
// "/mnt/sdcard", partitions and formats it on request (or when it will not
// mount), and keeps its size and state for the recorder and the LAN and app
// commands. Everyone else sees the card only through SDCard_GetSDCardInfo and
// SDCard_CardFormat.
//
// Paths ("/dev/mmcblk0", "/dev/mmcblk0p1", "/mnt/sdcard", "/proc/mounts")
// resolve inside the sandbox root. Mount, unmount, partitioning, mkfs and sync
// run through the shell-command runner given to SDCard_Init.
#pragma once
#include <cstdint>

// SDCardInfo.state bits
enum SDCardState : uint32_t {
    SDCARD_SEEN = 0x01, // mounted once since it was inserted
    SDCARD_MOUNTED = 0x02,
    SDCARD_FORMAT_REQ = 0x04,
    SDCARD_FULL = 0x08,  // only ever set in the recorder's own copy
    SDCARD_READY = 0x10, // mounted on "/mnt/sdcard", space figures valid
};

struct SDCardInfo {
    uint32_t totalMB; // 0 while the card is not ready
    uint32_t freeMB;  // free blocks, 0 while the card is not ready
    uint32_t state;   // SDCardState bits
};

using SDCardWriteProtectFn = uint64_t (*)(void *arg, int len);
using SDCardExecCmdFn = int (*)(const char *cmd, const char *pattern, int *found);

// Stores the callbacks and starts the detached manager thread
// "SDCard_ManageThread" (one pass about every 1.2 s). 0 started; the negative
// error when the card lock cannot be made, or the thread-creation error.
int SDCard_Init(SDCardWriteProtectFn writeProtect, SDCardExecCmdFn execCmd);
// Copies the manager's record under its lock; always 1 (all zeros before the
// first pass).
int SDCard_GetSDCardInfo(SDCardInfo *out);
// Asks for a format (state bit 0x04); the thread acts on its next pass. The
// arguments are not used. 1. The state word becomes 0 once the format is done
// or given up (after four failures in a row), and the card then mounts again:
// to learn how a request ended, use SDCard_FormatAndWait.
int SDCard_CardFormat(void *arg, int len);
// Formats a ready card and waits for the outcome of this very request: the
// manager must have taken it (a request that comes while a format runs gets a
// format of its own after that one) and finished it, and after a format that
// worked the card must be mounted and ready again. 0 then; -1 when the card
// was not ready, the format failed, or timeoutMs passed first.
int SDCard_FormatAndWait(int timeoutMs);
// The wait of the format commands: a format that keeps failing is given up
// after four tries of about four seconds each; a good one ends sooner.
constexpr int SDCARD_FORMAT_WAIT_MS = 30000;

// ---- Steps of the manager (exposed for the program's tests) ---------------
// Where the card's first partition is, as the mount table says.
enum SDCardMount { SDCARD_MOUNT_UNKNOWN = 0, SDCARD_MOUNT_OK = 1, SDCARD_MOUNT_NOT_THERE = 2 };
// Reads the whole mount table: SDCARD_MOUNT_OK when the partition is mounted
// on the card folder, SDCARD_MOUNT_UNKNOWN when the table cannot be read or is
// empty, else SDCARD_MOUNT_NOT_THERE. elsewhere (may be null) is set when the
// partition is mounted on another folder.
int Disk_SDCardMountCheck(bool *elsewhere = nullptr);
// Unmounts the card folder (lazy, forced); 1 when the unmount succeeded.
int Disk_SDCardUmount();
// Writes a DOS label with one FAT32 (LBA) partition over the whole card;
// fdisk's exit status (0 success).
int Disk_AddSector();
// Partitions the card when partition 1 is missing, then makes a FAT32 file
// system on it; 1 when fdisk (if run) and mkfs.vfat both succeeded, else 0.
int Disk_SDCardFormat();
// One pass of the manager thread over its record (without the pauses that
// separate passes).
void SDCard_ManagePass();
// For tests that drive passes themselves instead of starting the thread:
// sets the runner and starts from a fresh record and counters.
void SDCard_SetRunner(SDCardExecCmdFn execCmd);
