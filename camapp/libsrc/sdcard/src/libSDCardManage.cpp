#include "libSDCardManage.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "app_log.h"
#include "plat_storage.h"
#include "root_path.h"
#include "shell_quote.h"

namespace {

const char *const kCardDev = "/dev/mmcblk0";
const char *const kCardPart = "/dev/mmcblk0p1";
const char *const kCardDir = "/mnt/sdcard";

pthread_mutex_t g_cardLock = PTHREAD_MUTEX_INITIALIZER;
SDCardInfo g_card{};
SDCardWriteProtectFn pWriteProctecStatus = nullptr; // stored; the board has no such input
SDCardExecCmdFn pSystemCmd = nullptr;
int isMngSDCardRun = 0;
int InsertedMountErrCount = 0;
int g_formatFailures = 0;

// Format requests are numbered (under g_cardLock): a waiter knows its request
// was served only when a format that took it, or a later one, has ended.
struct FormatRuns {
    uint64_t asked = 0;   // the last request's number
    uint64_t taken = 0;   // the last request the running (or last) format took on
    bool running = false; // a format runs (it spans passes: unmount, then format)
    uint64_t ended = 0;   // the last request a finished format served
    bool ok = false;      // whether that format made a file system
} g_format;

int Run(const std::string &cmd)
{
    int found = 0;
    return pSystemCmd != nullptr ? pSystemCmd(cmd.c_str(), "", &found) : -1;
}

bool Exists(const char *absPath) { return access(RootPath(absPath).c_str(), F_OK) == 0; }

uint32_t GetState()
{
    pthread_mutex_lock(&g_cardLock);
    uint32_t s = g_card.state;
    pthread_mutex_unlock(&g_cardLock);
    return s;
}

void SetState(uint32_t set, uint32_t clear)
{
    pthread_mutex_lock(&g_cardLock);
    g_card.state = (g_card.state & ~clear) | set;
    pthread_mutex_unlock(&g_cardLock);
}

void SetSpace(uint32_t total, uint32_t free)
{
    pthread_mutex_lock(&g_cardLock);
    g_card.totalMB = total;
    g_card.freeMB = free;
    pthread_mutex_unlock(&g_cardLock);
}

// A mount-table field with its octal escapes (\040 for a blank) undone.
std::string Unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

void Disk_GetDiskSpace()
{
    if (!(GetState() & SDCARD_READY)) {
        SetSpace(0, 0);
        return;
    }
    std::string dir = RootPath(kCardDir);
    uint64_t total = 0, free = 0;
    if (PLAT_StatFs(dir.c_str(), &total, &free) != 0) {
        int e = errno;
        APP_LOG_ERROR("path:%s, errno: %d, %s", dir.c_str(), e, strerror(e));
        return;
    }
    SetSpace(uint32_t(total / 1048576), uint32_t(free / 1048576));
}

// Takes the pending requests on at the first pass of a format.
void TakeFormatRequests()
{
    pthread_mutex_lock(&g_cardLock);
    if (!g_format.running) {
        g_format.running = true;
        g_format.taken = g_format.asked;
    }
    pthread_mutex_unlock(&g_cardLock);
}

// The format ended (done or given up): its requests are answered, and the
// state word is cleared so the card mounts again, keeping the request bit for
// requests that came while it ran.
void EndFormat(bool ok)
{
    pthread_mutex_lock(&g_cardLock);
    g_format.running = false;
    g_format.ended = g_format.taken;
    g_format.ok = ok;
    g_card.state = g_format.asked > g_format.taken ? uint32_t(SDCARD_FORMAT_REQ) : 0u;
    pthread_mutex_unlock(&g_cardLock);
}

void FormatStep()
{
    bool elsewhere = false;
    int ret = Disk_SDCardMountCheck(&elsewhere);
    APP_LOG_INFO("Mountcheck ret =%d,sdcard mount static= %d", ret, (GetState() & SDCARD_MOUNTED) ? 1 : 0);
    if (ret == SDCARD_MOUNT_NOT_THERE) {
        SetState(0, SDCARD_MOUNTED);
        sleep(1);
        // A partition that is mounted somewhere else is in use: never format it.
        int ok = elsewhere ? 0 : Disk_SDCardFormat();
        sleep(1);
        if (ok == 1) {
            APP_LOG_INFO("SDCardFormat succ");
            g_formatFailures = 0;
            EndFormat(true);
        } else {
            g_formatFailures++;
            APP_LOG_ERROR("Format SDCard Error!");
            if (g_formatFailures > 3) {
                g_formatFailures = 0;
                EndFormat(false);
            }
        }
    } else if (ret == SDCARD_MOUNT_OK) {
        SetState(0, SDCARD_READY);
        Run("cd /");
        printf("Disk_SDCardUmount ing.......\n");
        if (Disk_SDCardUmount() != 1)
            Disk_SDCardUmount();
    }
}

// A new format request: its number.
uint64_t AskFormat()
{
    pthread_mutex_lock(&g_cardLock);
    const uint64_t n = ++g_format.asked;
    g_card.state |= SDCARD_FORMAT_REQ;
    pthread_mutex_unlock(&g_cardLock);
    return n;
}

void *SDCard_ManageThread(void *)
{
    pthread_setname_np(pthread_self(), "SDCard_Manage"); // "SDCard_ManageThread" is over the 15-byte limit
    isMngSDCardRun = 1;
    while (isMngSDCardRun) {
        usleep(200 * 1000);
        sleep(1);
        SDCard_ManagePass();
    }
    return nullptr;
}

} // namespace

