/*
 * Turns settings into text or logo bitmaps, puts each in a platform region and attaches that
 * region to an encoder channel. Text takes one path: format the string, draw it into a Text
 * canvas, then create or reuse the region, attach it and set its bitmap. Two threads later redraw
 * the clock texts in place through RedrawRegion, without creating or attaching again. They share
 * one run flag, lock and condition, and find their work through g_timeHandle and g_onvifItems. A
 * region must exist before its set, close or redraw calls, and the threads must have ended before
 * osd_deinit destroys regions.
 */
#include "osd.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "Cfg_Deviceinfo.h"
#include "Cfg_Video.h"
#include "app_log.h"
#include "mi_rgn.h"
#include "osd_font.h"
#include "osd_png.h"
#include "utf8_gb2312.h"

// Read afresh each time the text is formatted, so a new value shows at the next redraw.
int timepattern = 24;

namespace {

// The stream number is added to these bases, giving 88 and 89, 90 and 91, 92 and 93. The gaps hold
// exactly two streams: a third would give 88 + 2 = 90, the main stream's name.
constexpr int kTimeHandle = 88, kNameHandle = 90, kLogoHandle = 92;
constexpr int kStreams = 2;
// Bound of the loops that index the OnvifOsd array, which must hold at least this many items.
constexpr int kOnvifItems = 4;
// Byte written for the pixels of a glyph; the rest of the canvas stays 0.
constexpr int kTextColour = 255;

// Written by osd_init and set_osd_enformt and read by the clock thread on each pass, so a change
// appears within about a second without recreating the region.
std::atomic<uint8_t> g_dateOrder{0};
// Run flag of both threads. osd_deinit clears it under updateOsdLock, so a thread that is about to
// wait can't miss the change.
std::atomic<int> bThreadStart{0};
std::atomic<int> g_wait{0};
// Shared by both update threads. The threads run for the life of the
// process, so neither they nor the lock and condition they wait on are ever
// destroyed: a process that ends without osd_deinit would otherwise destroy
// a condition its threads still wait on (glibc then blocks the exit).
std::mutex &updateOsdLock = *new std::mutex;
std::condition_variable &updateOsdCond = *new std::condition_variable;
std::thread &g_timeThread = *new std::thread, &g_onvifThread = *new std::thread;
// 88 + stream while the stream's date-time shows, -1 otherwise.
std::atomic<int> g_timeHandle[kStreams] = {-1, -1};
// The ONVIF items' current date order and time mode.
int g_onvifDateOrder = 0, g_onvifTimeMode = 0;

// Indexed by weekday with 0 as Sunday, the numbering of tm_wday.
const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The stream number serves directly as the encoder channel number, on device 0.
MDP_CHN_S Chn(int stream) { return {EI_ID_VENC, 0, stream}; }

// Glyphs have 16 rows, so text is 64 pixels high on the main stream and 32 on the second. 64 is
// also the canvas height draw_text reports, so a larger scale would lose its lower rows here.
int Scale(int stream) { return stream == 0 ? 4 : 2; }

void LogFail(const char *func, int line, const char *op, int ret)
{
    APP_LOG_ERROR("[%s %d] Failed at %s: LINE: %d  (ret:0x%#x!)", func, line, op, line, ret);
}
// Logs a failed platform call and returns its code from the enclosing function, so the steps after
// it don't run. It can only be used in functions returning int. The do-while form makes it a
// single statement, which lets it follow an if without braces.
#define OSD_CALL(op, call)                                                                                             \
    do {                                                                                                               \
        int ret_ = (call);                                                                                             \
        if (ret_ != EI_SUCCESS) {                                                                                      \
            LogFail(__func__, __LINE__, op, ret_);                                                                     \
            return ret_;                                                                                               \
        }                                                                                                              \
    } while (0)

// The picture size of a stream format code (0 x 0 for codes without one).
void FormatSize(int code, int *w, int *h)
{
    struct Size {
        int w, h;
    };
    // Codes missing from the switch, such as 2, 4 and 5, leave 0 x 0, which sends Clamp to the
    // configured size.
    Size s{0, 0};
    switch (code) {
    case 0:
    case 1:
    case 3:
    case 13: s = {640, 360}; break;
    case 6: s = {1280, 720}; break;
    case 7: s = {1920, 1080}; break;
    case 8: s = {2304, 1296}; break;
    case 9: s = {2560, 1440}; break;
    case 10: s = {2880, 1620}; break;
    case 11: s = {2592, 1944}; break;
    case 12: s = {3840, 2160}; break;
    default: break;
    }
    *w = s.w;
    *h = s.h;
}

// Keeps a bitmap inside the picture and writes the position back. Codes
// without a size use the stream's own configured size.
void Clamp(int stream, VideoOsdPara *p, int bw, int bh)
{
    int pw, ph;
    FormatSize(p->streamFormat, &pw, &ph);
    if (pw == 0 || ph == 0) {
        const VideoStreamInfo &s = stream == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream;
        pw = int(s.Width);
        ph = int(s.Height);
    }
    // With format code 7 (1920 x 1080) and scale 4, a six-letter name gives a canvas 320 wide and
    // 64 high. A request for x 1800, y 1050 then becomes x 1600, y 1016.
    if (p->x + bw > pw)
        p->x = pw - bw;
    if (p->y + bh > ph)
        p->y = ph - bh;
    // This has to follow the right and bottom limits: a bitmap wider than the picture makes pw -
    // bw negative, and it must then start at 0 and not at a negative position.
    p->x = std::max(p->x, 0);
    p->y = std::max(p->y, 0);
}

// A text canvas of draw_text, freed with the object.
struct Text {
    // The object owns the canvas, so it must not be copied: both copies would free the same
    // memory.
    uint8_t *canvas = nullptr;
    int size = 0, width = 0, height = 0;
    // Call this once per object. draw_text clears its outputs before allocating, so a second call
    // would lose the first canvas without freeing it. After a failure canvas is null, which is
    // what the callers of DrawDateTime test.
    int Draw(const char *text, int scale)
    {
        return draw_text(text, &canvas, &size, &width, &height, kTextColour, scale);
    }
    ~Text() { free(canvas); }
};

// The region's size is set here from the first bitmap. Later texts may have another width, which
// RedrawRegion cuts or pads to fit.
int CreateRegion(int handle, uint32_t format, int w, int h)
{
    RGN_ATTR_S attr{};
    attr.enType = OVERLAY_RGN;
    attr.stOverlay = {format, {uint32_t(w), uint32_t(h)}, 2};
    return EI_MI_RGN_Create(handle, &attr);
}

// Position belongs to the attachment and not to the region, so showing a hidden overlay again can
// also move it.
int Attach(int handle, int stream, int x, int y)
{
    RGN_CHN_ATTR_S attr{};
    attr.bShow = EI_TRUE;
    attr.enType = OVERLAY_RGN;
    attr.unChnAttr.stOverlayChn = {{x, y}, 255, 0, 1};
    MDP_CHN_S chn = Chn(stream);
    return EI_MI_RGN_AddToChn(handle, &chn, &attr);
}

int Detach(int handle, int stream)
{
    MDP_CHN_S chn = Chn(stream);
    return EI_MI_RGN_DelFromChn(handle, &chn);
}

int SetBitmap(int handle, uint32_t format, int w, int h, void *data)
{
    BITMAP_S bmp{format, uint32_t(w), uint32_t(h), data};
    return EI_MI_RGN_SetBitMap(handle, &bmp);
}

// Copies a text canvas into the region's canvas row by row (either may be the
// wider or taller) and publishes it.
int RedrawRegion(int handle, const Text &t)
{
    RGN_CANVAS_INFO_S info{};
    int ret = EI_MI_RGN_GetCanvInfo(handle, &info);
    if (ret != EI_SUCCESS)
        return ret;
    auto *dst = reinterpret_cast<uint8_t *>(info.ulVirtAddr);
    // The narrower of the two widths is copied: more would run past the region's row, or past the
    // text's row into its next one.
    size_t cols = std::min<size_t>(info.stSize.u32Width, size_t(t.width));
    for (uint32_t r = 0; r < info.stSize.u32Height; r++) {
        uint8_t *row = dst + size_t(r) * info.u32Stride;
        // The whole stride is cleared first, and rows below the text stay cleared, so nothing of a
        // longer earlier text remains beside a shorter new one.
        memset(row, 0, info.u32Stride);
        if (int(r) < t.height)
            memcpy(row, t.canvas + size_t(r) * t.width, cols);
    }
    return EI_MI_RGN_UpdateCanv(handle);
}

void DrawDateTime(Text &t, int dateOrder, int stream)
{
    // Usual texts are far below 64 bytes: ten for the date, eleven for the time, three for the
    // weekday and two pairs of blanks make 28.
    char buf[64];
    GlobalTimeValues now;
    osd_format_date_time(buf, dateOrder, *Get_GlobalTimeValues(&now));
    t.Draw(buf, Scale(stream));
}

// The logo as RGBA (a PNG without alpha gets an opaque one).
bool LoadLogo(const char *path, PngImage &img, std::unique_ptr<uint8_t[], decltype(&free)> &rgba)
{
    img = {};
    if (decode_png(path, &img) != 0)
        return false;
    // Ownership passes to rgba before anything else can fail, so the early return below frees the
    // decoded pixels.
    rgba.reset(img.data);
    if (!img.alpha) {
        // decode_png limits each side to 2048, so n * 4 is at most 16 MiB and can't overflow.
        size_t n = size_t(img.width) * img.height;
        auto *out = static_cast<uint8_t *>(malloc(n * 4));
        if (out == nullptr)
            return false;
        for (size_t i = 0; i < n; i++) {
            // Three-byte pixels arrive as B, G, R, so the outer two swap places: 10, 20, 30
            // becomes 30, 20, 10, 255.
            out[i * 4] = img.data[i * 3 + 2];
            out[i * 4 + 1] = img.data[i * 3 + 1];
            out[i * 4 + 2] = img.data[i * 3];
            out[i * 4 + 3] = 255;
        }
        // Frees the three-byte buffer, so img.data dangles from here on. Callers take the pixels
        // from rgba and only the size from img.
        rgba.reset(out);
    }
    return true;
}

// Sleeps until the clock's next second, timed on the steady clock: a deadline
// on the wall clock outlasts a clock set back (the overlay stood still for as
// long as the clock went back).
void SleepToNextSecond()
{
    using namespace std::chrono;
    // Read before the wait takes the steady clock's now, so the wake-up is
    // never early: the second it draws has begun.
    auto now = system_clock::now().time_since_epoch();
    // At 12:00:05.300 this leaves 700 ms. Working out the rest of the second on each pass keeps
    // drawing time from adding up into a drift.
    auto left = seconds(1) - (now - floor<seconds>(now));
    std::unique_lock lock(updateOsdLock);
    // The condition ends the wait early when osd_deinit clears the run flag, so stopping doesn't
    // take up to a second.
    updateOsdCond.wait_for(lock, left, [] { return bThreadStart == 0; });
}

void update_osd_thread()
{
    pthread_setname_np(pthread_self(), "update_osd_time");
    while (bThreadStart) {
        for (int s = 0; s < kStreams; s++) {
            // The slot is read once, so the handle tested is the one used even if another thread
            // hides the overlay in between.
            int handle = g_timeHandle[s];
            if (handle == -1)
                continue;
            // A new object for each stream and pass frees its canvas at the end of the round. When
            // drawing fails, the overlay keeps its last picture until a later pass succeeds.
            Text t;
            DrawDateTime(t, g_dateOrder, s);
            if (t.canvas != nullptr)
                RedrawRegion(handle, t);
        }
        SleepToNextSecond();
    }
    printf("update_osd_thread exit svc->bThreadStart=%d \n", bThreadStart.load());
}

// The items ovif_osd_init was given (the video settings' reserved block).
OnvifOsdItem *g_onvifItems = nullptr;

void update_osd_thread_t()
{
    // Thread names hold 15 characters.
    pthread_setname_np(pthread_self(), "update_osdonvif");
    while (bThreadStart) {
        if (g_wait) {
            std::unique_lock lock(updateOsdLock);
            updateOsdCond.wait(lock, [] { return !g_wait || !bThreadStart; });
        }
        {
            // Held only for the drawing. SleepToNextSecond takes the same non-recursive mutex, so
            // it has to stay outside this block or the thread would deadlock.
            std::lock_guard lock(updateOsdLock);
            for (int i = 0; i < kOnvifItems; i++) {
                OnvifOsdItem &item = g_onvifItems[i];
                // Only date-time items (kind 3) change with time; text items keep the bitmap set
                // when they were created.
                if (!item.InUse || item.Kind != 3)
                    continue;
                DateAndTimeMode(&item, &g_onvifDateOrder, &g_onvifTimeMode);
                char buf[64];
                Text t;
                if (stream_get_cur_date_t(buf, g_onvifDateOrder, g_onvifTimeMode) == 0 && t.Draw(buf, 4) == 0)
                    RedrawRegion(item.RegionHandle, t);
            }
        }
        SleepToNextSecond();
    }
}

// Both services share the run flag and the threads' start.
int StartThread(std::thread &th, void (*body)())
{
    // The flag has to be set before the thread starts, since the body's loop ends at once when it
    // reads 0.
    bThreadStart = 1;
    g_wait = 0;
    // A thread that has been started and not yet joined is kept, so repeated calls don't start a
    // second one. osd_deinit joins it, after which a new start is possible.
    if (th.joinable())
        return 0;
    try {
        th = std::thread(body);
    } catch (const std::system_error &e) {
        APP_LOG_ERROR("[%s %d] APP_Update_BMP_PROC thread failed, errno: %d (%s)\n", __func__, __LINE__,
                      e.code().value(), e.what());
        return -3;
    }
    return 0;
}

// The record osd_create builds for one item of a stream.
VideoOsdPara Record(const VideoCfg *video, int stream, int x, int y, const char *text)
{
    // Zeroed first, so a null text leaves an empty string. A given text is cut to 32 bytes, which
    // with the terminator fills the field.
    VideoOsdPara p{};
    const VideoStreamInfo &s = stream == 0 ? video->MainStream : video->SecondStream;
    p.x = x;
    p.y = y;
    p.reserved = -1;
    p.streamFormat = int32_t(s.StreamFormat);
    p.dateOrder = uint8_t(video->OsdInfo.EnFormat);
    p.timeFormat = video->OsdInfo.TimeFormat;
    if (text != nullptr)
        snprintf(p.text, sizeof p.text, "%.32s", text);
    return p;
}

// Creation, hiding and removal all use this one test, so they cover the same streams as long as
// the setting doesn't change in between.
bool SecondStreamOn(const VideoCfg *video) { return video->SecondStream.EncodeVideo != 0; }

} // namespace

