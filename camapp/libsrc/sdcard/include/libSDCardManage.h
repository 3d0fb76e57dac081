// SD-card manager: watches the card, mounts and formats it, and keeps its
// size and state for the recorder and the LAN and app commands.
#pragma once
#include <cstdint>

// SDCardInfo.state bits
enum SDCardState : uint32_t {
    SDCARD_SEEN = 0x01,
    SDCARD_MOUNTED = 0x02,
    SDCARD_FORMAT_REQ = 0x04,
    SDCARD_FULL = 0x08,
    SDCARD_READY = 0x10,  // ready on "/mnt/sdcard"
};

struct SDCardInfo {
    uint32_t totalMB;
    uint32_t freeMB;
    uint32_t state;  // SDCardState bits
};

using SDCardWriteProtectFn = uint64_t (*)(void *arg, int len);
using SDCardExecCmdFn = int (*)(const char *cmd, const char *pattern, int *found);

// Stores the callbacks and starts the detached manager thread; 0 started, the
// negative error when the card lock cannot be made.
int SDCard_Init(SDCardWriteProtectFn writeProtect, SDCardExecCmdFn execCmd);
// Copies the manager's record under its lock; 1.
int SDCard_GetSDCardInfo(SDCardInfo *out);
// Asks the manager thread to format the card (state bit 0x04); 1.
int SDCard_CardFormat(void *arg, int len);
