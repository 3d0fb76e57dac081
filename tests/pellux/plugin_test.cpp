// NPU context and plug-ins: use counts, shared in/out memory, NPU
// attributes, blob descriptions, image runs and the face-region align.
#include "pellux/ax_ctx.h"
#include "pellux_test_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Each test starts with its own empty directory and a cleared log, so log counts begin at zero.
// The context and the shared memory are process-wide, so a test must close each plug-in it opens;
// one left open would turn the next test's "context init" into "context shared".
class PxPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir();
        ClearLogs();
    }
    void TearDown() override { RemoveTree(dir); }
    // Keeps the messages in the order they were logged and drops their tags, so a whole sequence
    // can be compared at once.
    std::vector<std::string> Texts() {
        std::vector<std::string> t;
        for (auto &l : Logs()) t.push_back(l.text);
        return t;
    }
    std::string dir;
};

// The logged count is the number of users minus one. The first open makes the context and logs 0,
// the second shares it and logs 1, and the closes log 0 and then -1, where the context is
// released.
TEST_F(PxPlugin, SharedContextLivesWhileAPlugInIsOpen) {
    ax_nna_ctx_plg *a = axnn_plg_open(nullptr);
    ax_nna_ctx_plg *b = axnn_plg_open(nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->context, b->context);
    EXPECT_EQ(a->shared, 0);
    EXPECT_EQ(b->shared, 1);
    EXPECT_EQ(b->use_number, 1);
    char ctx[64];
    // The context address appears in the expected log, so it is formatted here while the plug-in
    // is still open.
    std::snprintf(ctx, sizeof ctx, "%p", static_cast<void *>(a->context));
    vx_context c = a->context;
    axnn_plg_close(a);
    EXPECT_EQ(vxGetStatus(c), VX_SUCCESS);
    axnn_plg_close(b);
    EXPECT_NE(vxGetStatus(c), VX_SUCCESS);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"pellux version 1.0\n", std::string("context init ") + ctx + "\n",
                                                 "PLG OPEN 0\n", std::string("context shared ") + ctx + ", refcn:0\n",
                                                 "PLG OPEN 1\n", "PLG CLOSE 0\n", "PLG CLOSE -1\n"}));
    for (auto &l : Logs()) EXPECT_EQ(l.tag, "AXPLG");
}

// A reservation counts as a user. It makes the context at count 0, the plug-in raises that to 1,
// and closing the plug-in brings it back to 0 with the context still valid. Only the unreserve
// after that releases it.
TEST_F(PxPlugin, ReservationHoldsTheContextUntilUnreserved) {
    EXPECT_EQ(axnn_ReserveDeviceMemory(1 << 20), 0);
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    vx_context c = p->context;
    EXPECT_EQ(p->shared, 1);
    // A reservation made while a plug-in is open still returns 0; the log line is the only sign
    // that it came too late.
    EXPECT_EQ(axnn_ReserveDeviceMemory(1), 0);
    EXPECT_EQ(CountLogs("memory must be reserved before plugin init, refcn:1"), 1);
    // With the plug-in open this call only logs. The reservation stays in force, which is why a
    // second unreserve is needed at the end.
    axnn_UnReserveDeviceMemory();
    EXPECT_EQ(CountLogs("memory unreserve must at the last, refcn:1"), 1);
    axnn_plg_close(p);
    EXPECT_EQ(CountLogs("PLG CLOSE 0"), 1);
    EXPECT_EQ(vxGetStatus(c), VX_SUCCESS);
    axnn_UnReserveDeviceMemory();
    EXPECT_NE(vxGetStatus(c), VX_SUCCESS);
}