namespace {

// Date as 0 year-month-day, 1 month-day-year, 2 day-month-year; other: none.
std::string DatePart(int order, int year, int month, int day)
{
    // An order without a branch below returns this empty string, and the callers' separating
    // blanks remain.
    char b[48] = "";
    if (order == 0)
        snprintf(b, sizeof b, "%d-%02d-%02d", year, month, day);
    else if (order == 1)
        snprintf(b, sizeof b, "%02d-%02d-%d", month, day, year);
    else if (order == 2)
        snprintf(b, sizeof b, "%02d-%02d-%d", day, month, year);
    return b;
}

// Time on a 12- or 24-hour clock; other: none. On the 12-hour clock 00:xx is
// 12 AM and 12:xx is 12 PM.
std::string ClockPart(int hours, int hour, int minute, int second)
{
    // Both clocks give eleven characters: 13:05:09 becomes "01:05:09 PM", or "13:05:09" with three
    // trailing blanks. Switching between them therefore keeps the text length and the position of
    // the weekday.
    char b[48] = "";
    if (hours == 12)
        snprintf(b, sizeof b, "%02d:%02d:%02d %s", hour % 12 == 0 ? 12 : hour % 12, minute, second,
                 hour < 12 ? "AM" : "PM");
    else if (hours == 24)
        snprintf(b, sizeof b, "%02d:%02d:%02d   ", hour, minute, second);
    return b;
}

} // namespace

