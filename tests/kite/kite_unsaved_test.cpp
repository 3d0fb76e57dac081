// Setters of the phone app while the settings folder cannot be written: each
// answers the failure it gives a refused value, and the camera goes on with
// what its files hold (the query reads the old value back, the records and
// the files are as before), as it would after a restart.
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "TimeProcess.h"
#include "ez_nna.h"
#include "kite_cmd_fixture.h"
#include "le_bytes.h"

namespace {

struct Unsaved {
    const char *name;
    uint32_t code;
    Bytes request;
    int replyCode; // -1: none comes
    Bytes reply;
    uint32_t query = 0; // the command that reads the setting back (0: none)
    Bytes queryRequest = {};
    size_t saysFailure = 1; // red lines naming a settings file
};

void PrintTo(const Unsaved &u, std::ostream *os) { *os << u.name; }

// A voice the setters never reach: the number cannot be saved.
const std::string kVoiceUrl = "https://127.0.0.1:9/voice.g711a";

// What else a setter changes beside the records: the detector's mask, the
// AI region's bounds and the camera's zone offset.
struct Beside {
    Beside() : mask(ext_MotionData, ext_MotionData + MD_AREA44_SIZE), zone(CameraZoneOffset()) {}
    bool operator==(const Beside &o) const { return mask == o.mask && region == o.region && zone == o.zone; }
    Bytes mask;
    std::vector<int> region{pt_x0, pt_y0, pt_x1, pt_y1, pt_flag};
    int zone;
};

class UnsavedCommands : public KiteCmdTest, public ::testing::WithParamInterface<Unsaved> {
protected:
    KiteReply Ask(uint32_t code, const Bytes &request)
    {
        Run(code, request);
        return Reply();
    }
};

TEST_P(UnsavedCommands, AnswerTheFailureAndKeepWhatTheFilesHold)
{
    const Unsaved &u = GetParam();
    ASSERT_TRUE(SaveAllSettings());
    const std::vector<std::string> files = StoredSettings(root);
    const KiteReply before = u.query != 0 ? Ask(u.query, u.queryRequest) : KiteReply{};
    const RunningSettings running;
    const Beside beside;
    {
        ReadOnlyFolder readOnly(Path("/data/config"));
        ASSERT_TRUE(readOnly.ok()) << "needs root for a mount namespace";
        testing::internal::CaptureStdout();
        Run(u.code, u.request);
        KiteReply r = Reply(u.replyCode < 0 ? 300 : 3000);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(SettingsErrorLines(out), u.saysFailure) << out;
        EXPECT_EQ(r.code, u.replyCode);
        EXPECT_EQ(r.data, u.reply);
        if (u.query != 0) {
            KiteReply after = Ask(u.query, u.queryRequest);
            EXPECT_EQ(after.code, before.code);
            EXPECT_EQ(after.data, before.data) << "the setting was taken";
        }
    }
    EXPECT_TRUE(RunningSettings() == running) << "the running settings changed";
    EXPECT_TRUE(Beside() == beside) << "the detector mask, the AI region or the zone changed";
    EXPECT_EQ(StoredSettings(root), files);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnsavedCommands,
    ::testing::Values(
        Unsaved{"HumanTracking", 0xB017, Bytes{0, 0, 0, 0, 1}, 0xB018, Bytes{1}, 0xB015},
        // A mirror value not taken is answered as a query is: the stored one.
        Unsaved{"Mirror", 0x3320, Bytes{2}, 0x3321, Zeros(8), 0x3320, Bytes{0x0A}},
        Unsaved{"SceneMode", 0x5004, Bytes{4, 3, 2, 1, 2}, 0x5005, Bytes{4, 3, 2, 1, 0xFF, 0, 0, 0}, 0x5002},
        Unsaved{"RecordMode", 0x310, Le32Bytes({0, 2}), 0x311, Concat({Bytes{0xFF}, Zeros(7)}), 0x312},
        Unsaved{"MotionSensitivity", 0x324, Le32Bytes({0, 100}), 0x325, Concat({Bytes{0xFF}, Zeros(7)}), 0x326},
        Unsaved{"MotionArea", 0x33E, Concat({Bytes{22, 0, 18, 0}, Zeros(54)}), 0x33F, Le32Bytes({0xFFFFFFFF}), 0x34A},
        Unsaved{"AlarmLevel", 0xA117, Bytes{3}, 0xA118, Concat({Bytes{0xFF}, Zeros(11)}), 0xA126},
        Unsaved{"AlarmSwitch", 0xA119, TextAt({}, 0, "1"), 0xA120, Bytes{0xFF}, 0xA126},
        Unsaved{"AlarmVolume", 0xA121, TextAt({}, 0, "-3"), 0xA122, Bytes{0xFF}, 0xA126},
        Unsaved{"NightMode", 0xA123, TextAt({}, 0, "2"), 0xA124, Bytes{0xFF}, 0xA126},
        Unsaved{"AlarmType", 0xA125, TextAt({}, 0, "5"), 0xA126, Bytes{0xFF}, 0xA126},
        // The push address lives in the settings folder too: it cannot be
        // opened, and the command ends unanswered as it always did.
        Unsaved{"AlarmPush", 0x702, TextAt({}, 0, "https://push.example.com/alarm?id=7"), -1, {}, 0, {}, 0},
        Unsaved{"DetectionTypes", 0xB031, Le32Bytes({0, 0x1C3}), 0xB032, Bytes{1}, 0xB033},
        Unsaved{"AiRegion", 0xB035, Le32Bytes({0, 100, 50, 400, 300}), 0xB036, Bytes{1}, 0xB037},
        Unsaved{"Covers", 0xB027,
                Concat({Cover(1, 2, 0.1f, 0.2f, 0.3f, 0.4f), Cover(0, 0, 0, 0, 0, 0), Cover(0, 0, 0, 0, 0, 0),
                        Cover(0, 0, 0, 0, 0, 0), Cover(0, 0, 0, 0, 0, 0)}),
                0xB028, Le32Bytes({0xFFFFFFFF}), 0xB029},
        Unsaved{"NoiseLevel", 0xB039, Le32Bytes({0, 1}), 0xB040, Bytes{1}, 0xB041},
        Unsaved{"CountingLineSwitch", 0xB007, Bytes{0, 0, 0, 0, 1}, 0xB008, Bytes{1}, 0xB005},
        Unsaved{"CountingLineSchedule", 0xB013, Concat({Le32Bytes({0, 3600, 7200}), Bytes{0x3E}}), 0xB014,
                Le32Bytes({0xFFFFFFFF}), 0xB005},
        Unsaved{"CountingLineVoice", 0xB009, Voice(kVoiceUrl, 3), 0xB010, Le32Bytes({0xFFFFFFFF}), 0xB005},
        Unsaved{"CountingLine", 0xB011, Le32Bytes({0, 22, 18, 44, 36, 1}), 0xB012, Le32Bytes({0xFFFFFFFF})},
        Unsaved{"FenceRegion", 0xB051, Le32Bytes({0, 300, 150, 600, 300}), 0xB052, Bytes{1}, 0xB049},
        Unsaved{"FenceVoice", 0xB053, Voice(kVoiceUrl, 3), 0xB054, Bytes{1}, 0xB049},
        Unsaved{"LoiteringTime", 0xB073, Le32Bytes({0, 5}), 0xB074, Bytes{1}, 0xB067},
        Unsaved{"UnattendedTime", 0xB065, Le32Bytes({0, 4}), 0xB066, Bytes{1}, 0xB061},
        // The zone moves the camera's clock: it moves back.
        Unsaved{"TimeZone", 0x332E, TextAt({}, 0, "GMT-05:00"), 0x332F, Zeros(8), 0x332C},
        // A stop records where the motor rests.
        Unsaved{"PanTiltPosition", 0x1001, Zeros(4), 0x1011, Concat({Bytes{0xFF}, Zeros(7)})}),
    [](const ::testing::TestParamInfo<Unsaved> &i) { return std::string(i.param.name); });

} // namespace
