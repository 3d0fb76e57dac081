// Detector supervisor and the motion, human/face and person/vehicle threads.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "app_log.h"
#include "draw_box.h"
#include "ez_image.h"
#include "ez_nna.h"
#include "sample_nna_frame.h"

// Runs the motion, human/face and vehicle detector threads, plus a supervisor that restarts them
// when the resource value changes. Each detector thread takes frames under its own consumer
// number, analyses them and raises a flag, which a counter lowers some passes later; the getters
// just read these flags. The human/face and vehicle threads also send boxes to the drawing layers,
// and the human/face thread fills requested snapshot slots. Starting means creating the detector,
// registering the consumer, then launching the thread. Stopping joins the thread before the
// consumer and the detector are taken away.
static_assert(EZ_SNAP_SLOT_SIZE == SNAP_PIC_SLOT_SIZE, "the slots are what the snapshot reader fills");

int ivpX, ivpY, CustomX, CustomY;
int pt_x0, pt_y0, pt_x1, pt_y1, pt_flag;
uint8_t ez_jpeg_pVideoBuf[EZ_SNAP_SLOTS][EZ_SNAP_SLOT_SIZE];
int ez_jpeg_bufSize[EZ_SNAP_SLOTS];

namespace {

#define COMMON_LOG(fmt, ...) __android_log_print(6, "common", fmt, ##__VA_ARGS__)
#define COMMON_DEBUG(fmt, ...) __android_log_print(3, "common", fmt, ##__VA_ARGS__)

// Each thread needs a number of its own on channel (0, 2). Number 2 is left out because the fence
// thread registers with it.
enum { CONSUMER_HFD = 1, CONSUMER_PNV = 3, CONSUMER_MD = 4 };
// The thread itself stores RUNNING on entry and STOPPED as its last act; StopDetector stores STOP
// in between to end the loop.
enum { STATE_NONE = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_STOPPED = 3 };
// These bits of the motion type decide only which boxes are drawn. The alarm flags are raised
// whatever the type says.
constexpr uint32_t kTypeHuman = 0x002, kTypeVehicle = 0x004, kTypeFace = 0x008;
constexpr uint32_t kGreen = 0x00FF00, kRed = 0xFF0000;

// Flags are written by their thread and polled by others.
int g_motion, g_smd, g_face, g_pnv, g_custom;
// Slot number from 1 to EZ_SNAP_SLOTS, or 0 when nothing is asked for. There is room for one
// request, so a newer one replaces one not yet served.
int g_snapRequest;

struct Detector {
    pthread_t thread;
    uint8_t state;
    // Not owned. The motion and vehicle threads read it on every pass, so it has to outlive them,
    // and a changed setting acts without a restart. It stays null for g_hfd, whose thread reads
    // runVideoCfg.
    VideoCfg *video;
};
Detector g_md, g_hfd, g_pnvDet;

uint8_t State(const Detector &d) { return __atomic_load_n(&d.state, __ATOMIC_ACQUIRE); }
void SetState(Detector &d, uint8_t s) { __atomic_store_n(&d.state, s, __ATOMIC_RELEASE); }

// Up for n passes after it was raised, then down.
void Hold(int &flag, int &counter, int n)
{
    if (__atomic_load_n(&flag, __ATOMIC_RELAXED) == 0)
        return;
    // With n 15, calls 1 to 15 count and call 16 clears the flag. A Raise while the flag is up
    // does not restart the count.
    if (counter < n) {
        counter++;
        return;
    }
    __atomic_store_n(&flag, 0, __ATOMIC_RELAXED);
    counter = 0;
}

void Raise(int &flag) { __atomic_store_n(&flag, 1, __ATOMIC_RELAXED); }

void CountFps(const char *what, int &count, uint64_t &since)
{
    count++;
    uint64_t now = MAI_Smart_Get_Systime_us();
    // The count covers a window of just over a second and is printed as it is, without scaling to
    // exactly one second. Each thread passes its own counter and start time, so no lock is needed.
    if (now - since > 1000000) {
        COMMON_DEBUG("[%s %d] [%s] FPS: %d\n", __func__, __LINE__, what, count);
        count = 0;
        since = now;
    }
}

// The top-left corner against the AI region (whole picture when inactive).
bool InAiRegion(int x, int y)
{
    if (pt_flag != 1)
        return true;
    // The region's corners are kept at three times the scale of the detection boxes: pt_x0 300 and
    // pt_x1 900 accept x from 100 to 300, both ends included.
    return pt_x0 / 3 <= x && x <= pt_x1 / 3 && pt_y0 / 3 <= y && y <= pt_y1 / 3;
}

void PutRect(NNA_RECT_S &r, const int32_t *box, int32_t spare, int32_t cls)
{
    // Writes the corners clockwise from the top left: box {10, 20, 50, 80} becomes 10,20, 50,20,
    // 50,80, 10,80. Ez_sample_drawbox relies on this order when it takes the bottom edge from
    // element 5.
    int32_t x1 = box[0], y1 = box[1], x2 = box[2], y2 = box[3];
    int32_t pts[8] = {x1, y1, x2, y1, x2, y2, x1, y2};
    std::copy(pts, pts + 8, r.s32Point);
    r.s32Spare = spare;
    r.s32Class = cls;
}

// Tells whether enough rectangles were kept for this sensitivity. The higher the sensitivity, the
// fewer are needed: below 30 it takes six, at 55 three, and from 70 on a single one.
int Motion_threshold_met(int sensitivity, int rects)
{
    if (sensitivity < 30)
        return rects > 5;
    if (sensitivity < 40)
        return rects > 4;
    if (sensitivity < 50)
        return rects > 3;
    if (sensitivity < 60)
        return rects > 2;
    if (sensitivity < 70)
        return rects > 1;
    return rects >= 1;
}

void *Ez_MdProc(void *)
{
    prctl(PR_SET_NAME, "Ez_MdProc");
    SetState(g_md, STATE_RUNNING);
    // passes grows on every pass that got a frame, with or without motion, because it is
    // incremented first in the test below. The flag can therefore go up on pass 32 at the
    // earliest.
    int holdCounter = 0, passes = 0, fps = 0;
    uint64_t fpsSince = 0;
    auto result = std::make_unique<NNA_MD_RESULT_S>();
    while (State(g_md) == STATE_RUNNING) {
        int sensitivity = g_md.video->MotionDetect.Sensitive;
        NNA_IMAGE_S image{};
        *result = {};
        NNA_RECT_LIST_S rects{};
        SAMPLE_NNA_FRAME_S *frame = nullptr;
        // No frame is held after a failed get, so there is nothing to release. The pass also ends
        // before Hold, so the flag does not age.
        if (SAMPLE_NNA_SmartFrame_Get(0, 2, CONSUMER_MD, &frame) != 0) {
            COMMON_LOG("%s-%d SAMPLE_NNA_SmartFrame_Get fail\n ", __func__, __LINE__);
            continue;
        }
        image = frame->stImage;
        CountFps("MOTION FPS", fps, fpsSince);
        int r = MAI_Smart_MBGS_DetGetResults(0, &image, result.get());
        if (r != 0)
            COMMON_LOG("Error(%#x),MAI_Smart_MBGS_DetGetResults failed!\n", r);
        COMMON_DEBUG("md proc bySensitive = %d, stNnaResult.Num = %d.", sensitivity, result->s32Num);
        // Converts the blobs to the 352 by 288 grid of the motion mask and keeps those that touch
        // an enabled cell, so only these count towards the threshold.
        int kept = Ez_SAMPLE_COMM_IVE_BlobToRect(result.get(), &rects, image.s32Width, image.s32Height, 352, 288);
        usleep(50 * 1000);
        // Ageing comes before raising, so if motion goes on when the hold runs out, the flag is
        // lowered and raised again within the same pass.
        Hold(g_motion, holdCounter, 15);
        // The background model needs its first passes to settle.
        if (++passes > 31 && Motion_threshold_met(sensitivity, kept))
            Raise(g_motion);
        SAMPLE_NNA_SmartFrame_Release(frame);
    }
    SetState(g_md, STATE_STOPPED);
    return nullptr;
}

// Sends the same list to two layers, once with line width 6 and once with 2.
// Ez_sample_drawblankbox uses the same pair of widths when it empties them.
void Draw(const NNA_RECT_LIST_S &list, const NNA_IMAGE_S &image, uint32_t colour, int layerA, int layerB)
{
    Ez_sample_drawbox(&list, image.s32Width, image.s32Height, colour, layerA, 6);
    Ez_sample_drawbox(&list, image.s32Width, image.s32Height, colour, layerB, 2);
}

void ServeSnapshot()
{
    // The exchange reads and clears the request in one step, so each is served once and one that
    // arrives during the capture is kept for a later pass. Slot 1 fills buffer 0; numbers out of
    // range are dropped.
    int slot = __atomic_exchange_n(&g_snapRequest, 0, __ATOMIC_ACQ_REL);
    if (slot < 1 || slot > EZ_SNAP_SLOTS)
        return;
    Ez_TakeSnapPic(ez_jpeg_pVideoBuf[slot - 1], &ez_jpeg_bufSize[slot - 1]);
}

// Working lists of one pass, allocated once for the thread and zeroed at the start of each pass,
// so no count from an earlier frame survives when a step fails.
struct HfdWork {
    NNA_HFD_RESULT_S humans;
    NNA_HT_RESULT_S targets;
    NNA_MD_ROI_RESULT_S moving;
    NNA_RECT_LIST_S tracked, faces, movingRects;
};

void *Ez_HFDProc(void *)
{
    prctl(PR_SET_NAME, "Ez_HFDProc");
    SetState(g_hfd, STATE_RUNNING);
    int faceHold = 0, smdHold = 0, fps = 0, heldId = 0, idHeld = 0;
    uint64_t fpsSince = 0;
    auto w = std::make_unique<HfdWork>();
    while (State(g_hfd) == STATE_RUNNING) {
        // The pause and the ageing come before the frame is fetched, so they also happen on passes
        // where the get fails. With 100 ms a pass, the face flag stays up for at least 1.5 seconds
        // and the moving-human flag for at least 2.
        usleep(100 * 1000);
        Hold(g_face, faceHold, 15);
        bool smdWasUp = g_smd != 0;
        Hold(g_smd, smdHold, 20);
        // Comparing the flag before and after Hold finds the pass on which it falls. The custom
        // flag goes down with it and the held target is forgotten, so the next target seen can be
        // picked.
        if (smdWasUp && g_smd == 0) {
            __atomic_store_n(&g_custom, 0, __ATOMIC_RELAXED);
            idHeld = 0;
        }
        *w = {};
        NNA_IMAGE_S image{};
        SAMPLE_NNA_FRAME_S *frame = nullptr;
        int r = SAMPLE_NNA_SmartFrame_Get(0, 2, CONSUMER_HFD, &frame);
        if (r != 0) {
            COMMON_LOG("[%s %d] SAMPLE_NNA_SmartFrame_Get erro=%x \n", __func__, __LINE__, r);
            continue;
        }
        image = frame->stImage;
        CountFps("HFD FPS", fps, fpsSince);
        VideoCfg &video = runVideoCfg;
        uint32_t type = video.MotionDetect.Type;
        bool draw = video.DrawBoxEn == 1;
        // Each step works on the output of the one before, so the first failure skips the rest of
        // the pass. All branches still meet at the release below.
        if ((r = MAI_Smart_HumanfaceDetGetResults(0, &image, &w->humans)) != 0) {
            COMMON_LOG("[%s %d] Error(%#x),MAI_Smart_HumanDetGetResults failed!\n", __func__, __LINE__, r);
        } else if ((r = MAI_Smart_HT_DetGetResults(0, &image, &w->humans, &w->targets)) != 0) {
            COMMON_LOG("[%s %d] Error(%#x),MAI_Smart_HT_DetGetResults failed!\n", __func__, __LINE__, r);
        } else {
            COMMON_DEBUG("[%s %d] Hum num:%d, Face num:%d\n", __func__, __LINE__, w->humans.s32HumNum,
                         w->humans.s32FaceNum);
            // The tracker's count is limited to what the rectangle list can hold before anything
            // is copied.
            int targets = std::min(w->targets.s32Num, NNA_MAX_LIST);
            for (int i = 0; i < targets; i++) {
                const NNA_TARGET_S &t = w->targets.astTarget[i];
                // The tracker id goes into the class field here. This list is input for the motion
                // call and is not drawn, so the id cannot select a colour in Ez_sample_drawbox.
                PutRect(w->tracked.astRect[i], t.s32Box, 0, t.s32Id);
                COMMON_DEBUG("[%s %d]Hum[%d] rect[%d %d %d %d] id = %d", __func__, __LINE__, i, t.s32Box[0],
                             t.s32Box[1], t.s32Box[2], t.s32Box[3], t.s32Id);
            }
            w->tracked.s32Num = targets;
            if ((r = MAI_Smart_Md_GetResults(0, &image, &w->tracked, &w->moving)) != 0) {
                COMMON_LOG("[%s %d] Error(%#x),MAI_Smart_Md_GetResults failed!\n", __func__, __LINE__, r);
            } else {
                int faces = std::min(w->humans.s32FaceNum, NNA_MAX_LIST);
                for (int i = 0; i < faces; i++)
                    PutRect(w->faces.astRect[i], w->humans.astFace[i].s32Box, 0, 0);
                w->faces.s32Num = faces;
                int moving = std::min(w->moving.s32Num, NNA_MAX_LIST);
                // For the list that is drawn, the id goes into the spare field and the class stays
                // 0, which keeps the colour given to Draw.
                for (int i = 0; i < moving; i++)
                    PutRect(w->movingRects.astRect[i], w->moving.astRegion[i].s32Box, w->moving.astRegion[i].s32Id, 0);
                w->movingRects.s32Num = moving;

                if (draw && (type & kTypeFace))
                    Draw(w->faces, image, kGreen, 4, 5);
                else
                    Ez_sample_drawblankbox(4, 5);
                if (draw && (type & kTypeHuman))
                    Draw(w->movingRects, image, kGreen, 0, 1);
                else
                    Ez_sample_drawblankbox(0, 1);

                // One face whose top-left corner lies in the region is enough, so the search stops
                // there.
                for (int i = 0; i < faces; i++)
                    if (InAiRegion(w->humans.astFace[i].s32Box[0], w->humans.astFace[i].s32Box[1])) {
                        Raise(g_face);
                        break;
                    }

                int humans = w->humans.s32HumNum;
                // Only the first target is compared. If 7 is held and the list is 9, 7, the hold
                // is dropped and the loop below takes 9. An empty list leaves the hold as it is.
                if (targets > 0 && idHeld && w->targets.astTarget[0].s32Id != heldId)
                    idHeld = 0;
                if (humans > 0) {
                    for (int i = 0; i < std::min(humans, targets); i++) {
                        const NNA_TARGET_S &t = w->targets.astTarget[i];
                        if (!idHeld) {
                            heldId = t.s32Id;
                            idHeld = 1;
                        }
                        if (t.s32Id != heldId)
                            continue;
                        // Centre of the held target's box: edges 100 and 140 give 120. Both pairs
                        // of globals receive the same point.
                        int x = t.s32Box[0] + (t.s32Box[2] - t.s32Box[0]) / 2;
                        int y = t.s32Box[1] + (t.s32Box[3] - t.s32Box[1]) / 2;
                        ivpX = CustomX = x;
                        ivpY = CustomY = y;
                    }
                    Raise(g_custom);
                } else {
                    // Without a human the custom flag falls at once; unlike the other flags, it
                    // has no hold counter.
                    __atomic_store_n(&g_custom, 0, __ATOMIC_RELAXED);
                }

                // A moving human: motion inside a tracked human's box, the box in the AI region.
                if (moving > 0) {
                    COMMON_DEBUG("have hum move!!\n");
                    // The detector's and the tracker's counts can differ, so the smaller one
                    // bounds the loop, and no detected human means no alarm.
                    for (int i = 0; humans > 0 && i < std::min(humans, targets); i++)
                        if (InAiRegion(w->targets.astTarget[i].s32Box[0], w->targets.astTarget[i].s32Box[1])) {
                            Raise(g_smd);
                            break;
                        }
                }
                // Snapshots are taken only on passes that came through all detection steps; until
                // then a request stays pending.
                ServeSnapshot();
            }
        }
        // The one release for every frame obtained above. A new early exit between the get and
        // this line would have to release the frame itself.
        SAMPLE_NNA_SmartFrame_Release(frame);
    }
    SetState(g_hfd, STATE_STOPPED);
    return nullptr;
}

struct PnvWork {
    NNA_PNV_RESULT_S objects;
    NNA_MD_ROI_RESULT_S moving;
    NNA_RECT_LIST_S vehicles, movingRects;
};

void *Ez_PnvProc(void *)
{
    prctl(PR_SET_NAME, "Ez_PnvProc");
    SetState(g_pnvDet, STATE_RUNNING);
    int holdCounter = 0, fps = 0;
    uint64_t fpsSince = 0;
    auto w = std::make_unique<PnvWork>();
    while (State(g_pnvDet) == STATE_RUNNING) {
        // Runs before the frame is fetched, so the flag also ages on passes where the get fails.
        Hold(g_pnv, holdCounter, 20);
        *w = {};
        SAMPLE_NNA_FRAME_S *frame = nullptr;
        int r = SAMPLE_NNA_SmartFrame_Get(0, 2, CONSUMER_PNV, &frame);
        if (r != 0) {
            COMMON_LOG("[%s %d] SAMPLE_NNA_SmartFrame_Get erro=%x \n", __func__, __LINE__, r);
            continue;
        }
        NNA_IMAGE_S image = frame->stImage;
        CountFps("CAR FPS", fps, fpsSince);
        // A failure is logged and the pass carries on with the result that was zeroed at its
        // start.
        if ((r = MAI_Smart_PNV_DetGetResults(0, &image, &w->objects)) != 0)
            COMMON_LOG("Error(%#x),MAI_Smart_PNV_DetGetResults failed!\n", r);
        COMMON_DEBUG("[%s %d] Car num:%d, Person num:%d, Cycle num:%d", __func__, __LINE__, w->objects.stCar.s32Num,
                     w->objects.stPerson.s32Num, w->objects.stCycle.s32Num);
        // Vehicles, then cycles, as far as the list holds.
        int n = 0;
        // Cars go in first, so when they fill the list no cycle gets a place. Persons are counted
        // in the log line but not added.
        for (const NNA_PNV_LIST_S *list : {&w->objects.stCar, &w->objects.stCycle})
            for (int i = 0; i < list->s32Num && n < NNA_MAX_LIST; i++)
                PutRect(w->vehicles.astRect[n++], list->astObj[i].s32Box, 0, list->astObj[i].s32Id);
        w->vehicles.s32Num = n;
        if ((r = MAI_Smart_Md_GetResults(0, &image, &w->vehicles, &w->moving)) != 0) {
            COMMON_LOG("[%s %d] Error(%#x),MAI_Smart_Md_GetResults failed!\n", __func__, __LINE__, r);
        } else {
            int moving = std::min(w->moving.s32Num, NNA_MAX_LIST);
            for (int i = 0; i < moving; i++)
                PutRect(w->movingRects.astRect[i], w->moving.astRegion[i].s32Box, w->moving.astRegion[i].s32Id, 0);
            w->movingRects.s32Num = moving;
            const VideoCfg &video = *g_pnvDet.video;
            if (video.DrawBoxEn == 1 && (video.MotionDetect.Type & kTypeVehicle))
                Draw(w->movingRects, image, kRed, 2, 3);
            else
                Ez_sample_drawblankbox(2, 3);
            // Moving regions can come from cars or cycles, but the flag needs a car's top-left
            // corner in the region: a cycle with no car in the picture is drawn without raising
            // it.
            if (moving > 0) {
                COMMON_DEBUG("have car move!!\n");
                const NNA_PNV_LIST_S &cars = w->objects.stCar;
                for (int i = 0; i < cars.s32Num; i++)
                    if (InAiRegion(cars.astObj[i].s32Box[0], cars.astObj[i].s32Box[1])) {
                        Raise(g_pnv);
                        break;
                    }
            }
        }
        SAMPLE_NNA_SmartFrame_Release(frame);
    }
    SetState(g_pnvDet, STATE_STOPPED);
    return nullptr;
}

// Registers the consumer and starts the thread; -1 on either failure.
int StartDetector(Detector &d, int consumer, void *(*body)(void *), const char *failure)
{
    SAMPLE_NNA_FRAME_CFG_S cfg{30};
    // Registration comes first because the thread asks for frames under this consumer number from
    // its first pass.
    if (SAMPLE_NNA_SmartFrame_Register(0, 2, consumer, &cfg) != 0) {
        COMMON_LOG("[%s %d] SAMPLE_NNA_SmartFrame_Register Failed!\n", __func__, __LINE__);
        return -1;
    }
    // The body gets no argument and works on its global Detector, so the caller has to set d.video
    // beforehand where the thread reads it.
    if (pthread_create(&d.thread, nullptr, body, nullptr) != 0) {
        COMMON_LOG("%s", failure);
        return -1;
    }
    return 0;
}

// Stops the thread at the end of its pass and frees its consumer slot; false
// when it was not running.
bool StopDetector(Detector &d, int consumer, const char *stateLine)
{
    uint8_t s = State(d);
    if (s == STATE_NONE || s == STATE_STOPPED)
        return false;
    // The loop sees the new state at its next test, after the current frame is released. Only
    // after the join is the consumer unregistered, so the thread never asks for a frame with a
    // number already given back.
    SetState(d, STATE_STOP);
    pthread_join(d.thread, nullptr);
    SAMPLE_NNA_SmartFrame_UnRegister(0, 2, consumer);
    // The thread stores STOPPED before it returns, so after the join this test normally fails at
    // once. The loop is bounded to 20 tries of one second.
    for (int i = 0; i < 20 && State(d) != STATE_STOPPED; i++) {
        COMMON_LOG(stateLine, State(d));
        sleep(1);
    }
    return true;
}

// Set before the supervisor thread is created and read by it afterwards. Both objects have to stay
// alive as long as that thread, whose loop has no exit.
VideoCfg *g_video;
AlarmCfg *g_alarm;

void *Ez_SAMPLE_NN_Proc(void *)
{
    SAMPLE_NNA_SmartFrame_GetFrame();
    // Starting from 0 makes the first check count as a change: Check_Resource_Exists returns 7, so
    // the first pass starts all detectors, and later passes find 7 again and do nothing.
    int last = 0;
    for (;;) {
        usleep(100 * 1000);
        int now = Check_Resource_Exists();
        if (now != last) {
            last = now;
            Ez_Ax_Switch(0, g_video, g_alarm);
        }
    }
    return nullptr;
}

} // namespace

