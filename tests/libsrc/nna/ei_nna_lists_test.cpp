// Detector channels: how library results become the callers' lists. The
// libraries are played by this file (canned answers), so counts and orders
// beyond what a scene produces can be given.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ei_nna.h"
#include "nna_libs.h"

namespace {

// One detection that a test queues in g_items. Fill copies its fields into the library's item,
// while nn_pnv_cmd takes just the box. Tests build it by position, so a change in the order of the
// fields silently changes their scenes.
struct Canned {
    int32_t box[4];
    int cls;
    // word6 works as a tag: tests look for it in s32Word6 or s32Id to tell which item survived.
    // size goes out as word7, the value the blob limit is compared with.
    int32_t word6, size;
    float ratio;
};
std::vector<Canned> g_items;
int32_t g_baseSize = 4;
// Gives the opens a non-null handle to return; the fakes here ignore the handle passed to them.
int32_t g_dummy;
NNA_HANDLE Handle() { return &g_dummy; }

void Fill(nna_result_t *out)
{
    for (const Canned &c : g_items) {
        // Items past the caller's capacity are dropped without an error, as the call still returns
        // 0.
        if (out->count >= out->capacity)
            break;
        nna_item_t &it = out->items[out->count++];
        std::memcpy(it.box, c.box, sizeof it.box);
        it.cls = c.cls;
        it.score = 0.9f;
        it.word6 = c.word6;
        it.word7 = c.size;
        // The ratio has no field of its own in the item. It goes through the second side buffer,
        // and just when the caller has attached one.
        if (it.side[1] != nullptr)
            *static_cast<float *>(it.side[1]) = c.ratio;
    }
}

} // namespace

extern "C" {
NNA_HANDLE nna_humface_det_open(nna_humface_det_cfg_t *) { return Handle(); }
int nna_humface_det_cmd(NNA_HANDLE, int, void *) { return 0; }
int nna_humface_det_process(NNA_HANDLE, const nna_input_t *, nna_result_t *out, float, float)
{
    Fill(out);
    return 0;
}
void nna_humface_det_close(NNA_HANDLE) {}
NNA_HANDLE nna_plptrack_open(nna_plptrack_cfg_t *) { return Handle(); }
// Reports every box twice over (a tracker holding more targets than the list).
int nna_plptrack_process(NNA_HANDLE, const nna_input_t *in, nna_result_t *out, int)
{
    // With 30 boxes this offers 60 targets, so the capacity check in the inner loop is what ends
    // the list.
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < in->box_count && out->count < out->capacity; i++) {
            nna_item_t &it = out->items[out->count++];
            std::memcpy(it.box, in->boxes[i].box, sizeof it.box);
            // count has already been raised for this item, so the first id is 101, not 100.
            it.word6 = 100 + out->count;
        }
    return 0;
}
void nna_plptrack_close(NNA_HANDLE) {}
nn_pnv_callback g_pnvCb;
NNA_HANDLE nn_pnv_open(nn_pnv_cfg_t *cfg)
{
    // Results travel through this callback, not through a return value, so open must run before
    // nn_pnv_cmd.
    g_pnvCb = cfg->cb_func;
    return Handle();
}
int nn_pnv_cmd(NNA_HANDLE, int, void *arg)
{
    static nn_pnv_result_t r;
    // Without this reset car_num would go on from the previous call, as the result is static.
    r = {};
    // The callback gets null as its first argument, so self is what can tie the result to its
    // request.
    r.input = static_cast<nn_pnv_input_t *>(arg)->self;
    for (const Canned &c : g_items) {
        nn_pnv_car_t &car = r.cars[r.car_num++];
        std::memcpy(car.box, c.box, sizeof car.box);
        // A real colour on every car: a -1 in the caller's list must then come from the caller's
        // side.
        car.color = 3;
    }
    r.person_num = 45; // more than the library's own list: cut to the cap
    // The reset left the boxes all zero. A right and bottom edge of 10 gives them an area, so that
    // they are not dropped as empty.
    for (auto &p : r.persons)
        p.box[2] = p.box[3] = 10;
    g_pnvCb(nullptr, &r);
    return 0;
}
void nn_pnv_close(NNA_HANDLE) {}
NNA_HANDLE nna_mbgs_md_open(nna_mbgs_md_cfg_t *) { return Handle(); }
int nna_mbgs_md_cmd(NNA_HANDLE, int code, void *arg)
{
    // Other commands succeed without touching arg.
    if (code == NNA_MD_CMD_BASE_SIZE)
        *static_cast<int32_t *>(arg) = g_baseSize;
    return 0;
}
int nna_mbgs_md_process(NNA_HANDLE, const nna_input_t *, nna_result_t *out)
{
    Fill(out);
    return 0;
}
int nna_mbgs_md_rois_process(NNA_HANDLE, const nna_input_t *, nna_result_t *out, int)
{
    Fill(out);
    return 0;
}
void nna_mbgs_md_close(NNA_HANDLE) {}
}

