// Host accelerator runtime: weight files, output tensor layout and
// quantisation, device memory, image kernels and RoiAlign.
#include "ax_nn.h"
#include "ax_vx.h"
#include "pellux_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// Builds one 80-byte record: the name in the first 64 bytes, padded with zeros, then three 32-bit
// values at offsets 64, 68 and 72 in host byte order, and four zero bytes at the end. A name of 64
// bytes or more is cut and leaves no terminator.
std::string Record(const std::string &name, uint32_t a, uint32_t b, uint32_t c) {
    std::string r(80, '\0');
    std::memcpy(&r[0], name.data(), std::min<size_t>(name.size(), 64));
    std::memcpy(&r[64], &a, 4);
    std::memcpy(&r[68], &b, 4);
    std::memcpy(&r[72], &c, 4);
    return r;
}

// Makes the 12 bytes that open a weight file: four magic characters, then version, input count,
// output count and a zero, two bytes each. So the version sits at offset 4 and the first record's
// name at offset 12, the offsets the malformed cases patch.
std::string Header(uint16_t ver, uint16_t nin, uint16_t nout) {
    std::string h = "AXNQ";
    for (uint16_t v : {ver, nin, nout, uint16_t(0)}) h.append(reinterpret_cast<char *>(&v), 2);
    return h;
}

// Inputs come before outputs. An input record holds width, height and channels; an output record
// holds its data type and fl. The whole is 12 + 2 * 80 = 172 bytes, and the malformed cases are
// mostly small departures from it.
std::string GoodWeight() { return Header(1, 1, 1) + Record("image", 64, 32, 3) + Record("out", VX_TYPE_INT8, 3, 0); }

class HostVx : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = vxCreateContext();
        dir = MakeTempDir();
    }
    // Tests release their own graphs and device blocks first, as both are made from this context.
    void TearDown() override {
        vxReleaseContext(&ctx);
        RemoveTree(dir);
    }
    // Loads the net and blob of a model, makes a graph of them and verifies it; the caller
    // releases the graph. Checks are EXPECT because the ASSERT macros only work in functions
    // returning void.
    vx_graph Build(const ModelFiles &f, bool shared = false) {
        void *a = nullptr, *b = nullptr;
        EXPECT_EQ(LoadNetModel(ctx, f.net.c_str(), 1, &a), VX_SUCCESS);
        EXPECT_EQ(LoadNetModel(ctx, f.blob.c_str(), 1, &b), VX_SUCCESS);
        vx_graph g = CreateNetGraph(ctx, a, b, 1, shared, 0, 0);
        // Both models are unloaded before the graph is verified or run, so every test using this
        // helper also relies on a graph outliving the handles it was made from.
        UnLoadNetModel(a);
        UnLoadNetModel(b);
        EXPECT_EQ(vxVerifyGraph(g), VX_SUCCESS);
        return g;
    }
    // Runs a graph with a 32 x 16 input on a bright frame, whole.
    bool RunOnBrightFrame(vx_graph g) {
        // The frame is local, so import and processing both happen before this returns. A luma of
        // 200 makes the oracle graph give its stored values, where the dark frame's 16 gives
        // zeros.
        DevFrame f(ctx, 32, 16, 200);
        InputImage_S img{};
        img.kind = INPUT_IMAGE_WHOLE, img.format = IMAGE_FORMAT_YUV420SP, img.width = 32, img.height = 16;
        img.luma_phys = f.yuv.y_phys, img.chroma_phys = f.yuv.uv_phys;
        // A failed import skips processing, so false covers either step failing.
        return ImportNetInputDataFromImage(g, "image", &img, 0) == VX_SUCCESS && vxProcessGraph(g) == VX_SUCCESS;
    }
    vx_context ctx = nullptr;
    std::string dir;
};

struct BadWeight {
    const char *what;
    std::string bytes;
};

// Lets GoogleTest show the case by its description instead of dumping the object's bytes. It is
// found by argument lookup, so it must stay in the namespace of BadWeight.
void PrintTo(const BadWeight &c, std::ostream *os) { *os << c.what; }

class WeightFile : public HostVx, public ::testing::WithParamInterface<BadWeight> {};

