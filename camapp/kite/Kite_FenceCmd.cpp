// Counting-line and fence-region commands: the counting line with its
// schedule, switch and voices, and the fence, exit, loitering and unattended
// regions with their voices and times. Every geometry change rebuilds the
// running fence engine.
//
// Regions arrive in app coordinates, three times the stored 640 x 360
// points; the counting line as cells of a 44 x 36 grid. Geometry outside the
// picture (or a time or voice number the settings file cannot keep) is
// refused: nothing changes and the reply's status says 1 (-1 in a 4-byte one);
// so is a change whose settings cannot be saved.
#include <cstring>
#include <string>

#include "Cfg_Alarm.h"
#include "Cfg_Change.h"
#include "Cfg_Video.h"
#include "Kite_ProcRcvCmd.h"
#include "OTA_Upgrade.h"
#include "VoicePrompt.h"
#include "app_log.h"
#include "cfg_common.h"
#include "fence.h"
#include "le_bytes.h"
#include "mid_utils.h"
#include "root_path.h"
#include "shell_quote.h"
#include "url_allow.h"

namespace {

// The region check lets a far edge equal these bounds, so a region may reach x 640 or y 360 but
// not go beyond.
constexpr uint32_t kPictureW = 640, kPictureH = 360;
// A cell is 640 / 44 points wide, not a whole number, and exactly 360 / 36 = 10 points high.
constexpr int kGridW = 44, kGridH = 36;
// Bytes the URL field takes in a voice request. It starts after a 4-byte head, which puts the
// voice number at byte 4 + 512 = 516.
constexpr size_t kVoiceUrlLen = 512;

// One row per region. The shared set, get and voice handlers find their row by command code and
// then touch only the settings it points to; the member pointers let one body of code work on
// different fields.
struct FenceRegion {
    // A zero voice code goes with a null sound: such a row has no voice command.
    uint32_t setCode, setReply, getCode, getReply, voiceCode, voiceReply;
    // The rows start at 0, 4, 8 and 12, so their points do not overlap. Points 16 and 17 belong to
    // the counting line.
    int firstPoint;                // four points from here
    uint32_t FenceInfoCfg::*sound; // null: the region has no voice
    const char *soundName;
    const char *voiceFile;
    PromptId prompt;
    // The counting line's two voices use 0 and 1, so the rows with a voice start at 2.
    int customStatus;             // voice file OTA_Upgrade writes
    uint32_t FenceInfoCfg::*time; // null: the region has no time
};

// Rows are looked up by request code, not by reply code: the first two share the get reply 0xB050.
const FenceRegion kRegions[] = {
    {0xB051, 0xB052, 0xB049, 0xB050, 0xB053, 0xB054, 0, &FenceInfoCfg::Entersou, "Entersou",
     "/data/config/fence_enter.g711a", PROMPT_FENCE_ENTER, 2, nullptr},
    {0xB057, 0xB058, 0xB055, 0xB050, 0xB059, 0xB060, 4, &FenceInfoCfg::Leavesou, "Leavesou",
     "/data/config/fence_leave.g711a", PROMPT_FENCE_LEAVE, 3, nullptr},
    {0xB069, 0xB070, 0xB067, 0xB068, 0xB071, 0xB072, 8, &FenceInfoCfg::Lingersou, "lingersou",
     "/data/config/fence_linger.g711a", PROMPT_FENCE_LINGER, 4, &FenceInfoCfg::lingertime},
    {0xB063, 0xB064, 0xB061, 0xB062, 0, 0, 12, nullptr, nullptr, nullptr, PROMPT_FENCE_ENTER, 0,
     &FenceInfoCfg::unmantime},
};

// The member pointer chooses which column is compared, so a set code is not mistaken for a get or
// voice code.
const FenceRegion &RegionOf(int command, uint32_t FenceRegion::*code)
{
    for (const FenceRegion &r : kRegions)
        if (r.*code == uint32_t(command))
            return r;
    // An unknown code gets the first row. The codes the dispatch table sends to the shared
    // handlers each have a row; a new one needs a row too, or it would act on the first region.
    return kRegions[0];
}

// Points into the running settings, not a copy: a caller that writes must hand the points to a
// CfgChange first.
FencePointXY *Points(const FenceRegion &r) { return &runVideoCfg.FenceInfo.FencePoint[r.firstPoint]; }

void ReplyStatus(int avIndex, int code, bool ok, const char *handler, int line)
{
    uint8_t status = ok ? 0 : 1;
    Kite_Reply(avIndex, code, &status, 1, handler, line);
}

// The value travels as its 32-bit pattern, low byte first, so -1 goes out as four 0xFF bytes.
void Reply32(int avIndex, int code, int32_t value, const char *handler, int line)
{
    uint8_t reply[4];
    LePut32(reply, uint32_t(value));
    Kite_Reply(avIndex, code, reply, sizeof reply, handler, line);
}

// Removes a voice file and syncs through the runner: the runner's status.
int RemoveVoice(const char *file)
{
    std::string rm = "rm " + ShellQuote(RootCmdPath(file));
    // The result of rm is dropped, so a file that was not there does not count as a failure.
    MID_UTILS_EXEC_CMD_EX(rm.c_str(), "", nullptr);
    return MID_UTILS_EXEC_CMD_EX("sync", "", nullptr);
}

// Downloads a voice file: only a voice-file URL (http or https with a host,
// naming a "g711a" file) reaches the download, so a voice command can never
// stage a firmware package. The download's result, -1 when refused.
int DownloadVoice(const char *url, int customStatus)
{
    if ((!UrlWellFormed(url, "http") && !UrlWellFormed(url, "https")) || strstr(url, "g711a") == nullptr) {
        APP_ELOG_ERROR("voice file URL refused");
        return -1;
    }
    // Has to be set before the call: OTA_Upgrade takes no target argument and picks the voice file
    // to write by this global.
    Custom_status = customStatus;
    return OTA_Upgrade(url);
}

// The URL field of a voice request, cut to 511 characters.
std::string VoiceUrl(const uint8_t *request)
{
    // The length is bounded, so a field without a terminator ends at byte 514 and does not run on
    // into the voice number at 516.
    return std::string(reinterpret_cast<const char *>(request + 4),
                       strnlen(reinterpret_cast<const char *>(request + 4), kVoiceUrlLen - 1));
}

} // namespace