namespace {

class NnaLists : public testing::Test {
protected:
    // g_items outlives a test, so it is emptied here. The region's corners are inclusive: 639 and
    // 359 are the last column and row of a 640 x 360 picture.
    void SetUp() override
    {
        g_items.clear();
        image.s32Width = 640;
        image.s32Height = 360;
        image.s32Roi[2] = 639;
        image.s32Roi[3] = 359;
    }
    NNA_IMAGE_S image{};
};

TEST_F(NnaLists, HumansLargestFirstCappedFacesKept)
{
    // 40 humans, each larger than the one before and tagged with its index. The 30 largest are 39
    // down to 10, which is why entry 29 must carry tag 10.
    for (int i = 0; i < 40; i++)
        g_items.push_back({{0, 0, 10 + i, 10 + i}, 1, i, 0, 0});
    // Classes 3, 2, 3, 2, 3: both must end up in the face list, and the cap on humans must not
    // cost a face.
    for (int i = 0; i < 5; i++)
        g_items.push_back({{0, 0, 5, 5}, i % 2 ? 2 : 3, 0, 0, 0});
    g_items.push_back({{4, 4, 4, 20}, 1, 99, 0, 0}); // right == left
    g_items.push_back({{0, 0, 50, 50}, 7, 0, 0, 0}); // unknown class
    // A zeroed s32MaxDetCnt gives the full list of 30; the second round sets 10 and gets 10.
    EI_NNA_HFD_CONFIG_S cfg{};
    ASSERT_EQ(EI_MAI_Smart_HumanfaceDetCreate(0, &cfg), 0);
    auto *r = new NNA_HFD_RESULT_S{};
    ASSERT_EQ(MAI_Smart_HumanfaceDetGetResults(0, &image, r), 0);
    EXPECT_EQ(r->s32HumNum, 30);
    EXPECT_EQ(r->s32FaceNum, 5);
    EXPECT_EQ(r->astHuman[0].s32Word6, 39) << "largest first";
    EXPECT_EQ(r->astHuman[29].s32Word6, 10);
    EXPECT_EQ(EI_MAI_Smart_HumanfaceDetDestroy(), 0);

    cfg.s32MaxDetCnt = 10;
    ASSERT_EQ(EI_MAI_Smart_HumanfaceDetCreate(0, &cfg), 0);
    ASSERT_EQ(MAI_Smart_HumanfaceDetGetResults(0, &image, r), 0);
    EXPECT_EQ(r->s32HumNum, 10);
    EXPECT_EQ(EI_MAI_Smart_HumanfaceDetDestroy(), 0);
    EXPECT_EQ(EI_MAI_Smart_HumanfaceDetDestroy(), -1);

    // A tracker answering with more targets than the list holds: bounded.
    EI_NNA_HT_CONFIG_S ht{};
    ASSERT_EQ(EI_MAI_Smart_HT_DetCreate(0, &ht), 0);
    // The last run left 10 humans. The count is put back to 30 so that the tracker is fed a full
    // list.
    r->s32HumNum = 30;
    auto *t = new NNA_HT_RESULT_S{};
    ASSERT_EQ(MAI_Smart_HT_DetGetResults(0, &image, r, t), 0);
    EXPECT_EQ(t->s32Num, 30);
    EXPECT_EQ(t->astTarget[0].s32Id, 101);
    EXPECT_EQ(EI_MAI_Smart_HT_DetDestroy(), 0);
    delete t;
    delete r;
}

TEST_F(NnaLists, BlobSizeLimitAndBorderPull)
{
    // Each side lies closer than two pixels to the border, and is expected two pixels in: 0 and 1
    // become 2, 639 becomes 637, 358 becomes 357.
    g_items.push_back({{0, 1, 639, 358}, 0, 0, 1000, 0});
    for (int i = 0; i < 200; i++)
        g_items.push_back({{100, 100, 110, 110}, 0, 0, i, 0});
    EI_NNA_MD_CONFIG_S cfg{};
    cfg.s32MaxObjsNum = 100;
    cfg.s32Width = 640;
    cfg.s32Height = 360;
    ASSERT_EQ(EI_MAI_Smart_MBGS_DetCreate(0, &cfg), 0);
    auto *r = new NNA_MD_RESULT_S{};
    ASSERT_EQ(MAI_Smart_MBGS_DetGetResults(0, &image, r), 0);
    // 201 blobs over 100: the limit climbs 12, 20, ... 100 -> sizes 101..199 and the big one.
    EXPECT_EQ(r->s32Num, 100);
    EXPECT_EQ(r->s32BaseSize, 4);
    EXPECT_EQ(std::vector<int32_t>(r->astBlob[0].s32Box, r->astBlob[0].s32Box + 4),
              (std::vector<int32_t>{2, 2, 637, 357}));
    for (int i = 1; i < r->s32Num; i++)
        EXPECT_GT(r->astBlob[i].s32Size, 100);

    // Leaves the big blob and those of size 0 and 1. The one of size 0 is still dropped, hence
    // two.
    g_items.resize(3);
    ASSERT_EQ(MAI_Smart_MBGS_DetGetResults(0, &image, r), 0);
    EXPECT_EQ(r->s32Num, 2) << "few blobs: no limit past size 0";
    EXPECT_EQ(EI_MAI_Smart_MBGS_DetDestroy(), 0);
    delete r;
}

TEST_F(NnaLists, RegionsAtTheRatioThresholdCount)
{
    EI_NNA_MD_CONFIG_S cfg{};
    cfg.s32Width = 640;
    cfg.s32Height = 360;
    cfg.f32NewTargetThresh = 0.25f;
    ASSERT_EQ(EI_MAI_Smart_MBGS_DetCreate(0, &cfg), 0);
    // 0.25 has an exact float value, so the first item really sits on the threshold and must
    // count; the second is just below it.
    g_items = {{{0, 0, 10, 10}, 0, 7, 0, 0.25f}, {{0, 0, 20, 20}, 0, 8, 0, 0.2499f}};
    NNA_RECT_LIST_S boxes{};
    auto *r = new NNA_MD_ROI_RESULT_S{};
    // A marker: finding 9 afterwards shows that the call left the result alone.
    r->s32Num = 9;
    EXPECT_EQ(MAI_Smart_Md_GetResults(0, &image, &boxes, r), 0);
    EXPECT_EQ(r->s32Num, 9) << "empty box list: nothing run";
    boxes.s32Num = 1;
    ASSERT_EQ(MAI_Smart_Md_GetResults(0, &image, &boxes, r), 0);
    ASSERT_EQ(r->s32Num, 1);
    EXPECT_EQ(r->astRegion[0].s32Id, 7);
    EXPECT_FLOAT_EQ(r->astRegion[0].f32Ratio, 0.25f);
    EXPECT_EQ(EI_MAI_Smart_MBGS_DetDestroy(), 0);
    delete r;
}

TEST_F(NnaLists, PersonVehicleListsCappedAndClassificationOff)
{
    // The second box has its right edge on its left one, so its width is 0.
    g_items = {{{10, 10, 50, 40}, 0, 0, 0, 0}, {{10, 10, 10, 40}, 0, 0, 0, 0}};
    EI_NNA_PNV_CONFIG_S cfg{};
    ASSERT_EQ(EI_MAI_Smart_PNV_DetCreate(0, &cfg), 0);
    auto *r = new NNA_PNV_RESULT_S{};
    ASSERT_EQ(MAI_Smart_PNV_DetGetResults(0, &image, r), 0);
    EXPECT_EQ(r->stCar.s32Num, 1) << "a box without width is dropped";
    EXPECT_EQ(r->stCar.astObj[0].s32Color, -1) << "classification off";
    EXPECT_EQ(r->stPerson.s32Num, 30);
    EXPECT_EQ(EI_MAI_Smart_PNV_DetDestroy(0), 0);
    // Without a detector the call must fail rather than hand back the old lists.
    EXPECT_EQ(MAI_Smart_PNV_DetGetResults(0, &image, r), -1);
    delete r;
}

} // namespace
