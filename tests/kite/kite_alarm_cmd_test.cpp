// Detection, alarm, counting-line and fence-region commands: request bytes
// in, reply bytes out at the viewer, the settings files, the detection
// globals, the running fence engine and the voice files afterwards.
#include <cmath>
#include <filesystem>

#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "MdArea.h"
#include "ez_nna.h"
#include "fence.h"
#include "kite_cmd_fixture.h"
#include "le_bytes.h"

namespace {

// A fence-region reply: 544 zeroed bytes with time, rectangle and sound.
Bytes RegionReply(uint32_t time, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t sound)
{
    Bytes r = Zeros(544);
    // The five words go in from offset 4, little-endian: time at 4, x at 8, y at 12, width at 16
    // and height at 20. The first word stays zero, and the sound is a single byte at 536.
    Bytes words = Le32Bytes({time, x, y, w, h});
    std::copy(words.begin(), words.end(), r.begin() + 4);
    r[536] = sound;
    return r;
}

// Runs one request per table row on freshly prepared settings. A row gives the name, the request
// code and bytes, the reply code and bytes and, for most commands that set something, the file,
// key and value expected afterwards. Rows depend on the values SetUp plants, so changing one of
// those means updating the queries and refusals that expect it.
class AlarmCommands : public KiteCmdTest, public ::testing::WithParamInterface<Exchange> {
protected:
    void SetUp() override
    {
        KiteCmdTest::SetUp();
        // Values the defaults do not have, so a reply that reads the wrong
        // field or a default shows.
        AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
        a.AlarmType = 1;
        a.AlarmLevel = 4;
        a.AlarmManEn = 1;
        a.NightMode = 2;
        // A negative volume shows whether the sign survives: the AlarmSettings row expects -7 as
        // the four bytes F9 FF FF FF.
        a.OutputVol = -7;
        a.WaterflowLed_En = 0;
        // The query row expects this stored 60 to be reported as 75, so the viewer's scale differs
        // from the stored one.
        runVideoCfg.MotionDetect.Sensitive = 60;
        runVideoCfg.MotionDetect.Type = 0x41;
        runVideoCfg.DetEnable.SoundDetThreshold = 60;
        runSystemCfg.DeviceInfo.HumanTrac = 1;
        FenceInfoCfg &f = runVideoCfg.FenceInfo;
        // Points 4 to 7 are the exit region, as corners (10,20), (10,120), (210,120), (210,20).
        // The viewer's coordinates are three times as large, so the ExitRegion row expects x 30, y
        // 60, width 600 and height 300.
        for (int i = 4; i < 8; i++)
            f.FencePoint[i] = {uint32_t(10 + (i >= 6 ? 200 : 0)), uint32_t(20 + (i == 5 || i == 6 ? 100 : 0))};
        f.Leavesou = 7;
        f.lingertime = 3;
        f.unmantime = 2;
        // The planted values must be on disk too: a refused request is checked by finding the old
        // value in the file, for example AlarmLevel still 4 or OutputVol still -7.
        AlarmCfgSave();
        VideoCfgSave();
        SysCfgSave();
    }
};

TEST_P(AlarmCommands, ReplyAndSettings) { Check(GetParam()); }

// Refusals do not share one code: depending on the command the reply starts with 0xFF, 1 or a
// 32-bit -1. Some values change on the way to the file, so request and stored text differ:
// sensitivity 100 is kept as 70, noise level 1 as threshold 75 and alarm type 0 as 3. The last row
// is refused because column 45 lies past the 44 columns of the counting-line grid.
INSTANTIATE_TEST_SUITE_P(
    Table, AlarmCommands,
    ::testing::Values(
        Exchange{"SensitivityHundredIsKeptAsSeventy", 0x324, Le32Bytes({0, 100}), 0x325, Zeros(8), "VideoCfg.CFG",
                 "Sensitive", "70"},
        Exchange{"SensitivityHundredMovesTheAlarmSensibility", 0x324, Le32Bytes({0, 100}), 0x325, Zeros(8), "Alarm.CFG",
                 "Sensibility", "70"},
        Exchange{"SensitivityFiftyIsKept", 0x324, Le32Bytes({0, 50}), 0x325, Zeros(8), "VideoCfg.CFG", "Sensitive",
                 "50"},
        Exchange{"StoredSixtyReadsAsSeventyFive", 0x326, {}, 0x327, Le32Bytes({0, 75})},
        Exchange{"AlarmLevel", 0xA117, Bytes{3}, 0xA118, Zeros(12), "Alarm.CFG", "AlarmLevel", "3"},
        Exchange{"AlarmLevelTheFileCannotKeepIsRefused", 0xA117, Bytes{11}, 0xA118, Concat({Bytes{0xFF}, Zeros(11)}),
                 "Alarm.CFG", "AlarmLevel", "4"},
        Exchange{"AlarmSwitch", 0xA119, TextAt({}, 0, "0"), 0xA120, Bytes{0}, "Alarm.CFG", "AlarmManEn", "0"},
        Exchange{"AlarmVolume", 0xA121, TextAt({}, 0, "-3"), 0xA122, Bytes{0}, "Alarm.CFG", "OutputVol", "-3"},
        Exchange{"AlarmVolumeTooLoudIsRefused", 0xA121, TextAt({}, 0, "90"), 0xA122, Bytes{0xFF}, "Alarm.CFG",
                 "OutputVol", "-7"},
        Exchange{"NightMode", 0xA123, TextAt({}, 0, "1"), 0xA124, Bytes{0}, "Alarm.CFG", "NightMode", "1"},
        Exchange{"AlarmTypeZeroAddsThePersonBit", 0xA125, TextAt({}, 0, "0"), 0xA126, Bytes{0}, "Alarm.CFG",
                 "AlarmType", "3"},
        Exchange{"AlarmTypeFiveIsStored", 0xA125, TextAt({}, 0, "5"), 0xA126, Bytes{5}, "Alarm.CFG", "AlarmType", "5"},
        Exchange{"AlarmTypeTheFileCannotKeepIsRefused", 0xA125, TextAt({}, 0, "300"), 0xA126, Bytes{0xFF}, "Alarm.CFG",
                 "AlarmType", "1"},
        Exchange{"AlarmSettings", 0xA126, {}, 0xA127, Bytes{1, 4, 1, 2, 0xF9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        Exchange{"DetectionTypes", 0xB031, Le32Bytes({0, 0x1C3}), 0xB032, Bytes{0}, "VideoCfg.CFG", "Type", "451"},
        Exchange{"DetectionTypesQuery", 0xB033, {}, 0xB034, Le32Bytes({0, 0x41, 0})},
        Exchange{"HumanTrackingOff", 0xB017, Le32Bytes({0, 0}), 0xB018, Bytes{0}, "SystemCfg.CFG", "HumanTrac", "0"},
        Exchange{"HumanTrackingQuery", 0xB015, {}, 0xB016, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        Exchange{"NoiseLevelOne", 0xB039, Le32Bytes({0, 1}), 0xB040, Bytes{0}, "VideoCfg.CFG", "SoundDetThreshold",
                 "75"},
        Exchange{"NoiseLevelFourLeavesTheThreshold", 0xB039, Le32Bytes({0, 4}), 0xB040, Bytes{0}, "VideoCfg.CFG",
                 "SoundDetThreshold", "60"},
        Exchange{"ThresholdSixtyReadsAsLevelZero", 0xB041, {}, 0xB042, Le32Bytes({0, 0, 0})},
        Exchange{"ExitRegionIsAnsweredUnderTheFenceReplyCode", 0xB055, {}, 0xB050, RegionReply(0, 30, 60, 600, 300, 7)},
        Exchange{"LoiteringTime", 0xB073, Le32Bytes({0, 5}), 0xB074, Bytes{0}, "VideoCfg.CFG", "lingertime", "5"},
        Exchange{"LoiteringTimeTheFileCannotKeepIsRefused", 0xB073, Le32Bytes({0, 11}), 0xB074, Bytes{1},
                 "VideoCfg.CFG", "lingertime", "3"},
        Exchange{"UnattendedTime", 0xB065, Le32Bytes({0, 4}), 0xB066, Bytes{0}, "VideoCfg.CFG", "unmantime", "4"},
        Exchange{"CountingLineSwitch", 0xB007, Bytes{0, 0, 0, 0, 1}, 0xB008, Bytes{0}, "Alarm.CFG", "EnAlarm", "1"},
        Exchange{"CountingLineSchedule", 0xB013, Concat({Le32Bytes({0, 3600, 7200}), Bytes{0x3E}}), 0xB014, Zeros(4),
                 "Alarm.CFG", "week", "62"},
        Exchange{"CountingLineOutsideTheGridIsRefused", 0xB011, Le32Bytes({0, 22, 18, 45, 36, 1}), 0xB012,
                 Le32Bytes({0xFFFFFFFF}), "VideoCfg.CFG", "FencePoint17.x", "0"}),
    [](const ::testing::TestParamInfo<Exchange> &i) { return std::string(i.param.name); });

class FenceCommands : public KiteCmdTest {
protected:
    // Pairs a command with its reply, so a test can write a setting and then query it in the same
    // fixture, with the state carried over between the calls.
    KiteReply Do(uint32_t code, const Bytes &request = {})
    {
        Run(code, request);
        return Reply();
    }
};

TEST_F(FenceCommands, FenceRectangleIsStoredInPicturePointsAndReadBackInAppCoordinates)
{
    // The app sends x, y, width and height at three times the picture's scale. Divided by 3, this
    // is x 100, y 50, width 200 and height 100, so the right edge is at 300 and the bottom at 150.
    KiteReply r = Do(0xB051, Le32Bytes({0, 300, 150, 600, 300}));
    EXPECT_EQ(r.code, 0xB052);
    EXPECT_EQ(r.data, Bytes{0});
    // The corners are stored in the order top left, bottom left, bottom right, top right.
    const FencePointXY *p = runVideoCfg.FenceInfo.FencePoint;
    EXPECT_EQ(std::vector<uint32_t>({p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y, p[3].x, p[3].y}),
              std::vector<uint32_t>({100, 50, 100, 150, 300, 150, 300, 50}));
    EXPECT_TRUE(Saved("VideoCfg.CFG", "FencePoint2.x", "300"));
    // The running engine was rebuilt from the new points.
    {
        // The engine pointer and its lines are read under the service mutex. The enclosing block
        // releases it before the next command, because std::mutex is not recursive and a handler
        // locking it on this thread would hang.
        std::lock_guard<std::mutex> g(fence_svc_mutex);
        ASSERT_NE(svc, nullptr);
        EXPECT_EQ(svc->fence_polygon().size(), 4u);
        EXPECT_EQ(lines[0].first.x, 100);
        EXPECT_EQ(lines[0].first.y, 50);
    }
    EXPECT_EQ(Do(0xB049).data, RegionReply(0, 300, 150, 600, 300, 0));
    // x 301 is kept as 100 and read back as 300.
    Do(0xB051, Le32Bytes({0, 301, 150, 600, 300}));
    EXPECT_EQ(Do(0xB049).data, RegionReply(0, 300, 150, 600, 300, 0));
}

TEST_F(FenceCommands, LoiteringAndUnattendedRegionsCarryTheirTimes)
{
    // The times are set directly because the region requests below carry just a rectangle, while
    // the replies must combine both.
    runVideoCfg.FenceInfo.lingertime = 6;
    runVideoCfg.FenceInfo.unmantime = 9;
    Do(0xB069, Le32Bytes({0, 30, 30, 60, 90}));
    Do(0xB063, Le32Bytes({0, 90, 60, 30, 30}));
    KiteReply wander = Do(0xB067), unmanned = Do(0xB061);
    EXPECT_EQ(wander.code, 0xB068);
    EXPECT_EQ(wander.data, RegionReply(6, 30, 30, 60, 90, 0));
    EXPECT_EQ(unmanned.code, 0xB062);
    EXPECT_EQ(unmanned.data, RegionReply(9, 90, 60, 30, 30, 0));
    // Each region has its own four points: the loitering one starts at 8 and the unattended one at
    // 12. Point 8 is a left corner, 30 / 3 = 10, and point 14 the bottom right of the second
    // region, (90 + 30) / 3 = 40.
    EXPECT_EQ(runVideoCfg.FenceInfo.FencePoint[8].x, 10u);
    EXPECT_EQ(runVideoCfg.FenceInfo.FencePoint[14].x, 40u);
}

TEST_F(FenceCommands, RegionOutsideThePictureIsRefusedAndNothingChanges)
{
    // A valid region goes in first, so a refusal has something to preserve both in the file and in
    // memory.
    Do(0xB051, Le32Bytes({0, 300, 150, 600, 300}));
    const std::string before = Settings("VideoCfg.CFG");
    // Right edge at 700 (picture 640), and a width that wraps 32 bits.
    for (const Bytes &req : {Le32Bytes({0, 1800, 0, 300, 30}), Le32Bytes({0, 3, 3, 0xFFFFFFFF, 30})}) {
        // In the first request (1800 + 300) / 3 gives the edge at 700. In the second, 3 +
        // 0xFFFFFFFF wraps to 2 in 32 bits, so a bounds check on the wrapped sum would take the
        // region as inside the picture.
        KiteReply r = Do(0xB051, req);
        EXPECT_EQ(r.code, 0xB052);
        EXPECT_EQ(r.data, Bytes{1});
    }
    EXPECT_EQ(Settings("VideoCfg.CFG"), before);
    EXPECT_EQ(runVideoCfg.FenceInfo.FencePoint[2].x, 300u);
}

TEST_F(FenceCommands, CountingLineCellsBecomePicturePointsWithTheDirection)
{
    // The line is sent in cells of a 44 by 36 grid and scaled to 640 by 360: column 22 becomes 22
    // * 640 / 44 = 320 and row 18 becomes 18 * 360 / 36 = 180. The end cell (44, 36) lands exactly
    // on the far corner, so the limits themselves are allowed.
    KiteReply r = Do(0xB011, Le32Bytes({0, 22, 18, 44, 36, 2}));
    EXPECT_EQ(r.code, 0xB012);
    EXPECT_EQ(r.data, Zeros(4));
    EXPECT_TRUE(Saved("VideoCfg.CFG", "FencePoint16.x", "320"));
    EXPECT_TRUE(Saved("VideoCfg.CFG", "FencePoint17.y", "360"));
    std::lock_guard<std::mutex> g(fence_svc_mutex);
    EXPECT_EQ(lines[16].first.x, 320);
    EXPECT_EQ(lines[16].first.y, 180);
    EXPECT_EQ(lines[16].second.x, 640);
    EXPECT_EQ(lines[16].second.y, 360);
    // The direction, the last word of the request, is kept in lingertime2, whatever that name
    // suggests.
    EXPECT_EQ(runVideoCfg.FenceInfo.lingertime2, 2u);
}

TEST_F(FenceCommands, CountingLineSettingsAreReportedIn640By360)
{
    CustomCfg &c = runAlarmCfg.CUSTOM_Custom;
    // The points are stored on a 352 by 288 scale, so 176 becomes 176 * 640 / 352 = 320 and 144
    // becomes 144 * 360 / 288 = 180. The other values are reported as they are, and a zero byte
    // fills the last word.
    c = {176, 144, 352, 288, 2, 3, 100, 200, 0x7F, 1, 2};
    KiteReply r = Do(0xB005);
    EXPECT_EQ(r.code, 0xB006);
    EXPECT_EQ(r.data, Concat({Le32Bytes({320, 180, 640, 360, 2, 3, 100, 200}), Bytes{0x7F, 1, 2, 0}}));
}

TEST_F(FenceCommands, NewVoiceNumberRemovesTheOldFileAndTriesTheDownload)
{
    const std::string file = Path("/data/config/fence_enter.g711a");
    WriteFile(file, "old voice");
    KiteReply r = Do(0xB053, Voice("https://voice.example.com/enter.g711a", 5));
    EXPECT_EQ(r.code, 0xB054);
    // The reply is 0 even though no new file arrives, and the number is saved as well; the
    // counting-line voice command reports the download result instead.
    EXPECT_EQ(r.data, Bytes{0});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(Saved("VideoCfg.CFG", "Entersou", "5"));
    // The same number again changes nothing.
    WriteFile(file, "kept");
    Do(0xB053, Voice("https://voice.example.com/enter.g711a", 5));
    // The planted text shows that the file was neither removed nor fetched again: a change of
    // number is what triggers the replacement.
    EXPECT_EQ(ReadFile(file), "kept");
}

TEST_F(FenceCommands, CountingLineVoiceAnswersTheDownloadResult)
{
    const std::string file = Path("/data/config/leave.g711a");
    WriteFile(file, "old voice");
    // No download client in this build: the download fails (-1).
    KiteReply r = Do(0xB009, Voice("https://voice.example.com/leave.g711a", 4, 1));
    EXPECT_EQ(r.code, 0xB010);
    // A failed download is not rolled back: the old file is gone and the new number stays saved,
    // while the reply carries -1 as 32 bits.
    EXPECT_EQ(r.data, Le32Bytes({0xFFFFFFFF}));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(Saved("Alarm.CFG", "Leavesou", "4"));
    // Sound 0 removes the file and answers the runner's status.
    WriteFile(file, "again");
    r = Do(0xB009, Voice("", 0, 1));
    EXPECT_EQ(r.data, Zeros(4));
    EXPECT_FALSE(std::filesystem::exists(file));
}

class AiRegion : public KiteCmdTest {};

TEST_F(AiRegion, WholeFrameClearsTheRegionAndAPartSetsTheDetectorBounds)
{
    Run(0xB035, Le32Bytes({0, 100, 50, 400, 300}));
    EXPECT_EQ(Reply().data, Bytes{0});
    EXPECT_EQ(pt_flag, 1);
    // The detector takes two corners rather than a size: 100 + 400 = 500 and 50 + 300 = 350. The
    // query below still answers with width and height.
    EXPECT_EQ(std::vector<int>({pt_x0, pt_y0, pt_x1, pt_y1}), std::vector<int>({100, 50, 500, 350}));
    EXPECT_TRUE(Saved("Alarm.CFG", "ivp_flag", "1"));
    Run(0xB037);
    EXPECT_EQ(Reply().data, Le32Bytes({0, 100, 50, 400, 300, 0}));

    // The full 1920 by 1080 size marks the whole frame even with an offset of 10, which would
    // otherwise run past the edge. The offset is dropped, and the query reports 0, 0.
    Run(0xB035, Le32Bytes({0, 10, 10, 1920, 1080}));
    EXPECT_EQ(Reply().data, Bytes{0});
    EXPECT_EQ(pt_flag, 0);
    EXPECT_TRUE(Saved("Alarm.CFG", "ivp_flag", "0"));
    Run(0xB037);
    EXPECT_EQ(Reply().data, Le32Bytes({0, 0, 0, 1920, 1080, 0}));

    // A region the settings cannot keep is refused.
    Run(0xB035, Le32Bytes({0, 100, 50, 5000, 300}));
    EXPECT_EQ(Reply().data, Bytes{1});
    // The width left by the whole-frame request shows that the refused 5000 was not stored.
    EXPECT_EQ(runAlarmCfg.alarmInfo.IVP_AlarmStruct.ivp_w, 1920);
}

class MotionArea : public KiteCmdTest {};

TEST_F(MotionArea, GridIsStoredDoubledExtendedForTheDetectorAndReadBack)
{
    // The viewer's grid has 18 rows of 3 bytes, 54 in all, with the leftmost cell in the highest
    // bit. Cell 8 is therefore the top bit of byte 1 in its row.
    Bytes grid = Zeros(54);
    grid[3 * 5 + 1] = 0x80; // row 5, cell 8
    Bytes req = Concat({Bytes{22, 0, 18, 0}, grid});
    Run(0x33E, req);
    KiteReply r = Reply();
    EXPECT_EQ(r.code, 0x33F);
    EXPECT_EQ(r.data, Zeros(4));
    // Cell (8, 5) becomes the 2 x 2 block at columns 16-17 of rows 10-11.
    Bytes stored(cfg_MotionArea, cfg_MotionArea + MD_AREA44_SIZE), want = Zeros(MD_AREA44_SIZE);
    // The stored grid is twice as fine, with 6 bytes a row. Columns 16 and 17 are the top two bits
    // of byte 2, hence 0xC0, at offsets 6 * 10 + 2 = 62 and 6 * 11 + 2 = 68.
    want[6 * 10 + 2] = want[6 * 11 + 2] = 0xC0;
    EXPECT_EQ(stored, want);
    EXPECT_EQ(ReadFile(Path("/data/config/MdAreaCfg.bin")), std::string(want.begin(), want.end()));
    uint8_t mask[MD_AREA44_SIZE];
    // The expected mask comes from the same extending function, so this checks that the detector's
    // copy was refreshed from the new grid, not the extension itself.
    Motion_Area_Extend(cfg_MotionArea, mask);
    EXPECT_EQ(Bytes(ext_MotionData, ext_MotionData + MD_AREA44_SIZE), Bytes(mask, mask + MD_AREA44_SIZE));
    Run(0x34A);
    r = Reply();
    EXPECT_EQ(r.code, 0x34B);
    // The doubled grid is reduced to the 54 bytes that were sent; 162 zero bytes follow, making
    // 216 after the four-byte header.
    EXPECT_EQ(r.data, Concat({Bytes{22, 0, 18, 0}, grid, Zeros(162)}));
}

class Covers : public KiteCmdTest {};

TEST_F(Covers, CoversAreStoredAndReadBackAndANonNumberIsRefused)
{
    Bytes set = Concat({Cover(1, 2, 0.1f, 0.2f, 0.3f, 0.4f), Cover(0, 0, 0.5f, 0.5f, 0.25f, 0.25f),
                        Cover(0, 0, 0, 0, 0, 0), Cover(0, 0, 0, 0, 0, 0), Cover(0, 0, 0.9f, 0.9f, 0.1f, 0.1f)});
    Run(0xB027, set);
    EXPECT_EQ(Reply().data, Zeros(4));
    EXPECT_TRUE(Saved("VideoCfg.CFG", "Enable", "1"));
    EXPECT_EQ(runVideoCfg.ShelterInfo.Rect[1].w, 0.25f);
    Run(0xB029);
    KiteReply r = Reply();
    EXPECT_EQ(r.code, 0xB030);
    // A cover whose first field was sent as 0 comes back with 50 there, while the 1 in the first
    // cover is kept. The rectangles return unchanged, and two more words, 50 and 0, close the
    // reply.
    EXPECT_EQ(r.data, Concat({Cover(1, 2, 0.1f, 0.2f, 0.3f, 0.4f), Cover(50, 0, 0.5f, 0.5f, 0.25f, 0.25f),
                              Cover(50, 0, 0, 0, 0, 0), Cover(50, 0, 0, 0, 0, 0), Cover(50, 0, 0.9f, 0.9f, 0.1f, 0.1f),
                              Le32Bytes({50, 0})}));

    const std::string before = Settings("VideoCfg.CFG");
    Bytes bad = set;
    Bytes nan = Float32(std::nanf(""));
    // A cover takes 24 bytes, so this hits the third one, at offset 56, where its first float
    // starts. NaN compares false with everything, so a test for values below or above a limit
    // would not catch it.
    std::copy(nan.begin(), nan.end(), bad.begin() + 24 * 2 + 8);
    Run(0xB027, bad);
    EXPECT_EQ(Reply().data, Le32Bytes({0xFFFFFFFF}));
    EXPECT_EQ(Settings("VideoCfg.CFG"), before);
}

class AlarmPush : public KiteCmdTest {};

TEST_F(AlarmPush, HttpsUrlIsKeptAnythingElseRefused)
{
    const std::string file = Path("/data/config/AlarmPushInfo.txt");
    // Starts with the push switched off, so the saved 1 below shows that accepting an address
    // turns it on.
    runAlarmCfg.alarmInfo.Enable = 0;
    Run(0x702, TextAt({}, 0, "https://push.example.com/alarm?id=7"));
    KiteReply r = Reply();
    EXPECT_EQ(r.code, 0x703);
    // Here a first byte of 1 means accepted and 0 refused, the reverse of most replies in these
    // tests.
    EXPECT_EQ(r.data, (Bytes{1, 0, 0}));
    EXPECT_EQ(ReadFile(file), "https://push.example.com/alarm?id=7");
    EXPECT_TRUE(Saved("Alarm.CFG", "Enable", "1"));

    // One fault per address: no TLS, an empty host, and a space and a quote inside the path.
    for (const char *url : {"http://push.example.com/alarm", "https:///alarm", "https://h/a b\"c"}) {
        Run(0x702, TextAt({}, 0, url));
        EXPECT_EQ(Reply().data, (Bytes{0, 0, 0})) << url;
    }
    EXPECT_EQ(ReadFile(file), "https://push.example.com/alarm?id=7");

    // A new address replaces the file whole (a new file renamed in place): a
    // power cut in the middle leaves the old address or the new one.
    HeldFile old(file);
    Run(0x702, TextAt({}, 0, "https://push.example.com/alarm?id=8"));
    EXPECT_EQ(Reply().data, (Bytes{1, 0, 0}));
    EXPECT_EQ(ReadFile(file), "https://push.example.com/alarm?id=8");
    // The file held open from before the change keeps the old address; an overwrite in place would
    // have altered it.
    EXPECT_EQ(old.Bytes(), "https://push.example.com/alarm?id=7");
}

} // namespace