// The comma operator stores the flag through the pointer and then returns 0, so the return value
// says nothing about the alarm. The pointer must not be null.
int Get_BMotion(int *flag) { return *flag = __atomic_load_n(&g_motion, __ATOMIC_RELAXED), 0; }
int Get_BSmd(int *flag) { return *flag = __atomic_load_n(&g_smd, __ATOMIC_RELAXED), 0; }
int Get_BFace(int *flag) { return *flag = __atomic_load_n(&g_face, __ATOMIC_RELAXED), 0; }
int Get_BPnv(int *flag) { return *flag = __atomic_load_n(&g_pnv, __ATOMIC_RELAXED), 0; }
int Get_BCustom(int *flag) { return *flag = __atomic_load_n(&g_custom, __ATOMIC_RELAXED), 0; }
int Get_BHand(int *flag) { return *flag = 0, 0; }

int setSnapNub(int slot)
{
    // Only posts the request. The picture is taken later on the human/face thread, so the slot is
    // not yet filled when this returns.
    __atomic_store_n(&g_snapRequest, slot, __ATOMIC_RELEASE);
    return 0;
}

int Check_Resource_Exists(void) { return 7; }

// Starts the supervisor, despite its name, and returns without waiting for the detectors. The
// thread is detached because nothing joins it.
int NN_Deinit(VideoCfg *video, AlarmCfg *alarm)
{
    g_video = video;
    g_alarm = alarm;
    pthread_t t;
    if (pthread_create(&t, nullptr, Ez_SAMPLE_NN_Proc, nullptr) != 0) {
        printf("Ez_SAMPLE_NN_Proc failed\n");
        return -1;
    }
    pthread_detach(t);
    return 0;
}