void osd_format_date_time(char *buf, int dateOrder, const GlobalTimeValues &t)
{
    // An order other than 1 or 2 falls back to year first, so this text has a date in each case,
    // unlike that of stream_get_cur_date_t. The modulo keeps the index inside the table for a
    // weekday of 7.
    std::string text = DatePart(dateOrder == 1 || dateOrder == 2 ? dateOrder : 0, t.year, t.month, t.day) + "  " +
                       ClockPart(timepattern, t.hour, t.minute, t.second) + "  " + kWeekdays[t.weekday % 7];
    snprintf(buf, 64, "%s", text.c_str());
}

GlobalTimeValues *Get_GlobalTimeValues(GlobalTimeValues *out)
{
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    *out = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    return out;
}

int stream_get_cur_date_t(char *buf, int dateOrder, int timeMode)
{
    if (buf == nullptr)
        return -1;
    time_t now = time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr)
        return -1;
    // The order goes through unchanged, so an unknown one drops the date. An unknown time mode
    // maps to 0 hours, for which ClockPart gives an empty string.
    std::string text = DatePart(dateOrder, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) + "  " +
                       ClockPart(timeMode == 0   ? 12
                                 : timeMode == 1 ? 24
                                                 : 0,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    snprintf(buf, 64, "%s", text.c_str());
    return 0;
}