TEST_F(HostVx, GoodWeightFileLoads) {
    std::string w = GoodWeight();
    void *m = nullptr;
    ASSERT_EQ(LoadNetModelFromMem(ctx, w.data(), w.size(), 1, &m), VX_SUCCESS);
    UnLoadNetModel(m);
}

// Besides the error status, a refused load must leave the caller's handle null.
TEST_P(WeightFile, IsRefused) {
    void *m = nullptr;
    const std::string &b = GetParam().bytes;
    EXPECT_NE(LoadNetModelFromMem(ctx, b.data(), b.size(), 1, &m), VX_SUCCESS) << GetParam().what;
    EXPECT_EQ(m, nullptr);
}

// Drops the last n bytes; n must not exceed the size, or the subtraction wraps.
std::string Without(std::string s, size_t n) { return s.substr(0, s.size() - n); }
// Overwrites bytes in place. The patch must fit inside the string for the length to stay the same,
// so that a refusal comes from the patched field and not from the file size.
std::string Patched(std::string s, size_t at, const std::string &with) { return s.replace(at, with.size(), with); }

// Patches containing zero bytes are given an explicit length, since a plain literal would end at
// the first zero. The unterminated name fills all 64 bytes of its field. The huge input multiplies
// to 2^13 * 2^13 * 2^12 = 2^38, whose low 32 bits are all zero, so a size computed in 32 bits
// would come out as 0 and look small.
INSTANTIATE_TEST_SUITE_P(
    Malformed, WeightFile,
    ::testing::Values(BadWeight{"truncated record", Without(GoodWeight(), 1)},
                      BadWeight{"trailing byte", GoodWeight() + "x"},
                      BadWeight{"header only", Header(1, 1, 1)},
                      BadWeight{"version 2", Patched(GoodWeight(), 4, std::string("\x02\x00", 2))},
                      BadWeight{"no outputs", Header(1, 1, 0) + Record("image", 64, 32, 3)},
                      BadWeight{"65 outputs", Header(1, 1, 65)},
                      BadWeight{"unterminated name", Patched(GoodWeight(), 12, std::string(64, 'n'))},
                      BadWeight{"empty name", Patched(GoodWeight(), 12, std::string(1, '\0'))},
                      BadWeight{"zero width", Header(1, 1, 1) + Record("image", 0, 32, 3) + Record("o", 2, 0, 0)},
                      BadWeight{"huge input", Header(1, 1, 1) + Record("image", 8192, 8192, 4096) + Record("o", 2, 0, 0)},
                      BadWeight{"float output", Header(1, 1, 1) + Record("image", 8, 8, 3) + Record("o", 10, 0, 0)},
                      BadWeight{"fl 16", Header(1, 1, 1) + Record("image", 8, 8, 3) + Record("o", 2, 16, 0)},
                      BadWeight{"empty", std::string()}));

TEST_F(HostVx, MissingOrEmptyFilesAreRefused) {
    void *m = nullptr;
    EXPECT_NE(LoadNetModel(ctx, (dir + "/none").c_str(), 1, &m), VX_SUCCESS);
    EXPECT_NE(LoadNetModel(ctx, dir.c_str(), 1, &m), VX_SUCCESS);  // a folder
    std::string big = dir + "/big.onnx";
    std::ofstream(big).flush();
    // One byte over the limit; resizing grows the file without writing its contents.
    std::filesystem::resize_file(big, uint64_t(PX_MODEL_FILE_MAX) + 1);  // sparse
    EXPECT_NE(LoadNetModel(ctx, big.c_str(), 1, &m), VX_SUCCESS);
    EXPECT_EQ(m, nullptr);
    static const char one = 'x';
    // Only one byte really exists behind the pointer, so the size has to be refused before the
    // data is read.
    EXPECT_NE(LoadNetModelFromMem(ctx, &one, size_t(PX_MODEL_FILE_MAX) + 1, 1, &m), VX_SUCCESS);
}