// Stops the three detectors and starts them again with the given settings, then starts the fence.
// On the first call the stops return at once, since no thread has run yet. The result is that of
// the fence start alone.
int Ez_Ax_Switch(int, VideoCfg *video, AlarmCfg *alarm)
{
    Ez_Md_DeInit();
    Ez_HFD_DeInit();
    Ez_sample_drawblankbox(0, 1);
    Ez_sample_drawblankbox(4, 5);
    Ez_Pnv_DeInit();
    Ez_Pnv_Init(video);
    Ez_HFD_Init(alarm);
    Ez_Md_Init(video);
    return Ez_Fence_Init(video);
}

int Ez_Md_Init(VideoCfg *video)
{
    // Stored before the thread starts, because the thread reads the sensitivity through this
    // pointer on its first pass.
    g_md.video = video;
    EI_NNA_MD_CONFIG_S cfg{};
    cfg.s32Width = int32_t(video->ThirdStream.Width);
    cfg.s32Height = int32_t(video->ThirdStream.Height);
    cfg.s32MaxObjsNum = 256;
    if (EI_MAI_Smart_MBGS_DetCreate(0, &cfg) != 0)
        COMMON_LOG("EI_MAI_Smart_MBGS_DetCreate Failed!\n");
    return StartDetector(g_md, CONSUMER_MD, Ez_MdProc, "SAMPLE_IVE_MdProc failed\n");
}