// Reports the counting line, voices, schedule, switch and direction from the running alarm
// settings, with the line's ends scaled to 640 x 360.
int Orv_GetCustom(int avIndex, const void *, int, int, KiteSessionClient *)
{
    const CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    printf("csizeof(CUSTOM_STRUCT)=%d\n", 36);
    printf("start(%d,%d) end(%d,%d) sou %d/%d time %d-%d week %d en %d dir %d\n", c.Start_x, c.Start_y, c.End_x,
           c.End_y, c.Entersou, c.Leavesou, c.start_time, c.end_time, c.week, c.EnAlarm, c.Direction);
    uint8_t reply[36] = {};
    // The stored ends are on a 352 x 288 scale: (176, 144) goes out as (176 * 640 / 352, 144 * 360
    // / 288) = (320, 180). Multiplying before dividing keeps the precision; the rest is cut off.
    // Eight words and three bytes fill 35 of the 36 bytes, and the last stays zero.
    LeWriter(reply, sizeof reply)
        .u32(uint32_t(c.Start_x * 640 / 352))
        .u32(uint32_t(c.Start_y * 360 / 288))
        .u32(uint32_t(c.End_x * 640 / 352))
        .u32(uint32_t(c.End_y * 360 / 288))
        .u32(uint32_t(c.Entersou))
        .u32(uint32_t(c.Leavesou))
        .u32(uint32_t(c.start_time))
        .u32(uint32_t(c.end_time))
        .u8(c.week)
        .u8(c.EnAlarm)
        .u8(c.Direction);
    int r = Kite_SendCmd(avIndex, 0xB006, reply, sizeof reply);
    APP_LOG_INFO("## %s %d failed[%d]  sizeof(custom)=%d ", __func__, __LINE__, r, 36);
    return 0;
}

int Orv_SetCustom(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // A reference to the live switch, so once Set has succeeded the log line below already shows
    // the new value.
    uint8_t &en = runAlarmCfg.CUSTOM_Custom.EnAlarm;
    uint8_t value = KiteReqBytes(request)[4];
    CfgChange change;
    bool ok = change.Set(en, value, customcfgMap);
    if (ok) {
        APP_LOG_INFO("-2--Set CUSTOM_Custom.EnAlarm=%d,%d", value, en);
        ok = change.Save(CFG_ALARM_FILE);
    }
    ReplyStatus(avIndex, 0xB008, ok, __func__, __LINE__);
    return 0;
}