TEST_F(PxPlugin, NullAndPlaceholderOperations) {
    EXPECT_EQ(axnn_plg_close(nullptr), -1);
    EXPECT_EQ(axnn_run(nullptr, nullptr), -1);
    // Closing and running a null plug-in log the same text, hence two matches.
    EXPECT_EQ(CountLogs("pAxCtx is NULL\n"), 2);
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    EXPECT_EQ(p->ops.todo11(p), -1);
    EXPECT_EQ(CountLogs("toDo.\n"), 1);
    EXPECT_EQ(p->ops.flush_cache(p, 1), 0);
    EXPECT_EQ(CountLogs("flush not support\n"), 1);
    // No model is loaded, so there is no graph to ask and the count comes back as -1 rather than
    // 0.
    EXPECT_EQ(p->ops.get_output_num(p), -1);
    EXPECT_EQ(CountLogs("nGraph NULL 0\n"), 1);
    EXPECT_EQ(p->ops.set_freq(p, 450, 1), 450);
    EXPECT_EQ(p->ops.get_freq(p, 1), 450);
    axnn_plg_close(p);
}

TEST_F(PxPlugin, SharedInOutMemoryGrowsForALargerModel) {
    OracleOut o("o", 1, 1, 1, VX_TYPE_INT8, 0);
    ModelFiles small = WriteOracle(dir, "small", 32, 16, 3, {o}), big = WriteOracle(dir, "big", 64, 32, 3, {o});
    ax_nna_ctx_plg *a = axnn_plg_open(nullptr), *b = axnn_plg_open(nullptr), *c = axnn_plg_open(nullptr);
    ASSERT_EQ(a->ops.load_model(a, small.net.c_str(), small.blob.c_str(), 1, 0, 1, 1), 0);
    // The buffer holds one input plus 64 bytes: 32 * 16 * 3 + 64 = 1600 for the small model and 64
    // * 32 * 3 + 64 = 6208 for the big one.
    int need_small = 32 * 16 * 3 + 64, need_big = 64 * 32 * 3 + 64;
    EXPECT_EQ(CountLogs("config_shared_mem - " + std::to_string(need_small) + "\n"), 1);
    EXPECT_EQ(io_shared_mem_size, need_small);
    ASSERT_EQ(b->ops.load_model(b, big.net.c_str(), big.blob.c_str(), 1, 0, 1, 1), 0);
    EXPECT_EQ(CountLogs("reconfig_shared_mem - " + std::to_string(need_small) + " - " + std::to_string(need_big) + "\n"), 1);
    vx_device_memory grown = io_shared_mem_handle;
    // The small model needs 1600 bytes and the buffer already has 6208, so the handle must stay
    // the same and no second reconfiguration may be logged.
    ASSERT_EQ(c->ops.load_model(c, small.net.c_str(), small.blob.c_str(), 1, 0, 1, 1), 0);
    EXPECT_EQ(io_shared_mem_handle, grown);  // large enough: reused
    EXPECT_EQ(CountLogs("reconfig_shared_mem"), 1);
    ax_mem_handle h;
    uint32_t phys;
    void *virt;
    int size;
    c->ops.get_io_shared_mem(c, &h, &phys, &virt, &size);
    // The size reported is that of the whole shared buffer, 6208, not the 1600 this plug-in's own
    // model needs.
    EXPECT_EQ(size, need_big);
    EXPECT_EQ(phys, vxGetDeviceMemoryPhysicalAddress(grown));
    axnn_plg_close(a);
    axnn_plg_close(b);
    axnn_plg_close(c);
    // The buffer goes with the last plug-in. Its globals return to -1 and null, so a later load
    // configures it afresh.
    EXPECT_EQ(io_shared_mem_size, -1);
    EXPECT_EQ(io_shared_mem_handle, nullptr);
}

