// Settings-port commands of firmware and logo upload (23) and the recorder's
// update (18).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Cfg_Change.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Video.h"
#include "Net_Thread.h"
#include "OTA_Upgrade.h"
#include "Private_Handlers.h"
#include "UpdatePause.h"
#include "app_log.h"
#include "app_md5.h"
#include "mid_utils.h"
#include "osd.h"
#include "root_path.h"
#include "shell_quote.h"
#include "sleep.h"
#include "utf8_text.h"

namespace {

constexpr const char *kFirmwareFile = "/data/update.zip";
constexpr const char *kLogoPackage = "/tmp/update.tgz";
constexpr size_t kDataAt = 102;
constexpr const char *kChunkMisfit = "the chunk's length is not the data that came";
// A transfer silent for longer than this loses its pause (the services it
// paused start again); its next request decides whether it goes on.
constexpr int kSilenceMs = 5000;
// A transfer must be done within kLimitBaseMs plus its size at kLimitRate
// bytes a second (a PC tool on a poor Wi-Fi link sends 1 KiB chunks faster
// than that, and the base leaves room for two silences the sender resumes
// after): a sender that keeps a transfer alive with a datagram now and then
// cannot keep the services paused for as long as it likes.
constexpr int64_t kLimitBaseMs = 20000;
constexpr int64_t kLimitRate = 32 * 1024;
// The two images a logo package installs, by member name.
constexpr struct {
    const char *member;
    const char *path;
} kLogoImages[] = {{"tulm.png", "/data/tulm.png"}, {"tulm_sub.png", "/data/tulm_sub.png"}};
constexpr size_t kLogoImageMax = 1 << 20;

// The upload in progress: the settings thread's requests and the watch of
// its time limit, under g_guard.m.
struct Upload {
    uint8_t upgrade_st = 0; // 1 while a transfer is open
    uint8_t updateflag = 0; // 1 once firmware was verified: later uploads wait for the reboot
    bool dropped = false;   // a transfer was dropped at its time limit since the last request
    uint64_t pause = 0;     // the transfer's UpdatePause ticket (0 none)
    // When the transfer's time limit passes.
    std::chrono::steady_clock::time_point deadline{};
    int64_t fw_total_sz = 0, fw_offset = 0;
    uint64_t last_stamp = 0;
    int resends = 0;
    char otaFileName[128] = {};
    FILE *p_upgrade_fd = nullptr;
    MD5_CTX ctx{};
    bool logo = false;
} g_up;

// A transfer's time limit is watched on a thread of its own: a sender that
// went quiet sends no request that could find the limit passed, and what it
// sent would stay on /data, with the services paused anew by its next
// datagram, until one came.
struct Guard {
    std::mutex m;
    std::condition_variable cv; // a transfer opened: its limit to watch
    bool watching = false;
};
// Never destroyed: the watcher may still wait on it while the program exits.
Guard &g_guard = *new Guard;

std::string TargetPath() { return RootPath(g_up.logo ? kLogoPackage : kFirmwareFile); }

// Ends the open transfer; discard removes what was received.
void CloseTransfer(bool discard)
{
    if (g_up.p_upgrade_fd != nullptr)
        fclose(g_up.p_upgrade_fd);
    g_up.p_upgrade_fd = nullptr;
    g_up.upgrade_st = 0;
    if (discard)
        remove(TargetPath().c_str());
}

// The services a transfer pauses: a logo transfer none, though its silence
// is watched all the same.
unsigned PausedFor(bool logo)
{
    return logo ? 0u : UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_RTSP_FEEDERS;
}

// The transfer ended without the reboot: what it paused runs again.
void ResumeServices()
{
    UpdatePause_End(g_up.pause);
    g_up.pause = 0;
}

// Milliseconds left of the open transfer's time limit (0 once it passed).
int LimitLeftMs()
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(g_up.deadline - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(left.count(), 0));
}

