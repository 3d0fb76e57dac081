// Model loading and the batch classifier.
#include "pellux/net_util.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Checks the batch classifier with small oracle networks whose outputs are fixed in advance. Each
// test writes a network into a temporary directory, loads it, runs a synthetic frame and compares
// floats, tensors, the prepared input or the log. SetUp opens the device context that models and
// frames are made from, so a model must be released before TearDown closes it. It also clears the
// log, since the tests count exact numbers of messages.
class PxClassifier : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir();
        plg = axnn_plg_open(nullptr);
        ctx = plg->context;
        ClearLogs();
    }
    void TearDown() override {
        axnn_plg_close(plg);
        RemoveTree(dir);
    }
    // The network input is always passed as 64 x 32, whatever the files hold. Null means the load
    // was refused; any other result belongs to the caller, who ends it with
    // classify_model_release.
    batch_classify_model_t *Create(const ModelFiles &f, ax_size_t img, std::vector<int> layers, int keep = 0,
                                   int warp = 0) {
        return batch_classify_create(ctx, f.net.c_str(), f.blob.c_str(), img, ax_size_t{64, 32}, IMAGE_FORMAT_YUV420SP,
                                     &layers, keep, 0, warp, false);
    }
    std::string dir;
    ax_nna_ctx_plg *plg = nullptr;
    vx_context ctx = nullptr;
};

TEST_F(PxClassifier, CreateChecksSizesFilesAndLayers) {
    OracleOut a("a", 1, 1, 1, VX_TYPE_INT8, 0), b("b", 1, 1, 1, VX_TYPE_INT8, 3);
    ModelFiles f = WriteOracle(dir, "m", 64, 32, 3, {a, b});
    // 1000 is 31.25 times 32, so this width is refused. The 1024 used below is 32 times 32 and
    // passes, although the height of 720 is no multiple of 32 either.
    EXPECT_EQ(Create(f, ax_size_t{1000, 720}, {0}), nullptr);
    EXPECT_EQ(CountLogs("image size must be aligned to 32, img size 1000 720"), 1);
    batch_classify_model_t *m = Create(f, ax_size_t{1024, 720}, {-1});
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->layers.size(), 1u);
    EXPECT_EQ(m->layers[0].index, 1);  // -1: the last output
    // fl counts fractional bits: the scale is 2 to the power of -fl, so 3 gives 1/8 = 0.125.
    EXPECT_EQ(m->layers[0].fl, 3);
    EXPECT_FLOAT_EQ(m->layers[0].scale, 0.125f);
    EXPECT_EQ(m->input_width, 64);
    classify_model_release(m);
    EXPECT_EQ(Create(f, ax_size_t{1024, 720}, {2}), nullptr);
    EXPECT_EQ(CountLogs(", i=0, layer index 2, real index 2, 2"), 1);
    ModelFiles missing{dir + "/none.onnx", f.blob};
    EXPECT_EQ(Create(missing, ax_size_t{1024, 720}, {0}), nullptr);
    EXPECT_EQ(CountLogs("cannot open " + dir + "/none.onnx"), 1);
    EXPECT_EQ(CountLogs("load model failed"), 1);
    // A model input that differs from the caller's: the model wins.
    ModelFiles other = WriteOracle(dir, "o", 96, 32, 3, {a});
    m = Create(other, ax_size_t{1024, 720}, {0});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_width, 96);
    EXPECT_EQ(CountLogs("warning, input_size set 64, 32 vs read 96, 32"), 1);
    classify_model_release(m);
}