int Orv_SetCustomTime(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    // Each read moves the reader on, so the order of the declarations is the wire layout: start at
    // 0, end at 4, week at 8. Reordering them would swap the fields.
    LeReader in(KiteReqBytes(request) + 4, 9);
    int32_t start = int32_t(in.u32()), end = int32_t(in.u32());
    uint8_t week = in.u8();
    CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    printf("t=%ld \n", long(time(nullptr)));
    printf("week=%d start=%d end=%d\n", week, start, end);
    CfgChange change;
    // The chain stops at the first value that does not fit, so Save is not reached with only part
    // of the schedule taken. The three fields are kept or refused together.
    bool ok = change.Set(c.week, week, customcfgMap) && change.Set(c.start_time, start, customcfgMap) &&
              change.Set(c.end_time, end, customcfgMap) && change.Save(CFG_ALARM_FILE);
    Reply32(avIndex, 0xB014, ok ? 0 : -1, __func__, __LINE__);
    return 0;
}

// Stores the counting line as fence points 16 and 17 in the video settings, whereas its switch and
// schedule live in the alarm settings. The ends are checked as grid cells first and turned into
// picture points only when both pass.
int Orv_SetDraw(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    LeReader in(KiteReqBytes(request) + 4, 20);
    int32_t sx = int32_t(in.u32()), sy = int32_t(in.u32()), ex = int32_t(in.u32()), ey = int32_t(in.u32());
    int32_t dir = int32_t(in.u32());
    FenceInfoCfg &f = runVideoCfg.FenceInfo;
    // Both ends of the range count: 44 and 36 are grid lines on the right and bottom edges,
    // becoming 640 and 360. Negative values must be stopped here, before the casts to unsigned
    // turn them into huge ones.
    auto inGrid = [](int32_t x, int32_t y) { return x >= 0 && x <= kGridW && y >= 0 && y <= kGridH; };
    CfgChange change;
    // The direction word is kept in lingertime2. It comes last in the chain, so a line outside the
    // grid leaves it alone.
    bool ok = inGrid(sx, sy) && inGrid(ex, ey) && change.Set(f.lingertime2, dir, FenceInfoMap);
    if (ok) {
        // Cell (22, 18) becomes (22 * 640 / 44, 18 * 10) = (320, 180); column 1 becomes 14, cut
        // from 14.5. Dividing 640 by 44 first would put column 44 at 616 instead of 640.
        change.Take(f.FencePoint[16]) = {uint32_t(sx * 640 / kGridW), uint32_t(sy * 10)};
        change.Take(f.FencePoint[17]) = {uint32_t(ex * 640 / kGridW), uint32_t(ey * 10)};
        printf("FencePoint16 (%u,%u) FencePoint17 (%u,%u)\n", f.FencePoint[16].x, f.FencePoint[16].y,
               f.FencePoint[17].x, f.FencePoint[17].y);
        ok = change.Save(CFG_VIDEO_FILE);
    }
    // The engine is rebuilt only after the save has succeeded, so it does not start on a line the
    // settings file lacks.
    if (ok)
        fence_svc_install();
    Reply32(avIndex, 0xB012, ok ? 0 : -1, __func__, __LINE__);
    return 0;
}