// Pauses the services of the open transfer for the rest of its time limit.
void PauseServices() { g_up.pause = UpdatePause_Begin(PausedFor(g_up.logo), kSilenceMs, std::max(LimitLeftMs(), 1)); }

// Under g_guard.m: the open transfer is over its time limit. What it
// received goes and what it paused runs again.
void DropOverLimit()
{
    APP_LOG_ERROR("[%s %d] upload not done within its time limit: dropped\n", __func__, __LINE__);
    CloseTransfer(true);
    ResumeServices();
    g_up.dropped = true;
}

void WatchLimit()
{
    std::unique_lock<std::mutex> lock(g_guard.m);
    for (;;) {
        if (g_up.upgrade_st == 1 && LimitLeftMs() == 0)
            DropOverLimit();
        if (g_up.upgrade_st == 1)
            g_guard.cv.wait_until(lock, g_up.deadline);
        else
            g_guard.cv.wait(lock);
    }
}

// Under g_guard.m: a transfer was opened.
void WatchTransfer()
{
    if (!g_guard.watching) {
        std::thread(WatchLimit).detach();
        g_guard.watching = true;
    }
    g_guard.cv.notify_all();
}

int SendReply(const PrivRequest &rq, uint32_t cmd, bool ok)
{
    uint8_t ack[PRIV_ACK_LEN];
    PrivBuildAck(ack, cmd, rq.head.Stamp, ok);
    return Private_Packet_Sendto(rq.sock, ack, int(sizeof ack), &rq.to);
}

// The completion message, three times a second apart; false when a send failed.
bool SendCompletion(const PrivRequest &rq)
{
    for (int i = 0; i < 3; i++) {
        if (SendReply(rq, CMD_RESET_DEVICE, true) < 0) {
            APP_LOG_ERROR("UpdateDevice cmd send failed! ");
            return false;
        }
        if (i < 2)
            MsSleep(1000);
    }
    return true;
}

void RunLine(const std::string &line) { MID_UTILS_EXEC_CMD_EX(line.c_str(), "", nullptr); }

// Opens a transfer on its first request; false when it could not (nothing is
// sent then, except the failed acknowledgement's log).
bool StartTransfer(const PrivRequest &rq, uint32_t fileSize, const char *version)
{
    printf("[%s %d] upgrade shake hand ver=%s,stamp=%lld ... \n", __func__, __LINE__, version,
           static_cast<long long>(rq.head.Stamp));
    const bool logo = strstr(version, "LOGO") != nullptr;
    if (!logo)
        RunLine("rm -rf " + ShellQuote(RootCmdPath("/data")) + "/*.zip");
    struct statvfs vfs {};
    const uint64_t avail =
        statvfs(RootPath("/data").c_str(), &vfs) == 0 ? uint64_t(vfs.f_bavail) * uint64_t(vfs.f_bsize) : 0;
    if (avail < fileSize) {
        printf("[%s %d] availableDisk < OTA file size ! \r\n", __func__, __LINE__);
        return false;
    }
    if (SendReply(rq, CMD_NVR_UPDATE, true) < 0) {
        printf("[%s %d] Upgrade Device cmd send failed! \n", __func__, __LINE__);
        return false;
    }
    g_up.logo = logo;
    g_up.resends = 0;
    g_up.last_stamp = rq.head.Stamp;
    g_up.fw_total_sz = fileSize;
    g_up.fw_offset = 0;
    snprintf(g_up.otaFileName, sizeof g_up.otaFileName, "%s", version);
    g_up.p_upgrade_fd = fopen(TargetPath().c_str(), "w+b");
    if (g_up.p_upgrade_fd == nullptr) {
        printf("[%s %d] open up fd failed! \r\n", __func__, __LINE__);
        return false;
    }
    g_up.upgrade_st = 1;
    MD5_Init(&g_up.ctx);
    if (!logo)
        APP_LOG_ERROR("UDP_PCUpdateDevice <<<<");
    g_up.deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kLimitBaseMs + int64_t(fileSize) * 1000 / kLimitRate);
    WatchTransfer();
    PauseServices();
    return true;
}

