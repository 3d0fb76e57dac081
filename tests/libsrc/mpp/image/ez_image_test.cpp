// Image controls over the host ISP and scaler, the day/night files, and the
// snapshot and YUV grab taken from a running pipeline.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Cfg_Alarm.h"
#include "ez_image.h"
#include "ez_video.h"
#include "host_media.h"
#include "media_fixture.h"
#include "mi_ippu.h"
#include "mi_isp.h"
#include "mpp_sdk.h"

namespace {

// Sends image commands through the camera library and then reads the host ISP, scaler, files or
// frames back to see what really changed. The tests ahead of ImagePipeline need only the test root
// and runVideoCfg: they seed an attribute with a telling value, issue a command, and compare what
// the ISP now holds. ImagePipeline starts the whole pipeline first, because its tests need scaler
// channels and real frames. Settings reach frames with a delay, so the picture tests poll grabs
// instead of trusting the first one.
ISP_EFFECT_ATTR_S Effect()
{
    ISP_EFFECT_ATTR_S e{};
    EXPECT_EQ(EI_MI_ISP_GetEffectAttr(0, &e), 0);
    return e;
}

struct CscCase {
    const char *name;
    unsigned cmd;
    int value;
    int expected; // the field the command sets
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failures;
// without it the struct would be shown as raw bytes.
void PrintTo(const CscCase &c, std::ostream *os) { *os << c.name; }

// Widens the signed and unsigned bytes alike to int, so one table column can hold -128 as well as
// 255. Any code other than the first three reads contrast, so callers should pass 1 to 4 only.
int FieldOf(const ISP_EFFECT_ATTR_S &e, unsigned cmd)
{
    switch (cmd) {
    case IMAGE_PARAM_BRIGHTNESS: return e.s8Brightness;
    case IMAGE_PARAM_HUE: return e.s8Hue;
    case IMAGE_PARAM_SATURATION: return e.u8Saturation;
    default: return e.u8Contrast;
    }
}

class ColourField : public MediaRoot, public ::testing::WithParamInterface<CscCase> {};

TEST_P(ColourField, ValueMapsToTheEffectByte)
{
    const CscCase &c = GetParam();
    // No case in the table expects 7, so a field still at 7 was not written, and the commanded
    // field cannot pass by keeping its old value.
    const ISP_EFFECT_ATTR_S marked{7, 7, 7, 7};
    ASSERT_EQ(EI_MI_ISP_SetEffectAttr(0, &marked), 0);
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, c.cmd, c.value), 0);
    ISP_EFFECT_ATTR_S e = Effect();
    EXPECT_EQ(FieldOf(e, c.cmd), c.expected);
    // The other three fields are untouched.
    int untouched = 0;
    // Skips the commanded field and counts the others still at the marker: for hue (2) it looks at
    // 1, 3 and 4, which gives 3.
    for (unsigned cmd = 1; cmd <= 4; cmd++)
        untouched += cmd != c.cmd && FieldOf(e, cmd) == 7;
    EXPECT_EQ(untouched, 3);
}

// The expected bytes fit integer scaling of 0..100: brightness is value * 255 / 100 - 128, so 50
// gives 127 - 128 = -1; hue is value * 180 / 100 - 90, so 50 gives 0; saturation 40 gives 102. The
// names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Codes, ColourField,
                         ::testing::Values(CscCase{"Brightness0", 1, 0, -128}, CscCase{"Brightness50", 1, 50, -1},
                                           CscCase{"Brightness100", 1, 100, 127}, CscCase{"Hue0", 2, 0, -90},
                                           CscCase{"Hue50", 2, 50, 0}, CscCase{"Hue100", 2, 100, 90},
                                           CscCase{"Saturation100", 3, 100, 255}, CscCase{"Saturation40", 3, 40, 102},
                                           CscCase{"Contrast50", 4, 50, 127}, CscCase{"Contrast0", 4, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

class ImageControls : public MediaRoot {};

TEST_F(ImageControls, UnknownCodeChangesNothing)
{
    ISP_EFFECT_ATTR_S before = Effect();
    ISP_AE_ATTR_S aeBefore{};
    EI_MI_ISP_GetAeAttr(0, &aeBefore);
    // An unknown code still returns 0, so the result tells a caller nothing; only comparing both
    // attribute sets before and after shows that it was ignored.
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, 8, 77), 0);
    ISP_EFFECT_ATTR_S after = Effect();
    ISP_AE_ATTR_S aeAfter{};
    EI_MI_ISP_GetAeAttr(0, &aeAfter);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(memcmp(&aeBefore, &aeAfter, sizeof aeBefore), 0);
}