TEST_F(PxPlugin, BlobDescriptionsAndLongNames) {
    const std::string longname(40, 'n');
    OracleOut o(longname, 2, 2, 3, VX_TYPE_INT16, 5), s("short", 1, 1, 1, VX_TYPE_INT8, 1);
    ModelFiles f = WriteOracle(dir, "blobs", 32, 16, 3, {o, s});
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    ASSERT_EQ(p->ops.load_model(p, f.net.c_str(), f.blob.c_str(), 1, 0, 1, 0), 0);
    EXPECT_EQ(p->ops.get_output_num(p), 2);
    EXPECT_EQ(p->ops.get_input_num(p), 1);
    axnn_blob_info infos[2];
    // The 'Z' fill makes bytes that the call leaves alone visible.
    std::memset(infos, 'Z', sizeof infos);
    axnn_blob_list list{infos, 0};
    ASSERT_EQ(p->ops.get_output_attr(p, &list), 0);
    EXPECT_EQ(list.count, 2);
    // Of the 40 characters 32 are copied and the next byte is untouched, so no terminator follows
    // a long name. Read such a name with a length limit; a short one ends with its own terminator.
    EXPECT_EQ(std::string(infos[0].name, 32), longname.substr(0, 32));
    EXPECT_EQ(infos[0].name[32], 'Z');
    EXPECT_STREQ(infos[1].name, "short");
    // Dimensions come out in the reverse of the order given to the oracle: 2, 2, 3 is reported as
    // 3, 2, 2.
    EXPECT_EQ(infos[0].dims[0], 3);
    EXPECT_EQ(infos[0].dims[1], 2);
    EXPECT_EQ(infos[0].dims[2], 2);
    EXPECT_EQ(infos[0].fl, 5);
    EXPECT_EQ(infos[0].dtype, VX_TYPE_INT16);
    // The 3 * 2 * 2 values of two bytes take 24 bytes, but the blob size is 192, so the size
    // cannot be used to work out the number of values.
    EXPECT_EQ(infos[0].size, 3 * 64);
    axnn_blob_info in;
    // The input call takes the address of a pointer to the caller's record, unlike the output
    // call, which takes a list and sets its count.
    axnn_blob_info *inp = &in;
    ASSERT_EQ(p->ops.get_input_attr(p, &inp), 0);
    EXPECT_STREQ(in.name, "image");
    EXPECT_EQ(in.dims[0], 32);
    // Bytes go only to an existing input blob.
    uint8_t bytes[16] = {};
    EXPECT_EQ(p->ops.import_mem(p, 16, bytes, 1), -1);
    EXPECT_EQ(CountLogs("invalid input block index 1, when input blobs size is 1\n"), 1);
    EXPECT_EQ(p->ops.import_mem(p, 16, nullptr, 0), -1);
    EXPECT_EQ(p->ops.import_mem(p, 16, bytes, 0), 0);
    axnn_plg_close(p);
}

TEST_F(PxPlugin, RegionRunsOnTheClippedRegionOnly) {
    // Bright columns 0..99, dark beyond: a crop that reaches past x 99 darkens the mean.
    OracleOut o("o", 1, 1, 1, VX_TYPE_INT8, 0);
    o.Fill(42);
    // The oracle answers 42 for a bright enough input and 0 otherwise, with 250 as the limit given
    // here. Luma 235 is white, 255 in RGB, so only an almost wholly bright crop passes.
    ModelFiles f = WriteOracle(dir, "roi", 32, 32, 3, {o}, 250);
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    ASSERT_EQ(p->ops.load_model(p, f.net.c_str(), f.blob.c_str(), 1, 0, 1, 0), 0);
    DevFrame fr(p->context, 640, 64, 16);
    for (int y = 0; y < 64; y++) std::memset(fr.Y() + y * 640, 235, 100);
    ax_nna_img img{};
    img.y_virt = fr.yuv.y_virt, img.uv_virt = fr.yuv.uv_virt, img.y_phys = fr.yuv.y_phys, img.uv_phys = fr.yuv.uv_phys;
    img.format = IMAGE_FORMAT_YUV420SP, img.width = 640, img.height = 64, img.stride = 640;
    // The left edge is clipped from -10 to 0 and the right edge is exclusive, so the crop is
    // exactly the bright columns 0 to 99.
    img.x0 = -10, img.y0 = 0, img.x1 = 100, img.y1 = 64;
    axnn_blob_info out[1];
    axnn_blob_list list{out, 0};
    ASSERT_EQ(p->ops.run_roi_im(p, &img, &list, 0), 0);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(static_cast<int8_t *>(out[0].virt)[0], 42);
    // Now 100 of 110 columns are bright. The mean falls to about 255 * 100 / 110 = 232, below 250,
    // and the output becomes 0.
    img.x1 = 110;  // ten dark columns in the crop
    ASSERT_EQ(p->ops.run_roi_im(p, &img, &list, 0), 0);
    EXPECT_EQ(static_cast<int8_t *>(out[0].virt)[0], 0);
    EXPECT_EQ(p->ops.run_roi_im(p, &img, &list, 1), -1);
    EXPECT_EQ(p->ops.run_roi_im(p, nullptr, &list, 0), -1);
    EXPECT_EQ(CountLogs("pImgIn is NULL\n"), 1);
    // Both edges lie beyond the width of 640, so clipping leaves an empty region, which is an
    // error rather than an empty run.
    img.x0 = 700, img.x1 = 800;  // nothing of the frame left
    EXPECT_EQ(p->ops.run_roi_im(p, &img, &list, 0), -1);
    EXPECT_EQ(CountLogs("rsz image error5.\n"), 1);
    // The whole image: dark on average.
    ASSERT_EQ(p->ops.run_im(p, &img, &list, 0), 0);
    // The region fields still hold 700 and 800, yet the run succeeds, because this call does not
    // use them. With 100 bright columns of 640 the mean is about 40.
    EXPECT_EQ(static_cast<int8_t *>(out[0].virt)[0], 0);
    axnn_plg_close(p);
}