void DateAndTimeMode(const OnvifOsdItem *item, int *dateOrder, int *timeMode)
{
    // Upper and lower case matter in these comparisons, and the field size bounds them, so a field
    // filled without a terminator isn't read past its end. The slashes only identify the format;
    // the drawn text uses dashes and colons.
    static const char *const kDates[] = {"YYYY/MM/DD", "MM/DD/YYYY", "DD/MM/YYYY"};
    for (int i = 0; i < 3; i++)
        if (strncmp(item->DateFormat, kDates[i], sizeof item->DateFormat) == 0)
            *dateOrder = i;
    if (strncmp(item->TimeFormat, "hh/mm/ss tt", sizeof item->TimeFormat) == 0)
        *timeMode = 0;
    else if (strncmp(item->TimeFormat, "HH/MM/SS", sizeof item->TimeFormat) == 0)
        *timeMode = 1;
}

int set_osd_enformt(int order)
{
    g_dateOrder = uint8_t(order);
    return 0;
}

int osd_time_create(int stream, VideoOsdPara *p)
{
    Text t;
    DrawDateTime(t, p->dateOrder, stream);
    if (t.canvas == nullptr)
        return -1;
    int handle = kTimeHandle + stream;
    OSD_CALL("EI_MI_RGN_Create", CreateRegion(handle, PIX_FMT_A8, t.width, t.height));
    // Published only once the region exists, since the clock thread may draw into this handle from
    // now on.
    g_timeHandle[stream] = handle;
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(handle, stream, p->x, p->y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(handle, PIX_FMT_A8, t.width, t.height, t.canvas));
    return 0;
}