int Ez_HFD_Init(AlarmCfg *)
{
    const VideoCfg &video = runVideoCfg;
    EI_NNA_HFD_CONFIG_S hfd{};
    hfd.ModelRootPath = "/platform/ax/model";
    hfd.s32Width = int32_t(video.ThirdStream.Width);
    hfd.s32Height = int32_t(video.ThirdStream.Height);
    hfd.s32MaxDetCnt = 30;
    EI_NNA_HT_CONFIG_S ht{};
    // The tracker works on the detector's boxes, so both are created with the same picture size.
    // Channel 0 belongs to this thread; the fence thread tracks on channel 1.
    ht.s32Width = hfd.s32Width;
    ht.s32Height = hfd.s32Height;
    ht.s32MaxTrkHum = 30;
    if (EI_MAI_Smart_HumanfaceDetCreate(0, &hfd) != 0)
        COMMON_LOG("[%s %d] EI_MAI_Smart_HumanfaceDetCreate Failed!\n", __func__, __LINE__);
    if (EI_MAI_Smart_HT_DetCreate(0, &ht) != 0)
        COMMON_LOG("[%s %d] EI_MAI_Smart_HT_DetCreate Failed!\n", __func__, __LINE__);
    return StartDetector(g_hfd, CONSUMER_HFD, Ez_HFDProc, "[Ez_HFD_Init] Ez_sample_ivp_HFDproc thread failed \n");
}

