/*
 * Draws detection boxes by rewriting rectangle regions that were created hidden beforehand, rather
 * than creating regions for each picture. DrawBox queues a request under the service's lock; the
 * thread takes it out, rewrites the addressed layer's regions under the table's mutex and frees
 * it. The two locks are never held together, so a slow drawing call does not hold up the queue.
 * The motion boxes bypass queue and thread: their two regions are set directly on the caller's
 * thread.
 */
#include "draw_box.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "Cfg_Video.h"
#include "app_log.h"
#include "app_queue.h"
#include "mi_rgn.h"

namespace {

// One layer's slice of the region handles, firstHandle to firstHandle + boxes - 1, and the frame
// size its boxes are scaled to.
struct BoxLayer {
    uint32_t shown;
    uint32_t stream; // encoder channel
    uint32_t firstHandle;
    uint32_t boxes;
    uint32_t width, height;
    // Regions written since the layer was last cleaned, counted from firstHandle, so that cleaning
    // touches only those.
    uint32_t drawn;
};

// The handle slices must not overlap: layer 2 starts at 20 with 15 boxes, so layer 3 starts at 35,
// and the last slice ends at 78 + 8 - 1 = 85. The sizes here hold until DrawBoxSvcInit finds
// nonzero ones in the settings.
BoxLayer g_layers[DRAW_BOX_LAYERS] = {
    {1, 0, 0, 10, 2880, 1620, 0}, {1, 1, 10, 10, 640, 360, 0},  {1, 0, 20, 15, 2880, 1620, 0},
    {1, 1, 35, 15, 640, 360, 0},  {1, 0, 50, 5, 2880, 1620, 0}, {1, 1, 55, 5, 640, 360, 0},
    {1, 0, 60, 5, 2880, 1620, 0}, {1, 1, 65, 5, 640, 360, 0},   {1, 0, 70, 8, 2880, 1620, 0},
    {1, 1, 78, 8, 640, 360, 0},
};
// Guards the layer table; the box overlay's own.
std::mutex &g_mutex = *new std::mutex;

// The motion boxes' regions, one per stream, clear of the layers' 0..85.
constexpr int kMotionHandle = 86;

// lock guards queue and run; cond wakes the thread when a request is added or run is cleared.
struct DrawBoxSvc {
    AppQueue queue{};
    std::mutex lock;
    std::condition_variable cond;
    bool run = true;
    std::thread thread;
};
DrawBoxSvc *g_svc = nullptr;

constexpr size_t kMaxWaiting = 5;

MDP_CHN_S Chn(uint32_t stream) { return {EI_ID_VENC, 0, EI_S32(stream)}; }

RGN_CHN_ATTR_S BoxAttr(bool shown, int x, int y, uint32_t w, uint32_t h, uint32_t colour, uint32_t lineWidth)
{
    RGN_CHN_ATTR_S a{};
    a.bShow = shown ? EI_TRUE : EI_FALSE;
    a.enType = RECTANGLE_RGN;
    a.unChnAttr.stRectangleChn = {{x, y, w, h}, colour, lineWidth};
    return a;
}

// Used to attach, to clean and for boxes that cannot be scaled. The show flag is off, so the
// position, size and colour do not appear.
const RGN_CHN_ATTR_S kHidden = BoxAttr(false, 200, 200, 100, 100, 0xff0000ff, 2);

// r must not be null, as its rects are read first.
void FreeRequest(DrawBoxRequest *r)
{
    delete[] r->rects;
    delete r;
}

// Creates a rectangle region and attaches it hidden to a stream.
bool CreateHidden(RGN_HANDLE handle, uint32_t stream)
{
    RGN_ATTR_S attr{};
    attr.enType = RECTANGLE_RGN;
    if (EI_MI_RGN_Create(handle, &attr) != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_RGN_Create failed!\n");
        return false;
    }
    MDP_CHN_S chn = Chn(stream);
    if (EI_MI_RGN_AddToChn(handle, &chn, &kHidden) != EI_SUCCESS) {
        APP_LOG_ERROR("EI_MI_RGN_AddToChn failed!\n");
        return false;
    }
    return true;
}

// A region that cannot be detached is not destroyed; the error goes back, and DrawBoxSvcDeInit
// takes it as the end of the created regions.
int DetachDestroy(RGN_HANDLE handle, uint32_t stream)
{
    MDP_CHN_S chn = Chn(stream);
    if (EI_S32 ret = EI_MI_RGN_DelFromChn(handle, &chn))
        return ret;
    return EI_MI_RGN_Destroy(handle);
}

// A box in a frame of w x h: the corners scaled from the box's reference
// frame and put in order. A box without a reference size (the detectors'
// empty list entries) cannot be scaled: false.
bool Scale(const DrawBoxRect &r, uint32_t w, uint32_t h, RECT_S *out)
{
    if (r.width == 0 || r.height == 0)
        return false;
    auto scale = [](uint32_t v, uint32_t to, uint32_t from) {
        // The product is formed in 64 bits so that a large coordinate does not wrap before the
        // division. For example, 960 in a reference width of 1920 becomes 960 * 640 / 1920 = 320
        // on a 640 wide stream.
        return to == from ? v : uint32_t(uint64_t(v) * to / from);
    };
    uint32_t x1 = scale(r.x1, w, r.width), x2 = scale(r.x2, w, r.width);
    uint32_t y1 = scale(r.y1, h, r.height), y2 = scale(r.y2, h, r.height);
    *out = {EI_S32(std::min(x1, x2)), EI_S32(std::min(y1, y2)), std::max(x1, x2) - std::min(x1, x2),
            std::max(y1, y2) - std::min(y1, y2)};
    return true;
}

// The caller holds g_mutex. drawn is reset only when every region was hidden, so after a failure
// the next call starts again from the first region.
int CleanLayer(BoxLayer &l)
{
    MDP_CHN_S chn = Chn(l.stream);
    for (uint32_t i = 0; i < l.drawn; i++)
        if (EI_S32 ret = EI_MI_RGN_SetChnAttr(RGN_HANDLE(l.firstHandle + i), &chn, &kHidden)) {
            APP_LOG_ERROR("EI_MI_RGN_SetChnAttr failed!");
            return ret;
        }
    l.drawn = 0;
    return 0;
}

// Replaces the picture of the request's layer with its boxes.
void Draw(const DrawBoxRequest &req)
{
    std::lock_guard lock(g_mutex);
    if (req.layer >= DRAW_BOX_LAYERS) {
        printf("[%s][%d]drawBoxRect failed\n", __func__, __LINE__);
        return;
    }
    BoxLayer &l = g_layers[req.layer];
    // The old boxes go first because the new list may be shorter: after five boxes, a list of two
    // would otherwise leave three old ones on the picture.
    CleanLayer(l);
    MDP_CHN_S chn = Chn(l.stream);
    // Rectangles beyond the layer's regions are dropped: of 12 sent to layer 0, the first ten are
    // drawn.
    for (uint32_t i = 0; i < req.count && i < l.boxes; i++) {
        const DrawBoxRect &r = req.rects[i];
        RECT_S box{};
        // An entry that cannot be scaled still takes its region, hidden, so rectangle i stays on
        // region i.
        RGN_CHN_ATTR_S attr = kHidden;
        if (Scale(r, l.width, l.height, &box))
            attr = BoxAttr(l.shown != 0, box.s32X, box.s32Y, box.u32Width, box.u32Height, r.colour, r.lineWidth);
        if (EI_MI_RGN_SetChnAttr(RGN_HANDLE(l.firstHandle + i), &chn, &attr) != EI_SUCCESS) {
            APP_LOG_ERROR("EI_MI_RGN_SetChnAttr failed!");
            return;
        }
        l.drawn++;
    }
}

void draw_box_thread(DrawBoxSvc *svc)
{
    pthread_setname_np(pthread_self(), "DrawBox");
    APP_LOG_INFO("enter %s\n", __func__);
    for (;;) {
        DrawBoxRequest *req = nullptr;
        {
            std::unique_lock lock(svc->lock);
            // The condition is tested before sleeping, so a request or a stop that arrived earlier
            // is not missed.
            svc->cond.wait(lock, [svc] { return !svc->run || empty_queue(&svc->queue) == 0; });
            // A stop goes before waiting requests; DrawBoxSvcDeInit frees what is left in the
            // queue.
            if (!svc->run)
                return;
            req = static_cast<DrawBoxRequest *>(de_queue(&svc->queue));
        }
        if (req == nullptr)
            continue;
        Draw(*req);
        FreeRequest(req);
    }
}

} // namespace