TEST_F(ImageControls, ExposureLevelIsClampedAndStoredInTenths)
{
    // Pairs of level given and level stored: 150 is cut to 100 and stored as 10, 55 / 10 drops its
    // remainder to 5, and -3 is raised to 0.
    const int cases[][2] = {{0, 0}, {100, 10}, {150, 10}, {55, 5}, {-3, 0}};
    for (auto &c : cases) {
        ISP_AE_ATTR_S ae{};
        // Seeded afresh for each case with a value that none expects; otherwise the cases
        // expecting 0 could pass without anything being stored.
        ae.u32ExpLevel = 99;
        EI_MI_ISP_SetAeAttr(0, &ae);
        EXPECT_EQ(ORV_ISP_SetAeAttr(c[0]), 0);
        EI_MI_ISP_GetAeAttr(0, &ae);
        EXPECT_EQ(ae.u32ExpLevel, unsigned(c[1])) << "level " << c[0];
    }
}

TEST_F(ImageControls, SceneModeSwitchesAntiFlickerOnAndKeepsTheRest)
{
    ISP_AE_ATTR_S ae{};
    // A level other than zero shows that the scene command changes the attributes it read, rather
    // than writing a fresh, zeroed set.
    ae.u32ExpLevel = 4;
    EI_MI_ISP_SetAeAttr(0, &ae);
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_SCENE, 3), 0);
    EI_MI_ISP_GetAeAttr(0, &ae);
    EXPECT_EQ(ae.enOpType, 2u);
    EXPECT_EQ(ae.bAntiFlickerEnable, 1u);
    EXPECT_EQ(ae.u32ExpLevel, 4u);
}

// Switching black-and-white off restores the middle saturation, not the
// stored one; the command's result is 0 whatever happens.
TEST_F(ImageControls, BlackAndWhiteOffRestoresMiddleSaturation)
{
    // A stored 90 would scale to 229, far from the 128 expected below, so the two ways of
    // restoring cannot be confused. The middle is 128 exactly, not the 127 that scaling 50 would
    // give.
    runVideoCfg.VideoInfo.Staturation = 90;
    ASSERT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_SATURATION, 90), 0);
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_BAW, 1), 0);
    EXPECT_EQ(Effect().u8Saturation, 0);
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_BAW, 0), 0);
    EXPECT_EQ(Effect().u8Saturation, 128);
    EXPECT_EQ(Ez_IMG_ISP_SetBaw(1), 0);
    EXPECT_EQ(Effect().u8Saturation, 0);
}

TEST_F(ImageControls, SetIPCColorAppliesAndStoresOnlyChangedValues)
{
    VideoImageInfo &info = runVideoCfg.VideoInfo;
    std::string file = Path("/data/config/VideoCfg.CFG");
    // Built from the current settings, so the first call finds no difference and returns 0; a call
    // that applies a change returns 1.
    ColorParam same{{0, 0, 0}, info.Hue, info.Staturation, info.Contrast, info.Brightness};
    // Removed first, so that the file's existence later can only come from a save made by the
    // calls below.
    std::filesystem::remove(file);
    EXPECT_EQ(Orv_SetIPCColor(1, &same), 0);
    EXPECT_FALSE(std::filesystem::exists(file)) << "nothing changed, nothing saved";

    ColorParam changed = same;
    changed.nBrightness = 100;
    changed.nHue = 0;
    EXPECT_EQ(Orv_SetIPCColor(2, &changed), 0) << "only command 1 acts";
    EXPECT_NE(info.Brightness, 100);
    EXPECT_EQ(Orv_SetIPCColor(1, &changed), 1);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(info.Brightness, 100);
    EXPECT_EQ(info.Hue, 0);
    ISP_EFFECT_ATTR_S e = Effect();
    EXPECT_EQ(e.s8Brightness, 127);
    EXPECT_EQ(e.s8Hue, -90);
    // Reloading the file gives the stored values back.
    info.Brightness = 3;
    // Memory holds 3 by now, so a brightness of 100 afterwards must have come from the file.
    ASSERT_EQ(VideoCfgLoad(), 0);
    EXPECT_EQ(runVideoCfg.VideoInfo.Brightness, 100);
}