// Describes a frame whose rows have no padding, so the stride equals the width. The right and
// bottom edges are exclusive. The landmarks are only pointed to, so the array must outlive the
// record.
ax_nna_img Describe(const DevFrame &f, int x0, int y0, int x1, int y1, float *pts) {
    ax_nna_img img{};
    img.y_virt = f.yuv.y_virt, img.uv_virt = f.yuv.uv_virt, img.y_phys = f.yuv.y_phys, img.uv_phys = f.yuv.uv_phys;
    img.format = IMAGE_FORMAT_YUV420SP, img.width = f.yuv.width, img.height = f.yuv.height, img.stride = f.yuv.width;
    img.x0 = x0, img.y0 = y0, img.x1 = x1, img.y1 = y1;
    img.extra = pts;
    return img;
}

// The 1024 x 1024 crop is centred on the face region. The region's centre is (2100, 1150), so the
// crop starts at (2100 - 512, 1150 - 512) = (1588, 638), and the region and landmarks are shifted
// by that: x0 becomes 2000 - 1588 = 412 and y0 1000 - 638 = 362.
TEST_F(PxPlugin, AlignCropsLargeFramesAroundTheFace) {
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    DevFrame big(p->context, 3840, 2160, 90);
    big.Y()[size_t(1000) * 3840 + 2000] = 200;  // a marker at the region's corner
    float pts[10] = {2050, 1100, 2150, 1100, 2100, 1150, 2060, 1250, 2140, 1250};
    float moved[10] = {};
    ax_nna_img in = Describe(big, 2000, 1000, 2200, 1300, pts), out{};
    out.extra = moved;
    ax_mem_handle buf = -1;
    int scaled = 0;
    ASSERT_EQ(p->ops.rsz_align(p, &in, &out, &buf, &scaled), 0);
    EXPECT_EQ(scaled, 1);
    EXPECT_EQ(out.width, 1024);
    EXPECT_EQ(out.height, 1024);
    EXPECT_EQ(out.x0, 412);
    EXPECT_EQ(out.y0, 362);
    EXPECT_EQ(out.x1, 612);
    EXPECT_EQ(out.y1, 662);
    EXPECT_EQ(out.plane, 4);
    EXPECT_EQ(out.stride, 1024);
    // The chroma plane directly follows the 1024 * 1024 luma bytes in the same buffer.
    EXPECT_EQ(out.uv_phys, out.y_phys + 1024u * 1024u);
    EXPECT_FLOAT_EQ(moved[0], 2050 - 1588);
    EXPECT_FLOAT_EQ(moved[1], 1100 - 638);
    EXPECT_EQ(static_cast<uint8_t *>(out.y_virt)[362 * 1024 + 412], 200);  // the crop holds the frame's pixels
    // The crop's buffer belongs to the caller, who gives it back through the handle that the call
    // stored.
    EXPECT_EQ(p->ops.free_mem(p, buf), 0);
    // A 1080p frame: description and landmarks copied, no scaling.
    DevFrame hd(p->context, 1920, 1080, 90);
    ax_nna_img in2 = Describe(hd, 100, 100, 300, 300, pts), out2{};
    out2.extra = moved;
    // The 7 shows that the flag is not written when no crop is made, so a caller must set it
    // before the call.
    scaled = 7;
    ASSERT_EQ(p->ops.rsz_align(p, &in2, &out2, &buf, &scaled), 0);
    EXPECT_EQ(scaled, 7);
    // The output refers to the frame's own memory instead of a new buffer, so it is valid only as
    // long as the frame.
    EXPECT_EQ(out2.y_phys, hd.yuv.y_phys);
    EXPECT_EQ(out2.x1, 300);
    EXPECT_FLOAT_EQ(moved[0], 2050);
    // The landmarks need somewhere to go even when nothing is scaled, so a missing destination
    // fails the call.
    out2.extra = nullptr;
    EXPECT_EQ(p->ops.rsz_align(p, &in2, &out2, &buf, &scaled), -1);
    EXPECT_EQ(CountLogs("error: out special_information is NULL axnn_rsz_align 694\n"), 1);
    axnn_plg_close(p);
}