// Changes one counting-line voice in steps: check the number, save it, remove the old file, then
// download the new one and play the prompt. Number 0 means no voice, so nothing is downloaded.
int Orv_SetCustomVoice(int avIndex, const void *request, int, int, KiteSessionClient *)
{
    const uint8_t *r = KiteReqBytes(request);
    std::string url = VoiceUrl(r);
    uint8_t sound = r[516];
    // Exactly 1 picks the leaving voice; any other value means the entering one. The flag chooses
    // setting, file and prompt together.
    bool leave = r[517] == 1;
    printf("\n Orv_SetCustomVoice str= %s custom_voice->custom_status=%d\n", UrlForLog(url.c_str()).c_str(), r[517]);
    CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    int32_t &stored = leave ? c.Leavesou : c.Entersou;
    const char *file = leave ? "/data/config/leave.g711a" : "/data/config/enter.g711a";
    // Stays 0 when the number equals the stored one: nothing is saved or downloaded then, even if
    // the URL differs.
    int32_t status = 0;
    if (!CfgValueFits(customcfgMap, &stored, sound)) {
        status = -1;
    } else if (stored != sound) {
        // The new number is saved before the voice file changes: one that
        // cannot be saved leaves the voice as it was.
        CfgChange change;
        change.Take(stored) = sound;
        if (!change.Save(CFG_ALARM_FILE)) {
            status = -1;
        } else {
            status = RemoveVoice(file);
            if (sound != 0) {
                // The download's result becomes the reply's status. The number was saved before
                // this step and stays saved whatever comes back.
                status = DownloadVoice(url.c_str(), leave ? 1 : 0);
                if (status == 0)
                    Orv_PlayAudioFile(leave ? PROMPT_LEAVE : PROMPT_ENTER, 1000000);
            } else {
                status = RemoveVoice(file);
            }
        }
    }
    Reply32(avIndex, 0xB010, status, __func__, __LINE__);
    return 0;
}

// Shared by the four region commands, with the command code choosing the row. Turns a corner and a
// size in app coordinates into four stored corners, saves them and rebuilds the engine.
int Orv_SetFenceRegion(int avIndex, const void *request, int, int command, KiteSessionClient *)
{
    const FenceRegion &region = RegionOf(command, &FenceRegion::setCode);
    LeReader in(KiteReqBytes(request) + 4, 16);
    // Held in 64 bits so that x + w and y + h cannot wrap. In 32 bits a huge width could wrap to a
    // small sum and pass the picture check.
    uint64_t x = in.u32(), y = in.u32(), w = in.u32(), h = in.u32();
    printf("## %s %d x=%u y=%u w=%u h=%u\n", __func__, __LINE__, unsigned(x), unsigned(y), unsigned(w), unsigned(h));
    // The sum is divided, not its parts, so only one remainder is lost: x = 1, w = 2 gives 1,
    // where 1 / 3 + 2 / 3 would give 0.
    uint64_t x2 = (x + w) / 3, y2 = (y + h) / 3;
    // Checking the far corner is enough: the values are unsigned, so the near corner cannot lie
    // beyond it.
    bool ok = x2 <= kPictureW && y2 <= kPictureH;
    if (ok) {
        uint32_t X = uint32_t(x / 3), Y = uint32_t(y / 3);
        CfgChange change;
        FencePointXY *p = Points(region);
        // The four points are taken before the first is written, so the change covers their old
        // values as a group.
        for (int i = 0; i < 4; i++)
            change.Take(p[i]);
        // Corners run top left, bottom left, bottom right, top right. x = 300, y = 150, w = 600, h
        // = 450 stores (100, 50), (100, 200), (300, 200), (300, 50). Orv_GetFenceRegion relies on
        // points 0 and 2 being opposite corners.
        p[0] = {X, Y};
        p[1] = {X, uint32_t(y2)};
        p[2] = {uint32_t(x2), uint32_t(y2)};
        p[3] = {uint32_t(x2), Y};
        ok = change.Save(CFG_VIDEO_FILE);
    }
    if (ok)
        fence_svc_install();
    ReplyStatus(avIndex, int(region.setReply), ok, __func__, __LINE__);
    return 0;
}

// Passes everything on unchanged; the command code alone makes this the exit region.
int Orv_SetFenceOutRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetFenceRegion(avIndex, request, length, command, client);
}

int Orv_SetWanderRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetFenceRegion(avIndex, request, length, command, client);
}

int Orv_SetUnmannedRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetFenceRegion(avIndex, request, length, command, client);
}