int Ez_Pnv_Init(VideoCfg *video)
{
    COMMON_LOG("%s-%d Ez_Pnv_Init\n ", __func__, __LINE__);
    g_pnvDet.video = video;
    EI_NNA_PNV_CONFIG_S cfg{};
    cfg.s32ImgWidth = int32_t(video->ThirdStream.Width);
    cfg.s32ImgHeight = int32_t(video->ThirdStream.Height);
    cfg.s32MaxDetCnt = 30;
    if (EI_MAI_Smart_PNV_DetCreate(0, &cfg) != 0)
        COMMON_LOG("EI_MAI_Smart_PNV_DetCreate Failed!\n");
    return StartDetector(g_pnvDet, CONSUMER_PNV, Ez_PnvProc, "Ez_SAMPLE_IVE_PnvProc failed\n");
}

int Ez_Md_DeInit(void)
{
    // The detector is destroyed only after its thread has been joined, as the thread calls it on
    // every pass. If nothing was running, there is nothing to destroy and the result is 0.
    if (!StopDetector(g_md, CONSUMER_MD, "bmd_quit_flag:%d \r\n"))
        return 0;
    return EI_MAI_Smart_MBGS_DetDestroy();
}

int Ez_HFD_DeInit(void)
{
    COMMON_DEBUG("[%s %d] Ez_HFD_DeInit::::hfivp_quit_flag:%d \r\n", __func__, __LINE__, State(g_hfd));
    if (!StopDetector(g_hfd, CONSUMER_HFD, "[Ez_HFD_DeInit] hfivp_quit_flag:%d \r\n"))
        return 0;
    int r = EI_MAI_Smart_HumanfaceDetDestroy();
    // The tracker is destroyed even if the first call failed, and a failure here turns the result
    // into -1.
    if (EI_MAI_Smart_HT_DetDestroy() != 0) {
        COMMON_LOG("EI_MAI_Smart_HAND_DetDestroy failed");
        r = -1;
    }
    return r;
}