TEST_F(ImageControls, InitColorAppliesTheStoredValues)
{
    VideoImageInfo &info = runVideoCfg.VideoInfo;
    // Neighbouring settings sit at opposite ends of their ranges, so mixing up brightness with
    // contrast, or hue with saturation, would show.
    info.Brightness = 0;
    info.Contrast = 100;
    info.Hue = 100;
    info.Staturation = 0;
    EXPECT_EQ(Orv_InitColor(), 0);
    ISP_EFFECT_ATTR_S e = Effect();
    EXPECT_EQ(e.s8Brightness, -128);
    EXPECT_EQ(e.u8Contrast, 255);
    EXPECT_EQ(e.s8Hue, 90);
    EXPECT_EQ(e.u8Saturation, 0);
}

TEST_F(ImageControls, DayNightReadingFollowsTheDetectorFile)
{
    EXPECT_EQ(Ez_Get_Isp_Cds(), 1) << "no file: daylight";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the detector is read.
    std::ofstream(Path(HOST_MEDIA_DAYNIGHT_FILE)) << "night\n";
    int8_t state = 0;
    EXPECT_EQ(Ez_Get_Isp_IdrAttr(&state), 0);
    // The two readings have opposite senses: at night this state is 1 while Ez_Get_Isp_Cds gives
    // 0.
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Ez_Get_Isp_Cds(), 0);
    std::ofstream(Path(HOST_MEDIA_DAYNIGHT_FILE)) << "day\n";
    EXPECT_EQ(Ez_Get_Isp_Cds(), 1);
    EXPECT_EQ(Ez_Get_Isp_IdrAttr(nullptr), -1);

    EXPECT_EQ(Ez_Set_Isp_IdrAttr(), 0);
    ISP_IRD_ATTR_S ird{};
    EI_MI_ISP_GetIrdAttr(0, &ird);
    EXPECT_EQ(ird.s32Auto, 1);
    EXPECT_EQ(ird.s32LowThr, -150);
    EXPECT_EQ(ird.s32HighThr, 200);
}

// With a running pipeline: scaler flags, IR-cut driver, snapshots, grabs and
// the ISP's colour pass on real frames.
class ImagePipeline : public MediaRoot {
protected:
    void SetUp() override
    {
        // The base set-up comes first and the small streams are chosen before Mpp_Init is handed
        // the configuration. If the assertion fails, GoogleTest skips the test body, so no test
        // runs on a pipeline that did not start.
        MediaRoot::SetUp();
        UseSmallStreams();
        ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0);
    }
    // One grab of scaler channel 1 (320 x 180) as bytes.
    std::vector<uint8_t> Grab()
    {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
        // grab the caller gets whatever the file holds, or an empty vector if there is none.
        EXPECT_EQ(EZ_MID_MPP_CAP_YUV_Frame(1, "/tmp/snap.yuv"), 0);
        std::ifstream in(Path("/tmp/snap.yuv"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Frames already on their way still show the old setting: the first grab
    // that passes check within a generous wait, else the last one.
    template <typename Check>
    std::vector<uint8_t> GrabWhen(Check check)
    {
        std::vector<uint8_t> f;
        // Fifty tries with a 100 ms pause allow about 5 s, plus the time of the grabs themselves.
        for (int i = 0; i < 50; i++) {
            f = Grab();
            if (check(f))
                break;
            usleep(100 * 1000);
        }
        return f;
    }
};

TEST_F(ImagePipeline, MirrorCodeSetsEveryScalerChannelAndKeepsThemForUnknownValues)
{
    // Indexed by the command's value, then mirror and flip: 0 sets both, 1 mirror only, 2 flip
    // only, 3 neither.
    const bool expected[4][2] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (int value = 0; value < 4; value++) {
        EXPECT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_MIRROR, value), 0);
        for (int chn = 0; chn < 3; chn++) {
            IPPU_CHN_ATTR_S a{};
            ASSERT_EQ(EI_MI_IPPU_GetChnAttr(0, chn, &a), 0);
            EXPECT_EQ(bool(a.bMirror), expected[value][0]) << value << " chn " << chn;
            EXPECT_EQ(bool(a.bFlip), expected[value][1]) << value << " chn " << chn;
        }
    }
    // The loop ended on value 3, so both flags must still be off after this unknown value.
    EXPECT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_MIRROR, 5), 0);
    IPPU_CHN_ATTR_S a{};
    ASSERT_EQ(EI_MI_IPPU_GetChnAttr(0, 1, &a), 0);
    EXPECT_FALSE(a.bMirror);
    EXPECT_FALSE(a.bFlip);
    EXPECT_EQ(ORV_IMG_ISP_SetMirror(3, 0, 1), -1) << "no fourth stream channel";
}