int Disk_SDCardMountCheck(bool *elsewhere)
{
    if (elsewhere)
        *elsewhere = false;
    std::ifstream f(RootPath("/proc/mounts"));
    if (!f)
        return SDCARD_MOUNT_UNKNOWN;
    const std::string part = RootPath(kCardPart), dir = RootPath(kCardDir);
    std::string line;
    bool any = false, here = false;
    while (std::getline(f, line)) {
        any = true;
        std::istringstream in(line);
        std::string dev, mnt;
        if (!(in >> dev >> mnt) || Unescape(dev) != part)
            continue;
        if (Unescape(mnt) == dir)
            here = true;
        else if (elsewhere)
            *elsewhere = true;
    }
    if (!any)
        return SDCARD_MOUNT_UNKNOWN;
    return here ? SDCARD_MOUNT_OK : SDCARD_MOUNT_NOT_THERE;
}

int Disk_SDCardUmount()
{
    Run("cd /");
    if (Run("umount -rlf " + ShellQuote(RootCmdPath(kCardDir))) != 0)
        return 0;
    sleep(1);
    Run("sync");
    return 1;
}

int Disk_AddSector()
{
    // New DOS label, primary partition 1 over the whole card, type c (FAT32
    // LBA), write.
    return Run("printf 'o\\nn\\np\\n1\\n\\n\\nt\\nc\\nw\\n' | fdisk " + ShellQuote(RootCmdPath(kCardDev)));
}

int Disk_SDCardFormat()
{
    if (!Exists(kCardPart)) {
        int st = Disk_AddSector();
        APP_LOG_INFO("sdcard add sector");
        if (st != 0) {
            APP_LOG_ERROR("Format Storage Failed");
            return 0;
        }
    }
    std::string cmd = "mkfs.vfat -F 32 " + ShellQuote(RootCmdPath(kCardPart));
    APP_LOG_INFO("Enter SDCardFomat %s", cmd.c_str());
    int st = Run(cmd);
    sleep(1);
    Run("sync");
    APP_LOG_INFO("Leave SDCardFomat OK=%d", st);
    return st == 0 ? 1 : 0;
}

void SDCard_ManagePass()
{
    if (GetState() & SDCARD_FORMAT_REQ) {
        TakeFormatRequests();
        FormatStep();
        return;
    }
    if (!Exists(kCardDev)) {
        SetState(0, ~0u);
        if (Disk_SDCardMountCheck() == SDCARD_MOUNT_OK) {
            Disk_SDCardUmount();
            APP_LOG_INFO("SDCard is  removed");
        }
        SetSpace(0, 0);
        return;
    }
    if (!(GetState() & SDCARD_SEEN)) {
        bool elsewhere = false;
        int isMount = Disk_SDCardMountCheck(&elsewhere);
        APP_LOG_INFO("mountcheck isMount=%d", isMount);
        if (isMount == SDCARD_MOUNT_NOT_THERE) {
            if (InsertedMountErrCount++ > 3) {
                // A card that never mounts gets a file system, unless its
                // partition is in use elsewhere.
                if (!elsewhere) {
                    if (Disk_SDCardFormat() == 1)
                        sleep(3);
                    else
                        APP_LOG_ERROR("Format cmd failed ");
                }
                InsertedMountErrCount = 0;
            }
            Run("mount -t vfat " + ShellQuote(RootCmdPath(kCardPart)) + " " + ShellQuote(RootCmdPath(kCardDir)));
            sleep(1);
            Run("sync");
        } else if (isMount == SDCARD_MOUNT_OK) {
            InsertedMountErrCount = 0;
            SetState(SDCARD_SEEN | SDCARD_MOUNTED | SDCARD_READY, 0);
        } else {
            InsertedMountErrCount = 0;
        }
    }
    Disk_GetDiskSpace();
}

void SDCard_SetRunner(SDCardExecCmdFn execCmd)
{
    pSystemCmd = execCmd;
    InsertedMountErrCount = 0;
    g_formatFailures = 0;
    pthread_mutex_lock(&g_cardLock);
    g_card = SDCardInfo{};
    g_format = FormatRuns{};
    pthread_mutex_unlock(&g_cardLock);
}

int SDCard_Init(SDCardWriteProtectFn writeProtect, SDCardExecCmdFn execCmd)
{
    APP_LOG_INFO("SDCard_Init");
    pWriteProctecStatus = writeProtect;
    SDCard_SetRunner(execCmd);
    pthread_t tid;
    int ret = pthread_create(&tid, nullptr, SDCard_ManageThread, &g_card);
    if (ret == 0)
        pthread_detach(tid);
    return ret;
}

int SDCard_GetSDCardInfo(SDCardInfo *out)
{
    pthread_mutex_lock(&g_cardLock);
    *out = g_card;
    pthread_mutex_unlock(&g_cardLock);
    return 1;
}

int SDCard_CardFormat(void *, int)
{
    AskFormat();
    return 1;
}

int SDCard_FormatAndWait(int timeoutMs)
{
    if (!(GetState() & SDCARD_READY))
        return -1;
    const uint64_t request = AskFormat();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ended = false, ok = false, ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pthread_mutex_lock(&g_cardLock);
        ended = g_format.ended >= request;
        ok = g_format.ok;
        ready = (g_card.state & SDCARD_READY) != 0;
        pthread_mutex_unlock(&g_cardLock);
        if (ended && (!ok || ready))
            break;
        usleep(100 * 1000);
    }
    APP_LOG_INFO("SD format request %llu: %s", static_cast<unsigned long long>(request),
                 !ended ? "no outcome in time"
                 : ok   ? "formatted"
                        : "failed");
    return ended && ok && ready ? 0 : -1;
}