int osd_time_destroy(int stream)
{
    // Cleared before the region goes away, so later passes of the clock thread skip this stream.
    g_timeHandle[stream] = -1;
    // The result is ignored: a hidden overlay is already detached, and its region must still be
    // destroyed.
    Detach(kTimeHandle + stream, stream);
    OSD_CALL("EI_MI_RGN_Destroy", EI_MI_RGN_Destroy(kTimeHandle + stream));
    return 0;
}

int osd_time_close(int stream)
{
    // As in osd_time_destroy, the slot is cleared first. The region itself stays for osd_time_set.
    g_timeHandle[stream] = -1;
    OSD_CALL("EI_MI_RGN_DelFromChn", Detach(kTimeHandle + stream, stream));
    return 0;
}

// Differs from osd_time_create only in expecting the region to exist: it draws the current time,
// lets the clock thread use the handle again and attaches the region at the given position.
int osd_time_set(int stream, VideoOsdPara *p)
{
    Text t;
    DrawDateTime(t, p->dateOrder, stream);
    if (t.canvas == nullptr)
        return -1;
    int handle = kTimeHandle + stream;
    g_timeHandle[stream] = handle;
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(handle, stream, p->x, p->y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(handle, PIX_FMT_A8, t.width, t.height, t.canvas));
    return 0;
}

