// Rings created at media bring-up: sizes per stream, stream attributes,
// disabled streams.
#include <gtest/gtest.h>

#include "Cfg_Video.h"
#include "hi_buf.h"

namespace {

// Builds a three-stream configuration in which only the second stream's leading enable flag
// varies. The initialisers are positional and put height before width, so 360, 640 comes back as
// u32Width 640 and u32Height 360.
VideoCfg Streams(bool second)
{
    VideoCfg video{};
    video.MainStream = {1, 1, 264, 25, 0, 1080, 1920, 0, 2048, 50, 0};
    video.SecondStream = {second, 1, 264, 25, 0, 360, 640, 0, 512, 50, 0};
    video.ThirdStream = {1, 0, 264, 25, 0, 240, 320, 0, 256, 50, 0};
    return video;
}

TEST(MidStreamInit, RingSizesAndAttributes)
{
    VideoCfg video = Streams(true);
    ASSERT_EQ(MID_STREAM_Init(&video), 0);
    // The size covers the whole ring, blocks times block size: 4 * 819200 = 3276800 bytes.
    EXPECT_EQ(VS_BUF_GetBufSize(0, 0), 4u * 819200);
    EXPECT_EQ(VS_BUF_GetBufSize(0, 1), 4u * 131072);
    EXPECT_EQ(VS_BUF_GetBufSize(0, 2), 12u * 131072);
    tagBUF_STREAM_ATTR_S attr;
    ASSERT_EQ(VS_BUF_GetStreamAttr(0, 1, &attr), 0);
    EXPECT_EQ(attr.u32Width, 640u);
    EXPECT_EQ(attr.u32Height, 360u);
    EXPECT_EQ(attr.u32AudioTag, 0u);

    void *h = nullptr;
    ASSERT_EQ(MID_STREAM_Add_Reader(2, &h), 0);
    EXPECT_EQ(static_cast<VsReaderInfo *>(h)->u32Width, 320u);
    EXPECT_EQ(static_cast<VsReaderInfo *>(h)->s32Index, 2);
    // Audio headers carry ASCII '0' from the attribute.
    uint8_t pcm[320] = {};
    // The write must come before the read, because MID_STREAM_Get_OneFrame waits while no frame is
    // there and this test has one thread.
    ASSERT_EQ(VS_BUF_WriteFrame(0, 2, VS_FRAME_AUDIO, pcm, sizeof(pcm), 40, nullptr), 0);
    uint8_t *data;
    uint32_t len;
    int type;
    uint64_t pts;
    ASSERT_EQ(MID_STREAM_Get_OneFrame(h, 0, 0, &data, &len, &type, &pts), 0);
    // The returned pointer addresses the payload inside the ring, directly after its header, so
    // stepping back by the header size reaches the header's first four bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) - VS_AUDIO_HEADER_SIZE, 4), "00wb");
    EXPECT_EQ(MID_STREAM_Del_Reader(h), 0);

    EXPECT_EQ(MID_STREAM_UNInit(), 0);
    EXPECT_EQ(VS_BUF_GetBufSize(0, 0), 0u);
}

TEST(MidStreamInit, DisabledStreamHasNoRing)
{
    VideoCfg video = Streams(false);
    MID_STREAM_Init(&video);
    // A non-null marker shows that a refused add leaves the caller's handle untouched.
    void *h = reinterpret_cast<void *>(0x5678);
    EXPECT_EQ(MID_STREAM_Add_Reader(1, &h), (int)VS_BUF_ERR_NOT_CREATED);
    EXPECT_EQ(h, reinterpret_cast<void *>(0x5678));
    // A disabled second stream does not keep the third from getting its ring.
    EXPECT_EQ(VS_BUF_GetBufSize(0, 2), 12u * 131072);
    MID_STREAM_UNInit();
}

TEST(MidStreamInit, SdkBlockTable)
{
    struct Case {
        int stream;
        uint32_t num, size;
    };
    for (const Case &c : {Case{0, 8, 819200}, Case{1, 12, 131072}, Case{2, 12, 131072}, Case{3, 2, 131072},
                          Case{4, 2, 131072}, Case{5, 2, 819200}, Case{-1, 2, 819200}}) {
        uint32_t num = 0, size = 0;
        // The return value repeats the size of one block, not the total.
        EXPECT_EQ(MID_SDK_STREAM_GetBuf_BlockInfo(c.stream, &num, &size), (int)c.size) << c.stream;
        EXPECT_EQ(num, c.num) << c.stream;
        EXPECT_EQ(size, c.size) << c.stream;
    }
}

} // namespace
