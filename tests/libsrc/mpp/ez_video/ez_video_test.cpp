// The encoder-stall check and the sensor choice.
#include <unistd.h>

#include <filesystem>

#include "ez_video.h"
#include "host_media.h"
#include "media_fixture.h"
#include "mi_venc.h"

// Drives the encoder-stall check through a real encoder channel, then checks the lookups from
// camera code to sensor driver and the TV-standard setting. The stall test maps a video channel to
// an encoder, fills that encoder with waiting frames and queries it through the video channel; the
// outcome shows in files under the fixture's root. The encoder must exist before it is filled.
class MediaStallCheck : public MediaRoot {};

// More than 900 encoded frames waiting: marker file and a recorded reboot
// through the platform's stand-in; exactly 900 is still fine.
TEST_F(MediaStallCheck, MoreThan900WaitingFramesRestartTheCamera)
{
    StartExecutor();
    VENC_CHN_ATTR_S attr{};
    attr.stVencAttr = {PT_H264, 320, 180, 320 * 180, 320, 180};
    attr.stRcAttr.enRcMode = VENC_RC_MODE_H264VBR;
    attr.stRcAttr.u32Gop = 25;
    attr.stRcAttr.u32SrcFrameRate = attr.stRcAttr.u32DstFrameRate = 25;
    attr.stRcAttr.u32BitRate = 256;
    ASSERT_EQ(EI_MI_VENC_CreateChn(5, &attr), 0);
    // Queries below use channel 2, while filling and destroying use encoder 5.
    Ez_Set_Venc_Ch(2, 5);

    ASSERT_EQ(HOST_MEDIA_VencStuffForTest(5, 900), 0);
    EXPECT_EQ(EZ_VENC_QueryStatus(2), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("/tmp/reboot.request")));
    EXPECT_FALSE(std::filesystem::exists(Path("/data/config/Soft_Restart")));

    // Adds to the 900 still waiting, making 901, the first count over the limit.
    ASSERT_EQ(HOST_MEDIA_VencStuffForTest(5, 1), 0);
    // The query still returns 0 on a stall, so only the files and the log reveal it.
    EXPECT_EQ(EZ_VENC_QueryStatus(2), 0);
    EXPECT_TRUE(std::filesystem::exists(Path("/data/config/Soft_Restart")));
    EXPECT_TRUE(std::filesystem::exists(Path("/tmp/reboot.request")));
    EXPECT_NE(ReadFile("/tmp/standins.log").find("reboot"), std::string::npos);

    Ez_Set_Venc_Ch(2, 9); // no such encoder: the query fails
    EXPECT_EQ(EZ_VENC_QueryStatus(2), -1);
    EXPECT_EQ(EI_MI_VENC_DestroyChn(5), 0);
}

TEST(MediaSensorChoice, CodesMapToSensorDrivers)
{
    struct {
        int code;
        // A null name marks a code that must have no driver; 202304 differs from 202301 only in
        // its last digit.
        const char *name;
    } rows[] = {{100000, "AR0230"}, {100201, "OV5640_DVP"}, {200704, "IMX415"}, {202301, "GC5603"},
                {202401, "GC8613"}, {300001, "CLB"},        {202304, nullptr},  {999, nullptr}};
    for (auto &r : rows) {
        SNS_OBJ_S *sns = SAMPLE_COMM_VISS_GetSnsObj(r.code);
        if (r.name == nullptr) {
            EXPECT_EQ(sns, nullptr) << r.code;
            continue;
        }
        ASSERT_NE(sns, nullptr) << r.code;
        EXPECT_STREQ(sns->pcName, r.name);
    }
    // Starts nonzero so the 0 below proves that a failed lookup clears the output.
    int code = 7;
    EXPECT_EQ(Ez_video_get_camera_id(18, 0, &code), -1);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Ez_video_get_camera_id(5, 1, &code), 0);
    EXPECT_EQ(code, 200201);

    int tv = -1;
    EXPECT_EQ(Ez_Video_Get_TV_Standard(&tv), 0);
    // Holds only if nothing earlier in the process has set the standard.
    EXPECT_EQ(tv, 1); // NTSC at start
    EXPECT_EQ(Ez_Video_Set_TV_Standard(2), -1);
    EXPECT_EQ(Ez_Video_Set_TV_Standard(0), 0);
    EXPECT_EQ(Ez_Video_Get_TV_Standard(&tv), 0);
    EXPECT_EQ(tv, 0);
    EXPECT_EQ(Ez_Video_Get_TV_Standard(nullptr), -1);
}