namespace {

// Name overlays: create (with the region) or set (the region exists).
int ShowName(int stream, VideoOsdPara *p, bool create)
{
    // The name is cut to 31 bytes before its conversion for the font.
    char stored[32], name[32];
    snprintf(stored, sizeof stored, "%.31s", p->text);
    Gb2312ForFont(stored, name, sizeof name);
    Text t;
    if (t.Draw(name, Scale(stream)) != 0)
        return -1;
    int handle = kNameHandle + stream;
    if (create)
        OSD_CALL("EI_MI_RGN_Create", CreateRegion(handle, PIX_FMT_A8, t.width, t.height));
    // Clamping needs the drawn size and must come before the attachment, which takes the position
    // from p.
    Clamp(stream, p, t.width, t.height);
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(handle, stream, p->x, p->y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(handle, PIX_FMT_A8, t.width, t.height, t.canvas));
    return 0;
}

int ShowLogo(int stream, VideoOsdPara *p, bool create)
{
    PngImage img;
    std::unique_ptr<uint8_t[], decltype(&free)> rgba(nullptr, free);
    // Loading comes first, so an unreadable file returns before a region has been created for it.
    if (!LoadLogo(p->text, img, rgba)) {
        APP_LOG_ERROR("[%s %d] logo %s is not a readable PNG: left out\n", __func__, __LINE__, p->text);
        return -1;
    }
    int handle = kLogoHandle + stream, w = int(img.width), h = int(img.height);
    if (create)
        OSD_CALL("EI_MI_RGN_Create", CreateRegion(handle, PIX_FMT_RGBA_8888, w, h));
    Clamp(stream, p, w, h);
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(handle, stream, p->x, p->y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(handle, PIX_FMT_RGBA_8888, w, h, rgba.get()));
    return 0;
}

} // namespace

int osd_chn_create(int stream, VideoOsdPara *p) { return ShowName(stream, p, true); }
int osd_chn_set(int stream, VideoOsdPara *p) { return ShowName(stream, p, false); }
int osd_logo_create(int stream, VideoOsdPara *p) { return ShowLogo(stream, p, true); }
int osd_logo_set(int stream, VideoOsdPara *p) { return ShowLogo(stream, p, false); }

int osd_chn_close(int stream)
{
    OSD_CALL("EI_MI_RGN_DelFromChn", Detach(kNameHandle + stream, stream));
    return 0;
}

int osd_logo_close(int stream)
{
    OSD_CALL("EI_MI_RGN_DelFromChn", Detach(kLogoHandle + stream, stream));
    return 0;
}