TEST_F(PxPlugin, ImageOperationsWithoutAModel) {
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    DevFrame fr(p->context, 64, 32, 16);
    for (int y = 0; y < 32; y++) std::memset(fr.Y() + y * 64 + 32, 235, 32);  // right half white
    ax_nna_img in = Describe(fr, 32, 0, 64, 32, nullptr);
    uint32_t phys = 0;
    void *virt = nullptr;
    ax_mem_handle h = p->ops.alloc_mem(p, 16 * 16, &phys, &virt);
    ASSERT_NE(h, -1);
    ax_nna_img out{};
    out.y_phys = phys, out.format = IMAGE_FORMAT_GRAY, out.width = 16, out.height = 16;
    out.x0 = 0, out.y0 = 0, out.x1 = 16, out.y1 = 16;
    ASSERT_EQ(p->ops.rsz_im(p, &in, &out), 0);
    EXPECT_EQ(static_cast<uint8_t *>(virt)[0], 235);
    // The buffer still holds the white result, so reading 16 in its last byte shows that this call
    // wrote all the way to the end.
    in.x0 = 0, in.x1 = 32;  // the black half, through the handle
    ASSERT_EQ(p->ops.convert_im(p, &in, &out, h), 0);
    EXPECT_EQ(static_cast<uint8_t *>(virt)[255], 16);
    // Warp into packed RGB: with the warp flag the coefficients map output
    // points to source points, here 32 pixels to the right (the white half).
    ax_mem_handle rgb = p->ops.alloc_mem(p, 16 * 16 * 3, &phys, &virt);
    // The six values are two rows of three: source x = x + 32 and source y = y. Output columns 0
    // to 15 therefore read columns 32 to 47, all white.
    double shift[6] = {1, 0, 32, 0, 1, 0};
    in.coef = shift;
    in.warp = 1;
    out.y_phys = phys;
    ASSERT_EQ(p->ops.warp_im(p, &in, &out), 0);
    EXPECT_EQ(static_cast<uint8_t *>(virt)[0], 255);
    // This is byte 766 of 768, the middle channel of the last pixel. The output record still says
    // grey, but the warp writes three bytes for each pixel.
    EXPECT_EQ(static_cast<uint8_t *>(virt)[(15 * 16 + 15) * 3 + 1], 255);
    in.coef = nullptr;
    EXPECT_EQ(p->ops.warp_im(p, &in, &out), -1);
    EXPECT_EQ(CountLogs("rsz image error3.\n"), 1);
    EXPECT_EQ(p->ops.free_mem(p, rgb), 0);
    EXPECT_EQ(p->ops.free_mem(p, h), 0);
    axnn_plg_close(p);
}