bool InstallFirmware(const PrivRequest &rq, const std::string &digest)
{
    const std::string named = RootPath("/data/dravelpak-" + digest + ".zip");
    if (rename(RootPath(kFirmwareFile).c_str(), named.c_str()) != 0) {
        APP_LOG_ERROR("UpdateDevice rename failed! ");
        remove(RootPath(kFirmwareFile).c_str());
        return false;
    }
    // The boot loader's request goes first: a completion is only sent for
    // an update that will happen.
    if (Upgrade_WriteRequest() != 0) {
        remove(named.c_str());
        return false;
    }
    // The queued cloud clips go only now, for an update that will happen: a
    // refused or broken upload keeps them.
    RunLine("rm " + ShellQuote(RootCmdPath("/data/cloud")) + " -r");
    g_up.updateflag = 1;
    UpdatePause_Commit(g_up.pause);
    if (SendCompletion(rq))
        Upgrade_Reboot();
    else
        ResumeServices(); // the package installs at the next start
    return true;
}

bool InstallLogo(const PrivRequest &rq)
{
    ResumeServices();
    const int installed = Logo_InstallPackage(RootPath(kLogoPackage).c_str());
    remove(RootPath(kLogoPackage).c_str());
    if (installed <= 0)
        return false;
    // Logos from /data only once the device file says so: a start takes them
    // from there by it.
    CfgChange change;
    change.Take(runDeviceCfg.LogoPathChange) = 1;
    if (!change.Save(CFG_DEVICE_FILE))
        return false;
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    snprintf(o.LogoFile, sizeof o.LogoFile, "/data/tulm.png");
    snprintf(o.SubLogoFile, sizeof o.SubLogoFile, "/data/tulm_sub.png");
    if (runDeviceCfg.EnableLogo == 1) {
        osd_logo_close(0);
        osd_logo_close(1);
        ORV_Open_LogoOsd();
    }
    printf("[%s %d] \n change logo ok!\n", __func__, __LINE__);
    SendCompletion(rq);
    return true;
}

// Octal number field of a tar header.
uint64_t TarNumber(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n && p[i] >= '0' && p[i] <= '7'; i++)
        v = v * 8 + uint64_t(p[i] - '0');
    return v;
}

// The install path of a member the package may carry, or nullptr.
const char *LogoTarget(const std::string &name)
{
    if (name.find("..") != std::string::npos)
        return nullptr;
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const auto &img : kLogoImages)
        if (base == img.member)
            return img.path;
    return nullptr;
}

bool IsPng(const std::vector<uint8_t> &b)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return b.size() > sizeof sig && memcmp(b.data(), sig, sizeof sig) == 0;
}

bool WriteReplacing(const char *absPath, const std::vector<uint8_t> &b)
{
    const std::string path = RootPath(absPath), part = path + ".part";
    FILE *f = fopen(part.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    if (fclose(f) != 0 || !ok || rename(part.c_str(), path.c_str()) != 0) {
        remove(part.c_str());
        return false;
    }
    return true;
}

} // namespace

int Logo_InstallPackage(const char *tgzPath)
{
    gzFile gz = gzopen(tgzPath, "rb");
    if (gz == nullptr)
        return -1;
    int installed = 0;
    uint8_t h[512];
    while (gzread(gz, h, sizeof h) == int(sizeof h) && h[0] != '\0') {
        const std::string name(reinterpret_cast<const char *>(h), strnlen(reinterpret_cast<const char *>(h), 100));
        const uint64_t size = TarNumber(h + 124, 12);
        const uint64_t padded = (size + 511) / 512 * 512;
        const bool regular = h[156] == '0' || h[156] == '\0';
        const char *target = regular ? LogoTarget(name) : nullptr;
        if (target != nullptr && size <= kLogoImageMax) {
            std::vector<uint8_t> body(padded);
            if (gzread(gz, body.data(), unsigned(padded)) != int(padded))
                break;
            body.resize(size);
            if (!IsPng(body) || !WriteReplacing(target, body)) {
                APP_LOG_ERROR("logo member %s refused\n", name.c_str());
                continue;
            }
            installed++;
            continue;
        }
        APP_LOG_INFO("logo package member %s left out\n", name.c_str());
        if (padded > 0 && gzseek(gz, z_off_t(padded), SEEK_CUR) < 0)
            break;
    }
    gzclose(gz);
    return installed;
}