// The detach result is ignored for the same reason as in osd_time_destroy: the name may already be
// hidden.
int osd_chn_destroy(int stream)
{
    Detach(kNameHandle + stream, stream);
    OSD_CALL("EI_MI_RGN_Destroy", EI_MI_RGN_Destroy(kNameHandle + stream));
    return 0;
}

int osd_logo_destroy(int stream)
{
    Detach(kLogoHandle + stream, stream);
    OSD_CALL("EI_MI_RGN_Destroy", EI_MI_RGN_Destroy(kLogoHandle + stream));
    return 0;
}

// Creates the overlays whatever their enable flags say; osd_init then hides the unwanted ones. A
// failure doesn't stop the loop, and the last error of a time or name overlay is returned.
int osd_create(int, VideoCfg *video)
{
    const OsdInfoCfg &o = video->OsdInfo;
    int result = 0;
    for (int s = 0; s < kStreams; s++) {
        if (s == 1 && !SecondStreamOn(video))
            break;
        const VideoStreamInfo &st = s == 0 ? video->MainStream : video->SecondStream;
        float W = float(st.Width), H = float(st.Height);
        // Time and name positions are multiplied by the picture size, so 0.5 on a width of 1920
        // gives 960 and the same setting suits both streams.
        VideoOsdPara time = Record(video, s, int(W * o.TimeTopLeftX), int(H * o.TimeTopLeftY), nullptr);
        if (int ret = osd_time_create(s, &time))
            result = ret;
        VideoOsdPara name = Record(video, s, int(W * o.NameTopLeftX), int(H * o.NameTopLeftY), o.OsdName);
        if (s == 0)
            __android_log_print(3, "common", "VideoCfgInfo->MainStream.Width=%d VideoCfgInfo->MainStream.Height=%d \n",
                                int(st.Width), int(st.Height));
        if (int ret = osd_chn_create(s, &name))
            result = ret;
        uint32_t lx = s == 0 ? o.LogoTopLeftX : o.SubLogoTopLeftX, ly = s == 0 ? o.LogoTopLeftY : o.SubLogoTopLeftY;
        // Logo positions count on a 704 x 576 grid and are scaled to the stream: 352 on a width of
        // 1920 gives 1920 * 352 / 704 = 960. Multiplying before dividing keeps the precision of
        // the integer arithmetic.
        VideoOsdPara logo =
            Record(video, s, int(st.Width * lx / 704), int(st.Height * ly / 576), s == 0 ? o.LogoFile : o.SubLogoFile);
        if (s == 0) {
            __android_log_print(3, "common",
                                "logo VideoCfgInfo->MainStream.Width=%d VideoCfgInfo->MainStream.Height=%d \n",
                                int(st.Width), int(st.Height));
            __android_log_print(3, "common", "stVideoOsdPara.x=%d stVideoOsdPara.y=%d \n", logo.x, logo.y);
        }
        // A missing or unreadable logo is left out without failing the rest.
        osd_logo_create(s, &logo);
    }
    return result;
}

void osd_destroy(int, VideoCfg *video)
{
    const OsdInfoCfg &o = video->OsdInfo;
    for (int s = 0; s < kStreams; s++) {
        if (s == 1 && !SecondStreamOn(video))
            break;
        if (o.EnableTime)
            osd_time_destroy(s);
        if (o.EnableName)
            osd_chn_destroy(s);
        if (o.EnableLogo)
            osd_logo_destroy(s);
    }
}

namespace {
// A pointer and not a copy, so the record must stay valid until osd_deinit has read it.
VideoCfg *g_osdVideo = nullptr; // the record osd_init was given, for osd_deinit
}