TEST_F(HostVx, OutputLayoutIsPinned) {
    // 18 channels (a full block and a partial one), 2 x 3 cells, int8 with fl 2.
    OracleOut o("out", 18, 3, 2, VX_TYPE_INT8, 2);
    // c * 6 + v * 2 + u differs for every cell and channel, so a misplaced value can't pass for
    // another. The range is -50 to 57, which fits int8 without saturating.
    for (int c = 0; c < 18; c++)
        for (int v = 0; v < 3; v++)
            for (int u = 0; u < 2; u++) o.Set(u, v, c, c * 6 + v * 2 + u - 50);
    vx_graph g = Build(WriteOracle(dir, "lay", 32, 16, 3, {o}));
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    ASSERT_EQ(GetNetOutputBlob(g, names, ts), VX_SUCCESS);
    ASSERT_EQ(names, std::vector<std::string>{"out"});
    ASSERT_TRUE(RunOnBrightFrame(g));
    vx_size dims[4];
    vx_int32 size = 0, fl = 0;
    vx_enum type = 0;
    void *virt = nullptr;
    ASSERT_EQ(vxQueryTensor(ts[0], VX_TENSOR_DIMS, dims, sizeof dims), VX_SUCCESS);
    EXPECT_EQ(dims[0], 2u);
    EXPECT_EQ(dims[1], 3u);
    EXPECT_EQ(dims[2], 18u);
    EXPECT_EQ(dims[3], 1u);
    vxQueryTensor(ts[0], VX_TENSOR_DEVICE_SIZE, &size, sizeof size);
    vxQueryTensor(ts[0], VX_TENSOR_FIXED_POINT_POS, &fl, sizeof fl);
    vxQueryTensor(ts[0], VX_TENSOR_DATA_TYPE, &type, sizeof type);
    vxQueryTensor(ts[0], VX_TENSOR_VIRT_ADDR, &virt, sizeof virt);
    // Row stride: 3 groups of 16 bytes = 48, padded to 64; 2 blocks x 2 rows.
    EXPECT_EQ(size, 2 * 2 * 64);
    EXPECT_EQ(fl, 2);
    EXPECT_EQ(type, VX_TYPE_INT8);
    // Channel c at (x, y) lies at (c / 16) * 128 + x * 64 + y * 16 + c % 16: x picks the row and y
    // moves along it. For example channel 17 at (0, 0) is at 128 + 1 = 129 and holds 17 * 6 - 50 =
    // 52.
    const auto *b = static_cast<const int8_t *>(virt);
    const int8_t expect_row0[16] = {-50, -44, -38, -32, -26, -20, -14, -8, -2, 4, 10, 16, 22, 28, 34, 40};
    EXPECT_EQ(std::memcmp(b, expect_row0, 16), 0);  // block 0, x 0, y 0: channels 0..15
    EXPECT_EQ(b[16], -48);                          // y 1, channel 0
    EXPECT_EQ(b[64], -49);                          // x 1, y 0, channel 0
    EXPECT_EQ(b[128], 16 * 6 - 50);                 // block 1, x 0, y 0: channel 16
    EXPECT_EQ(b[129], 17 * 6 - 50);
    EXPECT_EQ(b[130], 0);  // padding channels
    EXPECT_EQ(b[48], 0);   // row padding
    vxReleaseGraph(&g);
}

TEST_F(HostVx, QuantisationRoundsHalfAwayAndSaturates) {
    OracleOut a("a", 1, 1, 4, VX_TYPE_INT8, 2), s("s", 1, 1, 2, VX_TYPE_INT16, 8);
    // Stored values are these times 2^fl. With fl 2, 1.3 becomes 5.2 and rounds to 5, -0.625
    // becomes exactly -2.5 and rounds to -3, and 100 and -100 become 400 and -400, which saturate.
    a.values = {1.3f, -0.625f, 100.0f, -100.0f};
    // With fl 8 these become exactly -1.5, a true tie, and 51200, above the int16 maximum.
    s.values = {-0.5f / 256 * 3, 200.0f};
    vx_graph g = Build(WriteOracle(dir, "q", 32, 16, 3, {a, s}));
    ASSERT_TRUE(RunOnBrightFrame(g));
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    GetNetOutputBlob(g, names, ts);
    void *pa = nullptr, *ps = nullptr;
    vxQueryTensor(ts[0], VX_TENSOR_VIRT_ADDR, &pa, sizeof pa);
    vxQueryTensor(ts[1], VX_TENSOR_VIRT_ADDR, &ps, sizeof ps);
    auto *qa = static_cast<int8_t *>(pa);
    // Cells along x are 64-byte rows apart.
    EXPECT_EQ(qa[0], 5);
    EXPECT_EQ(qa[64], -3);
    EXPECT_EQ(qa[128], 127);
    EXPECT_EQ(qa[192], -128);
    int16_t q0, q1;
    std::memcpy(&q0, static_cast<uint8_t *>(ps), 2);
    std::memcpy(&q1, static_cast<uint8_t *>(ps) + 64, 2);
    EXPECT_EQ(q0, -2);  // -1.5 rounds away from zero
    EXPECT_EQ(q1, 32767);
    vxReleaseGraph(&g);
}