int UDP_PCUpdateDevice(const PrivRequest &rq)
{
    std::lock_guard<std::mutex> lock(g_guard.m);
    if (g_up.updateflag == 1)
        return 0;
    LeReader r(rq.msg, rq.len);
    r.skip(PRIV_HEAD_LEN);
    const uint32_t fileSize = r.u32();
    const uint16_t pktLen = r.u16();
    char version[33] = {}, md5[33] = {};
    r.text(version, sizeof version, 32).text(md5, sizeof md5, 32);
    // The command table holds rq.len to kDataAt at least.
    const bool fits = pktLen == rq.len - kDataAt;

    // A transfer over its time limit is dropped (the watch may not have
    // come to it yet). The first request after the drop that carries data
    // is a chunk of that transfer: it is told so. One without data is the
    // handshake of a new upload.
    if (g_up.upgrade_st == 1 && LimitLeftMs() == 0)
        DropOverLimit();
    const bool afterDrop = std::exchange(g_up.dropped, false);
    if (afterDrop && pktLen > 0) {
        if (SendReply(rq, CMD_NVR_UPDATE, false) < 0)
            printf("[%s %d] UpdateDevice response socket failed! \n", __func__, __LINE__);
        return -1;
    }
    // A transfer gone silent has had its pause end (its services run again).
    // Flag 0 keeps it, paused anew, without an answer; Flag 1 abandons it and
    // starts a new one with this request.
    if (fits && g_up.upgrade_st == 1 && !UpdatePause_KeepAlive(g_up.pause)) {
        printf("%s, upgrade timeout 6s... ! \n", __func__);
        if (rq.head.Flag == 0) {
            PauseServices();
            printf("[%s %d] upgrade wait for again. ! \n", __func__, __LINE__);
            return 0;
        }
        if (rq.head.Flag == 1) {
            CloseTransfer(true);
            ResumeServices();
            printf("[%s %d] upgrade reset ! \n", __func__, __LINE__);
        }
    }

    if (g_up.upgrade_st == 0) {
        // No transfer to fail: refused unanswered. The version text is kept
        // and logged.
        if (!fits || !Utf8TextValid(version, strlen(version))) {
            Priv_Refuse(rq, fits ? "a version that is not UTF-8 text" : kChunkMisfit);
            return -1;
        }
        if (!StartTransfer(rq, fileSize, version))
            CloseTransfer(true);
        return 0;
    }

    APP_LOG_DEBUG("[%s %d] size=%lld pkt=%u ver=%s\n", __func__, __LINE__, static_cast<long long>(g_up.fw_total_sz),
                  pktLen, version);
    bool ok = true;
    // The length must be the data that came and, for a chunk to write, lie
    // within the announced size; the transfer fails on it, so the sender
    // learns at once.
    const bool resend = fits && rq.head.Stamp == g_up.last_stamp;
    const char *refused = nullptr;
    if (!fits)
        refused = kChunkMisfit;
    else if (!resend && g_up.fw_offset + pktLen > g_up.fw_total_sz)
        refused = "a chunk beyond the announced size";
    if (refused != nullptr) {
        Priv_Refuse(rq, refused);
        CloseTransfer(true);
        ok = false;
    } else if (resend) {
        g_up.resends++;
        printf("[%s %d] Err packet cnt=%d,stamp=%lld. \n", __func__, __LINE__, g_up.resends,
               static_cast<long long>(rq.head.Stamp));
    } else {
        // Flushed before the acknowledgement, so a full disk shows here.
        size_t nw = fwrite(rq.msg + kDataAt, 1, pktLen, g_up.p_upgrade_fd);
        if (fflush(g_up.p_upgrade_fd) != 0)
            nw = 0;
        if (nw != pktLen) {
            printf("[%s %d] ---------------wrong! rcv len != nw:%zu ----------------\n", __func__, __LINE__, nw);
            CloseTransfer(true);
            ok = false;
        } else {
            g_up.last_stamp = rq.head.Stamp;
            g_up.fw_offset += pktLen;
            MD5_Update(&g_up.ctx, rq.msg + kDataAt, pktLen);
            if (g_up.fw_offset >= g_up.fw_total_sz) {
                CloseTransfer(false);
                const std::string digest = MD5_FinalHex(&g_up.ctx);
                if (digest != md5) {
                    printf("[%s %d] \n MD5 check err!\n", __func__, __LINE__);
                    remove(TargetPath().c_str());
                    ok = false;
                } else if (g_up.logo ? InstallLogo(rq) : InstallFirmware(rq, digest)) {
                    return 0;
                } else {
                    ok = false;
                }
            }
        }
    }
    // Every failure ends the transfer: what it paused runs again.
    if (!ok)
        ResumeServices();
    if (SendReply(rq, CMD_NVR_UPDATE, ok) < 0)
        printf("[%s %d] UpdateDevice response socket failed! \n", __func__, __LINE__);
    return ok ? 0 : -1;
}