int osd_init(VideoCfg *video)
{
    g_dateOrder = uint8_t(video->OsdInfo.EnFormat);
    g_osdVideo = video;
    // The result is ignored, so a failed overlay doesn't keep the clock thread from starting.
    osd_create(0, video);
    for (int s = 0; s < kStreams; s++) {
        if (s == 1 && !SecondStreamOn(video))
            break;
        // The logo is hidden by the device setting's value 2, whereas time and name are hidden by
        // a 0 in the video settings.
        if (runDeviceCfg.EnableLogo == 2)
            osd_logo_close(s);
        if (video->OsdInfo.EnableTime == 0)
            osd_time_close(s);
        if (video->OsdInfo.EnableName == 0)
            osd_chn_close(s);
    }
    return StartThread(g_timeThread, update_osd_thread);
}

int osd_deinit(void)
{
    {
        // The lock is released again before the joins, because a waiting thread must retake it to
        // wake up and see the cleared flag.
        std::lock_guard lock(updateOsdLock);
        bThreadStart = 0;
        g_wait = 0;
    }
    updateOsdCond.notify_all();
    // Both joins come before osd_destroy, so no thread can still be drawing into a region that is
    // being destroyed.
    if (g_timeThread.joinable())
        g_timeThread.join();
    if (g_onvifThread.joinable())
        g_onvifThread.join();
    if (g_osdVideo != nullptr)
        osd_destroy(0, g_osdVideo);
    return 0;
}

int ovif_osd_text_create(OnvifOsdItem *item)
{
    // Zeroed because the conversion writes no terminator; the last byte is kept out of the size
    // passed, so the text always ends.
    char gb[2 * 32 + 1] = {};
    size_t len = strnlen(item->Text, sizeof item->Text);
    // The result is ignored, so a text cut inside a character still shows its converted part: 32
    // bytes of three-byte characters give ten whole ones, and the two leftover bytes are dropped.
    utf8_2_gb2312(item->Text, int(std::min<size_t>(len, 32)), gb, sizeof gb - 1);
    Text t;
    if (t.Draw(gb, 4) != 0)
        return -1;
    OSD_CALL("EI_MI_RGN_Create", CreateRegion(item->RegionHandle, PIX_FMT_A8, t.width, t.height));
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(item->RegionHandle, 0, item->X, item->Y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(item->RegionHandle, PIX_FMT_A8, t.width, t.height, t.canvas));
    return 0;
}

int ovif_osd_time_create(OnvifOsdItem *item)
{
    // These starting values apply when the item's format texts are unknown: year first on a
    // 12-hour clock.
    int order = 0, mode = 0;
    DateAndTimeMode(item, &order, &mode);
    char buf[64];
    Text t;
    if (stream_get_cur_date_t(buf, order, mode) != 0 || t.Draw(buf, 4) != 0)
        return -1;
    APP_LOG_INFO("[%s %d] x:%d y:%d w:%d h:%d\n", __func__, __LINE__, item->X, item->Y, t.width, t.height);
    OSD_CALL("EI_MI_RGN_Create", CreateRegion(item->RegionHandle, PIX_FMT_A8, t.width, t.height));
    OSD_CALL("EI_MI_RGN_AddToChn", Attach(item->RegionHandle, 0, item->X, item->Y));
    OSD_CALL("EI_MI_RGN_SetBitMap", SetBitmap(item->RegionHandle, PIX_FMT_A8, t.width, t.height, t.canvas));
    return 0;
}

int ovif_osd_init(VideoCfg *video)
{
    // Set before the thread starts, because its loop uses the pointer without a null test. The
    // items are not copied, so the settings must outlive the thread.
    g_onvifItems = video->OnvifOsd;
    for (int i = 0; i < kOnvifItems; i++) {
        OnvifOsdItem &item = video->OnvifOsd[i];
        if (!item.InUse)
            continue;
        // Kinds other than 0 and 3 are passed over, and an item that fails doesn't hold up the
        // others or change the result.
        if (item.Kind == 0)
            ovif_osd_text_create(&item);
        else if (item.Kind == 3)
            ovif_osd_time_create(&item);
    }
    return StartThread(g_onvifThread, update_osd_thread_t);
}