// Background modelling reads the luma of the frame whose chroma plane the
// plug-in names, and moves the background toward it by the learning rate.
TEST_F(PxPlugin, BackgroundModellingLearnsTheFrameLuma)
{
    ax_nna_ctx_plg *p = axnn_plg_open(nullptr);
    DevFrame fr(p->context, 64, 32, 16);
    for (int y = 0; y < 32; y++)
        std::memset(fr.Y() + y * 64, 40 + 4 * y, 64); // rows differ from the chroma (128)
    uint32_t phys = 0;
    void *virt = nullptr;
    ax_mem_handle h = p->ops.alloc_mem(p, 64 * 32, &phys, &virt);
    ASSERT_NE(h, -1);
    auto *bg = static_cast<uint8_t *>(virt);
    std::memset(bg, 0, 64 * 32);
    ax_nna_img img = Describe(fr, 0, 0, 64, 32, nullptr);
    img.w10 = 64;                                                  // the plane width the modelling works on
    const int params[9] = {64, 32, 128, int(phys), 0, 0, 0, 0, 0}; // rate 128/256, background plane
    ASSERT_EQ(p->ops.mbg(p, &img, params), 0);
    EXPECT_EQ(CountLogs("mbg image error.\n"), 0);
    // After one step from 0 a row holds half its luma: row 7 has 68 and gives 34. Reading the
    // chroma by mistake would give 64 in each row, a value none of the sampled rows expects.
    for (int y = 0; y < 32; y += 7) {
        EXPECT_EQ(bg[y * 64], (40 + 4 * y) / 2) << "row " << y;
        EXPECT_EQ(bg[y * 64 + 63], (40 + 4 * y) / 2) << "row " << y;
    }
    ASSERT_EQ(p->ops.mbg(p, &img, params), 0); // half of the rest again
    // Row 31 has luma 40 + 4 * 31 = 164. The first step gives 82, and the second adds half the
    // remaining 82, giving 123.
    EXPECT_EQ(bg[31 * 64 + 10], 82 + (164 - 82) / 2);
    EXPECT_EQ(p->ops.mbg(p, &img, nullptr), -1);
    EXPECT_EQ(CountLogs("params is NULL\n"), 1);
    img.uv_phys = 0; // a frame without its chroma address
    EXPECT_EQ(p->ops.mbg(p, &img, params), -1);
    EXPECT_EQ(CountLogs("mbg image error.\n"), 1);
    EXPECT_EQ(p->ops.free_mem(p, h), 0);
    axnn_plg_close(p);
}

TEST(PxRecords, CallerImageToPlugInImage) {
    ezax_img e{};
    int landmarks[4];
    double coef[6];
    // Most values equal the position of their word in the caller's record, so a word copied to the
    // wrong place shows up by its number.
    e.width = 640, e.format = 2, e.w10 = 10, e.x0 = 11, e.y1 = 14, e.w16 = 16, e.w17 = 17, e.w18 = 18;
    e.extra = landmarks, e.w21 = 21, e.warp = 22, e.w23 = 23, e.coef = coef;
    ax_nna_img n{};
    // The source holds 17 here, so a -1 that survives proves the word is skipped and not cleared.
    n.w17 = -1;
    ASSERT_EQ(covert_ezax_img_to_ax_nna_img(&e, &n), 0);
    EXPECT_EQ(n.width, 640);
    EXPECT_EQ(n.w16, 16);
    EXPECT_EQ(n.w17, -1);  // left as it was
    EXPECT_EQ(n.w18, 18);
    EXPECT_EQ(n.extra, landmarks);
    EXPECT_EQ(n.warp, 22);  // word 22 to 21; word 21 dropped
    EXPECT_EQ(n.w22, 23);
    EXPECT_EQ(n.coef, coef);
    ezax_rt rt{1, 2, 3, 4, 5, 6, 7, 8, 9, landmarks, 10, 11};
    ax_nna_img m{};
    ASSERT_EQ(covert_ezax_img_to_ax_nna_img2(&e, &rt, &m), 0);
    // The second conversion takes words 10 and 23 from the image but the box, the words after it
    // and the warp flag from the other record: x0 is 1, not 11, and warp is 11, not 22.
    EXPECT_EQ(m.w10, 10);
    EXPECT_EQ(m.x0, 1);
    EXPECT_EQ(m.y1, 4);
    EXPECT_EQ(m.w15, 5);
    EXPECT_EQ(m.w16, 6);
    EXPECT_EQ(m.w18, 8);
    EXPECT_EQ(m.w19, 9);
    EXPECT_EQ(m.warp, 11);
    EXPECT_EQ(m.w22, 23);
    ezax_img_handle hd{nullptr, nullptr, 0x100, 0x200, 0, 2, 640, 360, 0, 641};
    ax_yuv_t y = ezax_convert_ax_yuv(&hd);
    EXPECT_EQ(y.y_stride, 641);
    EXPECT_EQ(y.uv_stride, 320);
    EXPECT_EQ(y.uv_phys, 0x200u);
}