int DrawBoxSvcInit(void)
{
    APP_LOG_INFO("enter [%s] [%d]\n", __func__, __LINE__);
    if (g_svc != nullptr)
        return -1;
    bool made = true;
    for (BoxLayer &l : g_layers) {
        for (uint32_t i = 0; i < l.boxes && made; i++)
            made = CreateHidden(RGN_HANDLE(l.firstHandle + i), l.stream);
        if (!made)
            break;
    }
    {
        std::lock_guard lock(g_mutex);
        for (int i = 0; i < DRAW_BOX_LAYERS; i++) {
            const VideoStreamInfo &s = i % 2 == 0 ? runVideoCfg.MainStream : runVideoCfg.SecondStream;
            // A stream without a size keeps the table's value, so scaling never aims at a zero
            // sized frame.
            if (s.Width != 0 && s.Height != 0)
                g_layers[i].width = s.Width, g_layers[i].height = s.Height;
        }
    }
    auto *svc = new (std::nothrow) DrawBoxSvc;
    if (svc == nullptr)
        return -1;
    try {
        svc->thread = std::thread(draw_box_thread, svc);
    } catch (const std::system_error &) {
        delete svc;
        return -1;
    }
    // Published only once the thread runs; until then DrawBox refuses requests.
    g_svc = svc;
    DrawHumanMotionBoxCreat();
    return 0;
}