TEST_F(PxClassifier, FloatsAndTensorsOfEveryChannel) {
    // int8 with fl 7 (64 -> 0.5) and int16 with 20 channels (a partial block).
    OracleOut a("a", 1, 1, 2, VX_TYPE_INT8, 7), b("b", 20, 2, 3, VX_TYPE_INT16, 8);
    a.Set(0, 0, 0, 64);
    a.Set(1, 0, 0, -128);
    // Each element gets a value of its own, so a swapped axis shows up. The -9000 keeps the range
    // at -9000 to 10021, inside int16 and with both signs.
    for (int c = 0; c < 20; c++)
        for (int v = 0; v < 2; v++)
            for (int u = 0; u < 3; u++) b.Set(u, v, c, 1000 * c + 10 * u + v - 9000);
    ModelFiles f = WriteOracle(dir, "m", 64, 32, 3, {a, b});
    batch_classify_model_t *m = Create(f, ax_size_t{128, 64}, {0, 1});
    ASSERT_NE(m, nullptr);
    DevFrame fr(ctx, 128, 64, 200);
    classify_in_t in;
    in.img = fr.yuv;
    in.rois = {ax_rect_t{0, 0, 128, 64}, ax_rect_t{10, 10, 50, 30}};
    in.crop_mode = 0;
    classify_out_t out;
    batch_classify_process(m, &in, &out, 0);
    ASSERT_EQ(out.floats.size(), 2u);
    ASSERT_EQ(out.floats[1].size(), 2u);
    EXPECT_EQ(out.floats[1][0], (std::vector<float>{0.5f, -1.0f}));
    const auto &fb = out.floats[1][1];
    ASSERT_EQ(fb.size(), 120u);
    // Order (x, y, channel): element (u, v, c) at (u x 2 + v) x 20 + c.
    for (int u = 0; u < 3; u++)
        for (int v = 0; v < 2; v++)
            for (int c = 0; c < 20; c++)
                ASSERT_FLOAT_EQ(fb[size_t((u * 2 + v) * 20 + c)], (1000 * c + 10 * u + v - 9000) / 256.0f) << u << v << c;
    batch_classify_process(m, &in, &out, 2);
    ASSERT_EQ(out.tensors[0].size(), 2u);
    const ax_tensor_t &t = out.tensors[0][1];
    EXPECT_EQ(t.dtype, AX_DTYPE_INT16);
    EXPECT_EQ(t.dims[1], 3);
    EXPECT_EQ(t.dims[2], 2);
    EXPECT_EQ(t.dims[3], 20);
    EXPECT_DOUBLE_EQ(t.fix_scale, 1.0 / 256);
    // The last of the 120 elements, at index (2 x 2 + 1) x 20 + 19 = 119. It holds the raw 10021;
    // fix_scale turns that into the float.
    EXPECT_EQ(static_cast<int16_t *>(t.data)[(2 * 2 + 1) * 20 + 19], 1000 * 19 + 21 - 9000);
    // Mode 1 shares the layer's own tensor; a second call replaces, not appends.
    in.rois.resize(1);
    batch_classify_process(m, &in, &out, 1);
    batch_classify_process(m, &in, &out, 1);
    ASSERT_EQ(out.tensors.size(), 1u);
    ASSERT_EQ(out.tensors[0].size(), 2u);
    // Equal pointers mean that nothing was copied, so this tensor must not be used once the model
    // is released.
    EXPECT_EQ(out.tensors[0][1].data, m->layers[1].tensor.data);
    in.rois.push_back(ax_rect_t{0, 0, 8, 8});
    ClearLogs();
    batch_classify_process(m, &in, &out, 1);  // mode 1 takes one region
    EXPECT_EQ(CountLogs("refused"), 1);
    classify_model_release(m);
}

// The model input after a run: packed RGB of the model's size.
const uint8_t *Input(batch_classify_model_t *m) {
    void *v = nullptr;
    // The query writes an address into v, hence the size of the pointer itself. The address lies
    // in the model's tensor and is only good while the model lives.
    vxQueryTensor(m->in_tensors[0], VX_TENSOR_VIRT_ADDR, &v, sizeof v);
    return static_cast<const uint8_t *>(v);
}