TEST_F(ImagePipeline, IrCutDriverMovesTheFilter)
{
    EXPECT_EQ(Ez_Set_Ir_cut(0), 0);
    std::string word;
    std::ifstream(Path(HOST_MEDIA_IRCUT_FILE)) >> word;
    EXPECT_EQ(word, "night");
    EXPECT_EQ(Ez_Set_Ir_cut(1), 0);
    std::ifstream(Path(HOST_MEDIA_IRCUT_FILE)) >> word;
    EXPECT_EQ(word, "day");
}

TEST_F(ImagePipeline, SnapshotJpegFitsTheSlotAndFfprobeReadsItsSize)
{
    // The snapshot channel yields a frame only after a trigger, and each take uses one up; hence
    // the second trigger before Ez_SaveSnapPic_s.
    ASSERT_EQ(EI_MI_IPPU_TriggerSnapFrame(Ez_Get_Ippu_Dev(), 1, 1), 0);
    // The 16 extra bytes are a guard behind the slot: the first of them must still be 0xEE after
    // the take, or the picture ran past its slot.
    std::vector<uint8_t> slot(SNAP_PIC_SLOT_SIZE + 16, 0xEE);
    int len = 0;
    ASSERT_EQ(Ez_SaveSnapPic(EZ_SNAP_VENC_CHN, slot.data(), &len), 0);
    ASSERT_GT(len, 100);
    // 0xFF 0xD8 is the start-of-image marker that opens every JPEG.
    EXPECT_EQ(slot[0], 0xFF);
    EXPECT_EQ(slot[1], 0xD8);
    EXPECT_EQ(slot[SNAP_PIC_SLOT_SIZE], 0xEE);
    std::string file = Path("/tmp/snap.jpg");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char *>(slot.data()), len);
    int status = -1;
    std::string out = RunCapture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + file + "'", &status);
    EXPECT_EQ(status, 0);
    // Trims the trailing newlines; output of newlines alone gives npos + 1 = 0, hence an empty
    // string and a plain mismatch.
    EXPECT_EQ(out.substr(0, out.find_last_not_of('\n') + 1), "320,180");
    // No trigger, no frame: the take gives up after its second.
    EXPECT_EQ(Ez_SaveSnapPic(EZ_SNAP_VENC_CHN, slot.data(), &len), -1);

    ASSERT_EQ(EI_MI_IPPU_TriggerSnapFrame(Ez_Get_Ippu_Dev(), 1, 1), 0);
    EXPECT_EQ(Ez_SaveSnapPic_s(EZ_SNAP_VENC_CHN, 7), 0);
    EXPECT_GT(std::filesystem::file_size(Path("/data/stream_chn0_frame7.jpeg")), 100u);
}