int Priv_RecordRecorder(const char *ip)
{
    const std::string flag = ShellQuote(RootCmdPath("/tmp/eth0_up.txt"));
    RunLine(Get_Network_Status() == NETWORK_WIRED ? "touch " + flag : "rm " + flag);
    char text[16] = {};
    snprintf(text, sizeof text, "%s", ip);
    FILE *f = fopen(RootPath("/etc/serverip.txt").c_str(), "w");
    if (f == nullptr) {
        APP_LOG_ERROR("[%s %d] The dest file failed to open!\n", __func__, __LINE__);
        return -1;
    }
    const bool written = fwrite(text, 1, sizeof text, f) == sizeof text;
    if (fclose(f) != 0 || !written) {
        APP_LOG_ERROR("[%s %d] The dest file failed to open!\n", __func__, __LINE__);
        return -1;
    }
    APP_LOG_INFO("[%s %d] iPAddr = %s\n", __func__, __LINE__, text);
    return 0;
}

void Priv_StartRecorderUpdater()
{
    MsSleep(1000);
    const int ret = MID_UTILS_EXEC_CMD_EX("orvane_UpdateStart", "", nullptr);
    APP_LOG_INFO("[%s %d] Cmd orvane_UpdateStart ret===%d\n", __func__, __LINE__, ret);
}

int UDP_NvrUpdateDevice(const PrivRequest &rq)
{
    APP_LOG_INFO("[%s %d] ########MSG_UPdate#########\n", __func__, __LINE__);
    char ip[16] = {};
    inet_ntop(AF_INET, &rq.to.sin_addr, ip, sizeof ip);
    if (Priv_RecordRecorder(ip) != 0)
        return -1;
    uint8_t reply[PRIV_ACK_LEN];
    LeWriter w(reply, sizeof reply);
    PrivPutHead(w, {1, CMD_NVR_UPDATE, 0, 1, 0, 0, 0});
    w.zeros(8);
    if (Priv_PlainSend(rq, reply, sizeof reply) < 0) {
        APP_LOG_ERROR("[%s %d] UpdateDevice cmd send failed! \n", __func__, __LINE__);
        return -1;
    }
    APP_LOG_INFO("[%s %d] UpdateDevice Complete !! \n", __func__, __LINE__);
    Priv_StartRecorderUpdater();
    return 0;
}