class PxNpuAttr : public TempRoot {};

TEST_F(PxNpuAttr, ClockBoundsAndBandwidthCommands) {
    std::filesystem::create_directories(Path("/proc"));
    std::filesystem::create_directories(Path("/sys/class/misc/memctrl"));
    std::ofstream(Path("/proc/axnu")) << "bus_freq=400\n";
    void *attr = nn_attr_create();
    ASSERT_NE(attr, nullptr);
    nn_hw_cfg_t cfg{90, 700, 49};
    ASSERT_EQ(nn_attr_set(attr, &cfg), 0);
    // The -5 shows that reading back fills in the two clocks but leaves the bandwidth field alone.
    nn_hw_cfg_t got{0, 0, -5};
    nn_attr_get(attr, &got);
    EXPECT_EQ(got.nu_freq, 90);
    EXPECT_EQ(got.vu_freq, 700);
    EXPECT_EQ(got.bandwidth, -5);
    // Each clock is one step past its bound, below 90 and above 700. Such a value is dropped and
    // the earlier setting stays.
    cfg = nn_hw_cfg_t{89, 701, 4097};
    nn_attr_set(attr, &cfg);
    nn_attr_get(attr, &got);
    EXPECT_EQ(got.nu_freq, 90);
    EXPECT_EQ(got.vu_freq, 700);
    // The limiter file belongs to its driver: missing, it is not created.
    cfg = nn_hw_cfg_t{0, 0, 1000};
    ClearLogs();
    nn_attr_set(attr, &cfg);
    EXPECT_EQ(CountLogs("bandwidth not implement"), 1);
    EXPECT_FALSE(std::filesystem::exists(Path("/sys/class/misc/memctrl/bandwidth_rd_limit")));
    std::ofstream(Path("/sys/class/misc/memctrl/bandwidth_rd_limit")).flush();
    nn_attr_set(attr, &cfg);
    std::ifstream in(Path("/sys/class/misc/memctrl/bandwidth_rd_limit"), std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each command ends in a zero byte, so the length of 51 must be given or the string would stop
    // at the first one. The numbers fit the bus clock of 400 written above: 3000 / 400 = 7.5,
    // logged as 7, and 7.5 * 1000 = 7500.
    EXPECT_EQ(written, std::string("AX0-rm-2\0AX0-cm-3\0AX0-rs-0\0AX0-tw-3000\0AX0-ds-7500\0", 51));
    EXPECT_EQ(CountLogs("set AX0 read bandwidth 1000 MB/s time_window 3000(7 us)"), 1);
    nn_attr_release(attr);
    nn_attr_release(nullptr);
    vx_context ctx = vxCreateContext();
    EXPECT_EQ(nna_setFreq(ctx, -1), -1);
    EXPECT_EQ(nna_setFreq(ctx, 800), 0);
    vxReleaseContext(&ctx);
}

}  // namespace