TEST_F(PxClassifier, CropModesPlaceTheRegion) {
    OracleOut a("a", 1, 1, 1, VX_TYPE_INT8, 0);
    ModelFiles f = WriteOracle(dir, "m", 128, 64, 3, {a});
    std::vector<int> layers{0};
    // Called directly because Create fixes the network input at 64 x 32, while this network takes
    // 128 x 64.
    batch_classify_model_t *m = batch_classify_create(ctx, f.net.c_str(), f.blob.c_str(), ax_size_t{640, 480}, ax_size_t{128, 64},
                              IMAGE_FORMAT_YUV420SP, &layers, 0, 0, 1, false);
    ASSERT_NE(m, nullptr);
    // Columns 150..349 white, the rest black.
    DevFrame fr(ctx, 640, 480, 16);
    for (int y = 0; y < 480; y++) std::memset(fr.Y() + y * 640 + 150, 235, 200);
    classify_in_t in;
    in.img = fr.yuv;
    in.rois = {ax_rect_t{200, 200, 100, 100}};
    classify_out_t out;
    in.crop_mode = 1;  // widened to 2:1 -> (150, 200, 200, 100): all white
    batch_classify_process(m, &in, &out, 2);
    const uint8_t *p = Input(m);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[(63 * 128 + 127) * 3], 255);
    in.crop_mode = 0;
    // Columns 100 to 199 stretch over 128 pixels, so the black-to-white edge at 150 falls in the
    // middle, at about pixel 64.
    in.rois = {ax_rect_t{100, 200, 100, 100}};  // inside: plain crop, black left half
    batch_classify_process(m, &in, &out, 2);
    p = Input(m);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[127 * 3], 255);
    in.rois = {ax_rect_t{-50, 0, 400, 100}};  // reaches outside: warped, the outside stays black
    batch_classify_process(m, &in, &out, 2);
    p = Input(m);
    EXPECT_EQ(p[(10 * 128 + 5) * 3], 0);    // x -50 + 5 x 400/128: outside the frame
    EXPECT_EQ(p[(10 * 128 + 70) * 3], 255); // x about 169: white
    classify_model_release(m);
}

// Runs one bright frame and returns the first value of the first layer. at() throws if an output
// is empty, and the cast loses nothing because the caching test uses fl 0.
int RunOnce(batch_classify_model_t *m, vx_context ctx) {
    DevFrame fr(ctx, 128, 64, 200);
    classify_in_t in;
    in.img = fr.yuv;
    in.rois = {ax_rect_t{0, 0, 128, 64}};
    classify_out_t out;
    batch_classify_process(m, &in, &out, 0);
    return static_cast<int>(out.floats.at(0).at(0).at(0));
}

TEST_F(PxClassifier, FileCacheReadsOnceAndFlushesOnce) {
    // Both outputs are named a and have one shape, because the second network later replaces the
    // first on disk while the first one's blob file stays in use. Only the values 5 and 9 tell
    // them apart.
    OracleOut a("a", 1, 1, 1, VX_TYPE_INT8, 0), b("a", 1, 1, 1, VX_TYPE_INT8, 0);
    a.Fill(5);
    b.Fill(9);
    ModelFiles f = WriteOracle(dir, "m", 64, 32, 3, {a}), g = WriteOracle(dir, "g", 64, 32, 3, {b});
    batch_classify_model_t *m1 = Create(f, ax_size_t{128, 64}, {0}, 1);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(RunOnce(m1, ctx), 5);
    std::filesystem::copy_file(g.net, f.net, std::filesystem::copy_options::overwrite_existing);
    batch_classify_model_t *m2 = Create(f, ax_size_t{128, 64}, {0}, 1);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(RunOnce(m2, ctx), 5);  // the cached bytes, not the file
    ClearLogs();
    // The models already loaded stay alive across the flush and are released later; the next load
    // goes back to the file.
    flush_model_temp_memory();
    flush_model_temp_memory();
    EXPECT_EQ(CountLogs("memory already flush!"), 1);
    batch_classify_model_t *m3 = Create(f, ax_size_t{128, 64}, {0}, 1);
    ASSERT_NE(m3, nullptr);
    EXPECT_EQ(RunOnce(m3, ctx), 9);
    classify_model_release(m1);
    classify_model_release(m2);
    classify_model_release(m3);
    // A file larger than a model can be is not read into the cache.
    std::string big = dir + "/big.onnx";
    std::ofstream(big).flush();
    std::filesystem::resize_file(big, uint64_t(PX_MODEL_FILE_MAX) + 1);
    EXPECT_EQ(Create(ModelFiles{big, f.blob}, ax_size_t{128, 64}, {0}, 1), nullptr);
    // The flush takes no model or context, so the cache is shared by the whole process; emptying
    // it keeps later tests independent of this one.
    flush_model_temp_memory();
}

}  // namespace