int Ez_Pnv_DeInit(void)
{
    COMMON_DEBUG("Ez_Pnv_DeInit::::bivp_quit_flag:%d \r\n", State(g_pnvDet));
    if (!StopDetector(g_pnvDet, CONSUMER_PNV, "bivp_quit_flag:%d \r\n"))
        return 0;
    return EI_MAI_Smart_PNV_DetDestroy(0);
}

int Ez_sample_drawbox(const NNA_RECT_LIST_S *list, int refWidth, int refHeight, uint32_t colour, int layer,
                      int lineWidth)
{
    int n = list != nullptr ? std::clamp(list->s32Num & 0xFFFF, 0, NNA_MAX_LIST) : 0;
    // A null list counts as empty and still produces a request, with zero rectangles. The trailing
    // parentheses zero the array, so entries skipped below stay all zero but remain in the count.
    auto *req = new DrawBoxRequest{uint32_t(layer), uint32_t(n), new DrawBoxRect[n]()};
    for (int i = 0; i < n; i++) {
        const NNA_RECT_S &e = list->astRect[i];
        uint32_t x1 = e.s32Point[0], y1 = e.s32Point[1], x2 = e.s32Point[2], y2 = e.s32Point[5];
        if (x1 == 0 && y1 == 0 && x2 == 0 && y2 == 0)
            continue;
        // Class 1 or 2 overrides the caller's colour; every other class keeps it.
        uint32_t c = e.s32Class == 1 ? 0xFF00FF : e.s32Class == 2 ? 0xBA55D3 : colour;
        req->rects[i] = {x1, y1, x2, y2, uint32_t(refWidth), uint32_t(refHeight), c, uint32_t(lineWidth)};
    }
    // On 0 the request is left to the receiver and must not be touched here again. Otherwise it is
    // still ours, and both allocations are freed.
    if (DrawBox(req) != 0) {
        delete[] req->rects;
        delete req;
    }
    return 0;
}