// The reverse of Orv_SetFenceRegion, shared in the same way. Coordinates come back as multiples of
// 3, so an x sent as 301 is read as 300.
int Orv_GetFenceRegion(int avIndex, const void *, int, int command, KiteSessionClient *)
{
    const FenceRegion &region = RegionOf(command, &FenceRegion::getCode);
    const FenceInfoCfg &f = runVideoCfg.FenceInfo;
    const FencePointXY *p = &f.FencePoint[region.firstPoint];
    uint32_t sound = region.sound != nullptr ? f.*region.sound : 0;
    // Points (100, 50) and (300, 200) give x = 300, y = 150, w = 600, h = 450. The subtraction is
    // unsigned and needs point 2 to be right of and below point 0, or level with it.
    uint32_t x = p[0].x * 3, y = p[0].y * 3, w = (p[2].x - p[0].x) * 3, h = (p[2].y - p[0].y) * 3;
    printf("## %s %d x=%u y=%u w=%u h=%u sound=%u\n", __func__, __LINE__, x, y, w, h, sound);
    uint8_t reply[544] = {};
    // The time is at byte 4, the rectangle at 8 to 23 and the voice number at 536. What lies
    // between stays zero, as does a time or voice the region lacks.
    LeWriter(reply + 4, 20).u32(region.time != nullptr ? f.*region.time : 0).u32(x).u32(y).u32(w).u32(h);
    reply[536] = uint8_t(sound);
    KITE_REPLY(avIndex, int(region.getReply), reply, sizeof reply);
    return 0;
}

int Orv_GetFenceOutRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_GetFenceRegion(avIndex, request, length, command, client);
}

int Orv_GetWanderRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_GetFenceRegion(avIndex, request, length, command, client);
}

int Orv_GetUnmannedRegion(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_GetFenceRegion(avIndex, request, length, command, client);
}

int Orv_SetFenceVoice(int avIndex, const void *request, int, int command, KiteSessionClient *)
{
    const FenceRegion &region = RegionOf(command, &FenceRegion::voiceCode);
    const uint8_t *r = KiteReqBytes(request);
    std::string url = VoiceUrl(r);
    uint8_t sound = r[516];
    printf("## %s %d \n", __func__, __LINE__);
    FenceInfoCfg &f = runVideoCfg.FenceInfo;
    // Needs a row whose sound is not null. The three voice commands in the dispatch table lead to
    // such rows.
    uint32_t &stored = f.*region.sound;
    bool ok = CfgValueFits(FenceInfoMap, &stored, sound);
    if (ok && stored != sound) {
        // The new number is saved before the voice file changes: one that
        // cannot be saved leaves the voice as it was.
        CfgChange change;
        change.Take(stored) = sound;
        ok = change.Save(CFG_VIDEO_FILE);
        if (ok) {
            // The old file goes before the download, so a failed download leaves no old voice
            // standing under the new number.
            RemoveVoice(region.voiceFile);
            printf("\n 2 FenceVoice->custom_sounum= %d  runVideoCfg.FenceInfo.%s=%u\n", sound, region.soundName,
                   stored);
            if (sound != 0) {
                // The result only decides whether the prompt is played; the reply's status tells
                // whether the number was accepted and saved.
                if (DownloadVoice(url.c_str(), region.customStatus) == 0)
                    Orv_PlayAudioFile(region.prompt, 1000000);
            } else {
                RemoveVoice(region.voiceFile);
            }
        }
    }
    ReplyStatus(avIndex, int(region.voiceReply), ok, __func__, __LINE__);
    return 0;
}

int Orv_SetFenceOutVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetFenceVoice(avIndex, request, length, command, client);
}

int Orv_SetWanderVoice(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetFenceVoice(avIndex, request, length, command, client);
}

// The loitering time (units of 30 s) and the unattended time (units of 30 min).
int Orv_SetWanderTime(int avIndex, const void *request, int, int command, KiteSessionClient *)
{
    // A count of units, not seconds: 4 means 2 minutes of loitering, or 2 hours for the unattended
    // region.
    uint32_t value = LeGet32(KiteReqBytes(request) + 4);
    // Any code other than 0xB073 is handled as the unattended time, which is how
    // Orv_SetUnmannedTime can forward here.
    bool wander = command == 0xB073;
    if (wander)
        printf(">>>>>>>>>>>>>>>>>Wandertime->time=%u\n", value);
    uint32_t &field = wander ? runVideoCfg.FenceInfo.lingertime : runVideoCfg.FenceInfo.unmantime;
    CfgChange change;
    const bool ok = change.Set(field, value, FenceInfoMap) && change.Save(CFG_VIDEO_FILE);
    ReplyStatus(avIndex, wander ? 0xB074 : 0xB066, ok, __func__, __LINE__);
    return 0;
}

int Orv_SetUnmannedTime(int avIndex, const void *request, int length, int command, KiteSessionClient *client)
{
    return Orv_SetWanderTime(avIndex, request, length, command, client);
}