int DrawBoxSvcDeInit(void)
{
    APP_LOG_INFO("enter [%s] [%d]\n", __func__, __LINE__);
    DrawBoxSvc *svc = g_svc;
    if (svc == nullptr)
        return -1;
    {
        std::lock_guard lock(svc->lock);
        svc->run = false;
        g_svc = nullptr;
        svc->cond.notify_all();
    }
    // The thread uses the service until it returns, so the join has to come before the queue is
    // emptied, the service deleted and the layers' regions destroyed.
    svc->thread.join();
    while (void *req = de_queue(&svc->queue))
        FreeRequest(static_cast<DrawBoxRequest *>(req));
    delete svc;
    DrawHumanMotionBoxDestroy();
    std::lock_guard lock(g_mutex);
    for (BoxLayer &l : g_layers) {
        l.drawn = 0;
        for (uint32_t i = 0; i < l.boxes; i++)
            if (DetachDestroy(RGN_HANDLE(l.firstHandle + i), l.stream) != EI_SUCCESS)
                return 0; // the regions from here on were never made
    }
    return 0;
}

int DrawBox(DrawBoxRequest *request)
{
    DrawBoxSvc *svc = g_svc;
    if (svc == nullptr || request == nullptr)
        return -1;
    std::lock_guard lock(svc->lock);
    // Room is made before adding, and the oldest request is freed here because the thread will not
    // see it any more.
    if (queue_size(&svc->queue) >= int(kMaxWaiting))
        FreeRequest(static_cast<DrawBoxRequest *>(de_queue(&svc->queue)));
    // A request the queue refuses is not freed, so it stays the caller's here too.
    if (en_queue(&svc->queue, request) != 0)
        return -1;
    svc->cond.notify_one();
    return 0;
}

int DrawBoxEnable(void)
{
    std::lock_guard lock(g_mutex);
    for (BoxLayer &l : g_layers)
        l.shown = 1;
    return 0;
}

// Requests are still taken while hidden; their regions are written with the show flag off, so
// enabling needs no restart of the service.
int DrawBoxDisable(void)
{
    std::lock_guard lock(g_mutex);
    for (BoxLayer &l : g_layers) {
        l.shown = 0;
        CleanLayer(l);
    }
    return 0;
}

int cleanLastBoxRect(unsigned layer)
{
    if (layer >= DRAW_BOX_LAYERS) {
        printf("[%s][%d]cleanLastBoxRect failed\n", __func__, __LINE__);
        return -1;
    }
    std::lock_guard lock(g_mutex);
    return CleanLayer(g_layers[layer]);
}

int DrawHumanMotionBoxCreat(void)
{
    for (uint32_t s = 0; s < 2; s++)
        if (!CreateHidden(kMotionHandle + RGN_HANDLE(s), s))
            return -1;
    return 0;
}

int DrawHumanMotionBoxEnable(DrawBoxRect *box)
{
    if (box == nullptr)
        return -1;
    // Only an exact match with the corners in this order counts as full frame; the regions then
    // keep what they showed before.
    if (box->x1 == 0 && box->y1 == 0 && box->x2 == box->width && box->y2 == box->height) {
        printf("DrawMotionBoxEnable full screen!\n");
        return 0;
    }
    for (uint32_t s = 0; s < 2; s++) {
        uint32_t w, h;
        {
            // Layers 0 and 1 lie on streams 0 and 1, so their sizes serve here. The lock covers
            // the copy only, not the platform call.
            std::lock_guard lock(g_mutex);
            w = g_layers[s].width, h = g_layers[s].height;
        }
        RECT_S r{};
        RGN_CHN_ATTR_S attr = kHidden;
        if (Scale(*box, w, h, &r))
            attr = BoxAttr(true, r.s32X, r.s32Y, r.u32Width, r.u32Height, box->colour, box->lineWidth);
        MDP_CHN_S chn = Chn(s);
        if (EI_S32 ret = EI_MI_RGN_SetChnAttr(kMotionHandle + RGN_HANDLE(s), &chn, &attr))
            return ret;
    }
    return 0;
}

int DrawHumanMotionBoxDisable(void)
{
    for (uint32_t s = 0; s < 2; s++) {
        MDP_CHN_S chn = Chn(s);
        if (EI_S32 ret = EI_MI_RGN_SetChnAttr(kMotionHandle + RGN_HANDLE(s), &chn, &kHidden))
            return ret;
    }
    return 0;
}

// Stops at the first failure: an error on stream 0 leaves stream 1's region in place.
int DrawHumanMotionBoxDestroy(void)
{
    for (uint32_t s = 0; s < 2; s++)
        if (EI_S32 ret = DetachDestroy(kMotionHandle + RGN_HANDLE(s), s))
            return ret;
    return 0;
}