int Ez_sample_drawblankbox(int layerA, int layerB)
{
    NNA_RECT_LIST_S empty{};
    Ez_sample_drawbox(&empty, 0, 0, 0, layerA, 6);
    Ez_sample_drawbox(&empty, 0, 0, 0, layerB, 2);
    return 0;
}

int Ez_SAMPLE_COMM_IVE_BlobToRect(const NNA_MD_RESULT_S *blobs, NNA_RECT_LIST_S *rects, int srcWidth, int srcHeight,
                                  int gridWidth, int gridHeight)
{
    rects->s32Num = 0;
    if (blobs == nullptr || srcWidth <= 0 || srcHeight <= 0)
        return 0;
    // Scales a coordinate to the grid and rounds down to an even number: 333 in a picture 640 wide
    // becomes 183 on a grid of 352, then 182. The size check above keeps the division away from
    // zero.
    auto scale = [](int v, int src, int grid) {
        int s = int(float(v) / float(src) * float(grid));
        return s & ~1;
    };
    // A corner on the picture's right or bottom edge falls in the last cell.
    auto inMask = [&](int x, int y) {
        // The mask has 44 by 36 cells of 8 by 8 pixels, six bytes to a row, leftmost cell in the
        // high bit. Point (182, 100) is column 22, row 12, so byte 74 and bit 0x02.
        int col = std::clamp(x / 8, 0, 43), row = std::clamp(y / 8, 0, 35);
        return (ext_MotionData[row * 6 + col / 8] & (0x80 >> (col % 8))) != 0;
    };
    int n = std::clamp(blobs->s32Num, 0, NNA_MAX_BLOBS);
    for (int i = 0; i < n && rects->s32Num < NNA_MAX_LIST; i++) {
        const int32_t *b = blobs->astBlob[i].s32Box;
        int32_t box[4] = {scale(b[0], srcWidth, gridWidth), scale(b[1], srcHeight, gridHeight),
                          scale(b[2], srcWidth, gridWidth), scale(b[3], srcHeight, gridHeight)};
        // The rectangle is built in the next free slot, and the count grows only when a corner
        // hits the mask. A rejected one is overwritten by the next blob, so the kept entries stay
        // contiguous.
        NNA_RECT_S &r = rects->astRect[rects->s32Num];
        PutRect(r, box, 0, 0);
        bool hit = false;
        for (int c = 0; c < 4 && !hit; c++)
            hit = inMask(r.s32Point[2 * c], r.s32Point[2 * c + 1]);
        if (hit)
            rects->s32Num++;
    }
    return rects->s32Num;
}