TEST_F(HostVx, DarkFrameGivesZeros) {
    OracleOut o("o", 1, 1, 1, VX_TYPE_INT8, 0);
    // A nonzero fill, so that the zero expected below comes from the dark frame and not from an
    // empty oracle.
    o.Fill(9);
    vx_graph g = Build(WriteOracle(dir, "dark", 32, 16, 3, {o}));
    DevFrame f(ctx, 32, 16, 16);
    InputImage_S img{};
    img.kind = INPUT_IMAGE_ROI, img.format = IMAGE_FORMAT_YUV420SP, img.width = 32, img.height = 16;
    // For a ROI image, w[2] and w[3] are the crop's width and height; here the crop covers the
    // whole frame.
    img.w[2] = 32, img.w[3] = 16;
    img.luma_phys = f.yuv.y_phys, img.chroma_phys = f.yuv.uv_phys;
    ASSERT_EQ(ImportNetInputDataFromImage(g, "image", &img, 0), VX_SUCCESS);
    ASSERT_EQ(vxProcessGraph(g), VX_SUCCESS);
    std::vector<std::string> names;
    std::vector<vx_tensor> ts;
    GetNetOutputBlob(g, names, ts);
    void *p = nullptr;
    vxQueryTensor(ts[0], VX_TENSOR_VIRT_ADDR, &p, sizeof p);
    EXPECT_EQ(static_cast<int8_t *>(p)[0], 0);
    img.w[2] = 33;  // a crop past the frame is refused
    EXPECT_NE(ImportNetInputDataFromImage(g, "image", &img, 0), VX_SUCCESS);
    EXPECT_NE(ImportNetInputDataFromImage(g, "nosuch", &img, 0), VX_SUCCESS);
    vxReleaseGraph(&g);
}

TEST_F(HostVx, PhysicalAddressesResolveInsideLiveBlocksOnly) {
    vx_device_memory m = vxAllocateDeviceMemory(ctx, 100);
    ASSERT_NE(m, nullptr);
    vx_uint32 phys = vxGetDeviceMemoryPhysicalAddress(m);
    auto *virt = static_cast<uint8_t *>(vxGetDeviceMemoryVirtualAddress(m));
    EXPECT_NE(phys, 0u);
    // The range is checked by its end: 10 + 90 reaches exactly the block's 100 bytes and resolves,
    // while one byte more does not.
    EXPECT_EQ(vxPhysToVirt(phys + 10, 90), virt + 10);
    EXPECT_EQ(vxPhysToVirt(phys + 10, 91), nullptr);
    vx_device_memory m2 = vxAllocateDeviceMemory(ctx, 10);
    // The second block must begin at or after the first one's end, so an address belongs to one
    // block at most.
    EXPECT_GE(vxGetDeviceMemoryPhysicalAddress(m2), phys + 100);
    EXPECT_EQ(vxFreeDeviceMemory(ctx, m), VX_SUCCESS);
    // Freeing ends the address mapping at once, and the stale handle must report an invalid
    // reference.
    EXPECT_EQ(vxPhysToVirt(phys, 1), nullptr);
    EXPECT_EQ(vxGetStatus(m), VX_ERROR_INVALID_REFERENCE);
    EXPECT_EQ(vxFreeDeviceMemory(ctx, m2), VX_SUCCESS);
    EXPECT_EQ(vxAllocateDeviceMemory(ctx, 0), nullptr);
}