// A snapshot channel that gives no frame within the take's second (a busy
// encoder) is no failure of the camera: a warning at information level, said
// once a minute, each on a line of its own.
TEST_F(ImagePipeline, NoSnapshotWithinASecondIsAWarningSaidOnceAMinute)
{
    std::vector<uint8_t> slot(SNAP_PIC_SLOT_SIZE);
    int len = 0;
    // Lets the default log level apply, whatever the environment of the test run says.
    unsetenv("CAMAPP_LOG_LEVEL");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ez_SaveSnapPic(EZ_SNAP_VENC_CHN, slot.data(), &len), -1);
    EXPECT_EQ(Ez_SaveSnapPic(EZ_SNAP_VENC_CHN, slot.data(), &len), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("gave no frame within 1 s"); at != std::string::npos;
         at = out.find("gave no frame within 1 s", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u) << out;
    // This escape sequence switches the terminal to red, which a warning must not use.
    EXPECT_EQ(out.find("\033[0;31m"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n\033[0;0m"), std::string::npos) << "a line of its colour reset alone:\n" << out;
    EXPECT_EQ(out.find("\n\n"), std::string::npos) << "an empty line:\n" << out;
}

TEST_F(ImagePipeline, YuvGrabNeverFollowsAPlantedLink)
{
    std::string victim = Path("/data/victim");
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, Path("/tmp/snap.yuv"));
    std::vector<uint8_t> yuv = Grab();
    // A 4:2:0 frame holds 57600 luma bytes and half as many for chroma, 86400 in all.
    EXPECT_EQ(yuv.size(), 320u * 180 * 3 / 2);
    std::string kept;
    std::ifstream(victim) >> kept;
    EXPECT_EQ(kept, "keep");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link and report its target as a regular
    // file.
    ASSERT_EQ(lstat(Path("/tmp/snap.yuv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The grab repeats: an existing grab is replaced.
    EXPECT_EQ(Grab().size(), 320u * 180 * 3 / 2);
}

TEST_F(ImagePipeline, YuvGrabIntoAMissingFolderFailsBeforeTakingAFrame)
{
    // Distinct codes tell the causes apart: -4 for a path that cannot be opened, -3 for a channel
    // that does not exist.
    EXPECT_EQ(EZ_MID_MPP_CAP_YUV_Frame(1, "/nofolder/snap.yuv"), -4);
    EXPECT_EQ(EZ_MID_MPP_CAP_YUV_Frame(7, "/tmp/snap.yuv"), -3);
}

// The colour settings reach the pictures: no saturation leaves grey chroma,
// full brightness lifts the luma.
TEST_F(ImagePipeline, ColourSettingsChangeThePictures)
{
    auto meanLuma = [](const std::vector<uint8_t> &f) {
        double sum = 0;
        for (size_t i = 0; i < 320u * 180; i++)
            sum += f[i];
        return sum / (320 * 180);
    };
    // The chroma bytes follow the luma plane and 128 means no colour, so the largest distance from
    // 128 is 0 for a pure grey picture.
    auto chromaSpread = [](const std::vector<uint8_t> &f) {
        int spread = 0;
        for (size_t i = 320u * 180; i < f.size(); i++)
            spread = std::max(spread, std::abs(int(f[i]) - 128));
        return spread;
    };
    // Taken before any setting changes, as the baseline for the brightness step and as proof that
    // there is colour to remove.
    std::vector<uint8_t> plain = Grab();
    ASSERT_EQ(plain.size(), 320u * 180 * 3 / 2);
    EXPECT_GT(chromaSpread(plain), 20) << "the synthetic scene has colour";

    ASSERT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_SATURATION, 0), 0);
    // A distance of 1 is allowed for rounding in the conversion.
    EXPECT_LE(chromaSpread(GrabWhen([&](auto &f) { return chromaSpread(f) <= 1; })), 1);

    ASSERT_EQ(Ez_Isp_SetlmgParam(0, IMAGE_PARAM_BRIGHTNESS, 100), 0);
    // The threshold is relative to the baseline: a plain mean of 90 would have to rise above 150.
    double lifted = meanLuma(plain) + 60;
    EXPECT_GT(meanLuma(GrabWhen([&](auto &f) { return meanLuma(f) > lifted; })), lifted);
}

} // namespace