TEST_F(HostVx, ConvertCropsScalesAndWritesTheOutputCropOnly) {
    // Left half black (16), right half white (235).
    DevFrame f(ctx, 64, 32, 16);
    for (int y = 0; y < 32; y++) std::memset(f.Y() + y * 64 + 32, 235, 32);
    vx_device_memory out = vxAllocateDeviceMemory(ctx, 16 * 8 * 3);
    auto *o = static_cast<uint8_t *>(vxGetDeviceMemoryVirtualAddress(out));
    // Fills the output with a marker value, so that pixels the conversion should leave alone can
    // be told from written ones.
    std::memset(o, 7, 16 * 8 * 3);
    // Takes the right 32 x 32 half of the 64 x 32 frame and scales it to 8 x 8, placed at x 8 in a
    // 16 x 8 RGB image.
    ImageConvertParam_S p{IMAGE_FORMAT_YUV420SP, 64, 32, 32, 0, 32, 32, 0, IMAGE_FORMAT_RGB888, 16, 8, 8, 0, 8, 8};
    // The output is passed here as the memory handle itself; the grey conversion below passes a
    // physical address in the same argument.
    ASSERT_EQ(ImageConvert(ctx, &p, f.yuv.y_phys, f.yuv.uv_phys, reinterpret_cast<uintptr_t>(out)), VX_SUCCESS);
    EXPECT_EQ(o[0], 7);                     // left of the output crop: untouched
    EXPECT_EQ(o[8 * 3], 255);               // white crop: R of the first written pixel
    // The third byte of the last pixel, offset 127 * 3 + 2 = 383, which is the last byte of the
    // 384-byte block.
    EXPECT_EQ(o[(7 * 16 + 15) * 3 + 2], 255);
    // Grey output by physical address; the black half.
    vx_device_memory grey = vxAllocateDeviceMemory(ctx, 8 * 8);
    ImageConvertParam_S q{IMAGE_FORMAT_YUV420SP, 64, 32, 0, 0, 32, 32, 0, IMAGE_FORMAT_GRAY, 8, 8, 0, 0, 8, 8};
    ASSERT_EQ(ImageConvert(ctx, &q, f.yuv.y_phys, f.yuv.uv_phys, vxGetDeviceMemoryPhysicalAddress(grey)), VX_SUCCESS);
    // Grey keeps the luma as it is, 16 for black, whereas RGB stretches 235 to 255.
    EXPECT_EQ(static_cast<uint8_t *>(vxGetDeviceMemoryVirtualAddress(grey))[63], 16);
    ImageConvertParam_S bad = q;
    bad.input_crop_x = 32;
    // The crop would end at 32 + 33 = 65, one past the 64-pixel width.
    bad.input_crop_w = 33;
    EXPECT_NE(ImageConvert(ctx, &bad, f.yuv.y_phys, f.yuv.uv_phys, vxGetDeviceMemoryPhysicalAddress(grey)), VX_SUCCESS);
    EXPECT_NE(ImageConvert(ctx, &q, f.yuv.y_phys + 0x7000000, f.yuv.uv_phys, vxGetDeviceMemoryPhysicalAddress(grey)), VX_SUCCESS);
    vxFreeDeviceMemory(ctx, out);
    vxFreeDeviceMemory(ctx, grey);
}

TEST_F(HostVx, SharedGraphsUseTheConfiguredBlock) {
    OracleOut o("o", 1, 1, 1, VX_TYPE_INT8, 0);
    vx_graph a = Build(WriteOracle(dir, "sa", 32, 16, 3, {o}), true);
    vx_graph b = Build(WriteOracle(dir, "sb", 32, 16, 3, {o}), true);
    vx_uint32 need = vxGetGraphInOutMemorySize(a);
    // The input takes 32 * 16 * 3 = 1536 bytes, and the single output byte takes a full 64-byte
    // row, 1600 in all. Both graphs have the same shape, so one graph's need fits the other.
    EXPECT_EQ(need, 32u * 16 * 3 + 64);
    vx_device_memory blk = vxAllocateDeviceMemory(ctx, need);
    // The block is set after both graphs were built and verified, and their tensors must still
    // report addresses inside it.
    ASSERT_EQ(vxConfigInOutSharedMemory(ctx, blk), VX_SUCCESS);
    std::vector<std::string> n;
    std::vector<vx_tensor> ta, tb;
    GetNetInputBlob(a, n, ta);
    GetNetInputBlob(b, n, tb);
    vx_uint32 pa = 0, pb = 0;
    vxQueryTensor(ta[0], VX_TENSOR_PHYS_ADDR, &pa, sizeof pa);
    vxQueryTensor(tb[0], VX_TENSOR_PHYS_ADDR, &pb, sizeof pb);
    EXPECT_EQ(pa, vxGetDeviceMemoryPhysicalAddress(blk));
    // Both inputs start at the same address, so filling one graph's input overwrites the other's.
    EXPECT_EQ(pa, pb);
    // The graphs go before the block that their tensors point into.
    vxReleaseGraph(&a);
    vxReleaseGraph(&b);
    vxFreeDeviceMemory(ctx, blk);
}

// RoiAlign of the published algorithm (bilinear samples averaged per bin,
// samples at the bin's regular grid) as the reference.
const char *kRoiAlignRef = R"PY(
import sys, numpy as np
vals = sys.stdin.read().split()
W, H, C, ph, pw, gw, gh = map(int, vals[:7])
x0, y0, x1, y1, scale = map(float, vals[7:12])
feat = np.array(list(map(float, vals[12:12 + W * H * C]))).reshape(C, H, W)
def bil(c, y, x):
    if y < -1.0 or y > H or x < -1.0 or x > W: return 0.0
    y = max(y, 0.0); x = max(x, 0.0)
    yl, xl = int(y), int(x)
    if yl >= H - 1: yh = yl = H - 1; y = float(yl)
    else: yh = yl + 1
    if xl >= W - 1: xh = xl = W - 1; x = float(xl)
    else: xh = xl + 1
    ly, lx = y - yl, x - xl
    return (1-ly)*(1-lx)*feat[c,yl,xl] + (1-ly)*lx*feat[c,yl,xh] + ly*(1-lx)*feat[c,yh,xl] + ly*lx*feat[c,yh,xh]
sx, sy = x0 * scale, y0 * scale
rw, rh = max(x1 * scale - sx, 1.0), max(y1 * scale - sy, 1.0)
bw, bh = rw / pw, rh / ph
out = []
for c in range(C):
    for i in range(ph):
        for j in range(pw):
            s = 0.0
            for iy in range(gh):
                y = sy + i * bh + (iy + 0.5) * bh / gh
                for ix in range(gw):
                    s += bil(c, y, sx + j * bw + (ix + 0.5) * bw / gw)
            out.append(s / (gw * gh))
print(" ".join("%.6f" % v for v in out))
)PY";

TEST_F(HostVx, RoiAlignMatchesTheReference) {
    const int W = 12, H = 9, C = 3, PW = 4, PH = 3;
    // The feature map is the output of an oracle backbone (int8, fl 4).
    OracleOut fm("feat_map", C, H, W, VX_TYPE_INT8, 4);
    std::mt19937 rng(7);
    // Whole numbers from -100 to 99 divided by 16 are exact in int8 with fl 4, so the reference
    // and the device work from identical features. The cast to int comes before the subtraction,
    // which would otherwise wrap as unsigned.
    for (auto &v : fm.values) v = std::ldexp(float(int(rng() % 200) - 100), -4);
    vx_graph backbone = Build(WriteOracle(dir, "bb", 32, 16, 3, {fm}));
    ASSERT_TRUE(RunOnBrightFrame(backbone));
    std::vector<std::string> n;
    std::vector<vx_tensor> ts;
    GetNetOutputBlob(backbone, n, ts);
    void *feature = nullptr;
    // This points into the backbone's output memory, so the backbone must stay alive until the
    // last RoiAlign call that uses it.
    vxQueryTensor(ts[0], VX_TENSOR_VIRT_ADDR, &feature, sizeof feature);

    // An identity head passes the pooled features straight to its output, as int16 with fl 10.
    ModelFiles head = WriteIdentity(dir, "head", C, PH, PW, VX_TYPE_INT16, 10);
    void *a = nullptr, *b = nullptr;
    ASSERT_EQ(LoadNetModel(ctx, head.net.c_str(), 1, &a), VX_SUCCESS);
    ASSERT_EQ(LoadNetModel(ctx, head.blob.c_str(), 1, &b), VX_SUCCESS);
    vx_graph g = CreateRoiAlignNetGraph(ctx, a, b, nullptr, nullptr, -1, -1);
    UnLoadNetModel(a);
    UnLoadNetModel(b);
    ASSERT_EQ(vxVerifyGraph(g), VX_SUCCESS);
    struct Case {
        float x0, y0, x1, y1;
        int gw, gh;
    };
    // Boxes are in image units and shrink by 0.25. The first stays inside the map. The second
    // starts at (-1.5, -0.75), so its first samples fall below zero and are clamped to the edge.
    // The third ends at (15, 11.25), past the 12 x 9 map, where far samples count as zero. The
    // last is 0.25 wide and is raised to the minimum of 1.
    for (Case c : {Case{8, 4, 40, 30, 2, 2}, Case{-6, -3, 20, 10, 1, 1}, Case{30, 20, 60, 45, 3, 2}, Case{5, 5, 6, 6, 1, 1}}) {
        RoiAlignParam_S p{};
        p.dims[0] = W, p.dims[1] = H, p.dims[2] = C, p.dims[3] = 1;
        p.fl = 4;
        p.x0 = c.x0, p.y0 = c.y0, p.x1 = c.x1, p.y1 = c.y1;
        p.spatial_scale = 0.25f;
        // The grid is given for the whole box, while the reference counts samples per bin: 2 per
        // bin over 4 bins gives grid_w 8.
        p.pooled_w = PW, p.pooled_h = PH, p.grid_w = c.gw * PW, p.grid_h = c.gh * PH, p.bits = 8;
        ASSERT_EQ(ProcessRoiAlignGraph(feature, &p, g), VX_SUCCESS);
        // The order must match the script's reading: pooled height comes before pooled width, but
        // grid width before grid height. The features follow by channel, then row, then column.
        std::ostringstream in;
        in << W << " " << H << " " << C << " " << PH << " " << PW << " " << c.gw << " " << c.gh << " " << c.x0 << " "
           << c.y0 << " " << c.x1 << " " << c.y1 << " 0.25";
        for (int ch = 0; ch < C; ch++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) in << " " << fm.values[(size_t(ch) * H + y) * W + x];
        std::istringstream ref(RunPython(kRoiAlignRef, in.str()));
        std::vector<std::string> on;
        std::vector<vx_tensor> ot;
        GetNetOutputBlob(g, on, ot);
        void *po = nullptr;
        vxQueryTensor(ot[0], VX_TENSOR_VIRT_ADDR, &po, sizeof po);
        const uint32_t S = 128;  // 3 rows of 32 bytes, padded
        // The reference prints by channel, row and column, so these loops must nest in the same
        // order.
        for (int ch = 0; ch < C; ch++)
            for (int i = 0; i < PH; i++)
                for (int j = 0; j < PW; j++) {
                    double want;
                    ASSERT_TRUE(ref >> want);
                    int16_t q;
                    // Columns are S bytes apart and rows are 16 channels of two bytes apart. With
                    // j 1, i 2 and ch 1 the offset is 128 + 33 * 2 = 194.
                    std::memcpy(&q, static_cast<uint8_t *>(po) + j * S + (i * 16 + ch) * 2, 2);
                    // Allows half a step of the output's 1/1024 resolution, plus a little for the
                    // six decimals the reference prints.
                    EXPECT_NEAR(q / 1024.0, want, 0.5 / 1024 + 1e-6) << "case x0 " << c.x0 << " c " << ch << " " << i << "," << j;
                }
    }
    // These parameters describe the real feature map, so the first refusal rests on the pointer
    // and the second on the enlarged width.
    RoiAlignParam_S bad{};
    bad.dims[0] = W, bad.dims[1] = H, bad.dims[2] = C, bad.dims[3] = 1, bad.pooled_w = PW, bad.pooled_h = PH;
    bad.grid_w = PW, bad.grid_h = PH, bad.bits = 8, bad.spatial_scale = 1;
    int local = 0;
    EXPECT_NE(ProcessRoiAlignGraph(&local, &bad, g), VX_SUCCESS);  // not device memory
    bad.dims[0] = 4000;
    EXPECT_NE(ProcessRoiAlignGraph(feature, &bad, g), VX_SUCCESS);  // larger than the block
    vxReleaseGraph(&g);
    vxReleaseGraph(&backbone);
}

}  // namespace
