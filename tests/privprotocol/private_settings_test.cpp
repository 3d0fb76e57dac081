// Settings-port commands through the dispatcher, answered on a real socket:
// each test runs in a network namespace of its own where the reply port
// 32541 of loopback is the test's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AlarmPush.h"
#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "MdArea.h"
#include "Net_Thread.h"
#include "Private_Handlers.h"
#include "Private_Protocol.h"
#include "VoicePrompt.h"
#include "executor_fixture.h"
#include "libSDCardManage.h"
#include "mid_utils.h"
#include "ez_nna.h"
#include "lan_settings_fixture.h"
#include "lan_test_util.h"
#include "p2p_test_util.h"

namespace {

// A settings command the dispatcher does not know gets no datagram back at all, not even an Ack
// with Flag 0. Ask returns the list of replies, so an empty list is the whole proof; AskOne is for
// requests where one reply is expected.
TEST_F(LanSettings, UnknownCommandIsNotAnswered)
{
    EXPECT_TRUE(Ask(Request(99)).empty());
    EXPECT_TRUE(Ask(Request(24)).empty());
}

TEST_F(LanSettings, OsdNameReplyHasItsFixedImage)
{
    snprintf(runVideoCfg.OsdInfo.OsdName, 32, "Porch");
    // The header takes 32 bytes and the payload 68, which gives the 100 bytes that want is padded
    // to. The name sits 36 bytes into the payload, at offset 68 of the datagram, and the
    // comparison also pins the zeros around it.
    Bytes want = ToBytes(ReplyHead(9, 68, 1));
    want.resize(100, 0);
    Put(want, 68, "Porch");
    EXPECT_EQ(AskOne(Request(9)), want);
}

// Which name fields a set writes depends on EnableName: with the name hidden only utf8OsdName
// changes, with it shown OsdName is written too. The test sends the same request under both
// states.
TEST_F(LanSettings, OsdNameWithNameHiddenChangesOnlyTheUtf8NameAndSaves)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    snprintf(o.OsdName, 32, "Old");
    o.EnableName = 0;
    Bytes req = Request(10, 100);
    Put(req, 68, std::string(32, 'N')); // no terminator: cut to 31
    EXPECT_EQ(AskOne(req), Ack(10));
    EXPECT_EQ(std::string(o.utf8OsdName), std::string(31, 'N'));
    EXPECT_STREQ(o.OsdName, "Old");
    // String settings stand in quotes in the file, so the expected text carries them too; the
    // numeric settings checked elsewhere are compared bare.
    EXPECT_TRUE(SavedSetting(VideoFile(), "utf8OsdName", "\"" + std::string(31, 'N') + "\""));

    o.EnableName = 1;
    // Five bytes are overwritten, so 27 of the earlier N's still follow the terminator in the
    // 32-byte field. The stored name is "Gate" only if reading stops at the NUL.
    Put(req, 68, std::string("Gate") + '\0');
    EXPECT_EQ(AskOne(req), Ack(10));
    EXPECT_STREQ(o.OsdName, "Gate");
    EXPECT_TRUE(SavedSetting(VideoFile(), "OsdName", "\"Gate\""));
}

// The camera name is taken as its bytes came (the PC tool's GB2312, or
// UTF-8), into both name fields, so what a read gives can be written again;
// the overlay draws it as far as its font goes. Only a control character is
// refused: answered as failed, nothing stored.
struct NameCase {
    const char *name;
    std::string field; // the request's 32 bytes at 68
    bool taken;
    // The name expected in both fields after a taken request. Refused cases leave it empty,
    // because the test then expects the earlier name "Old".
    std::string stored;
};

// GoogleTest finds PrintTo by argument-dependent lookup and shows a parameter through it. Without
// it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class LanOsdName : public LanSettings, public ::testing::WithParamInterface<NameCase> {};

// A taken name goes through three stages: set and compared in memory, read with command 9 and
// written again, then loaded from the settings file. A refused one stops after the first stage,
// once memory and file are shown to be as before.
TEST_P(LanOsdName, NameBytesAreStoredInBothFieldsAndReadBack)
{
    const NameCase &c = GetParam();
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    snprintf(o.OsdName, sizeof o.OsdName, "Old");
    snprintf(o.utf8OsdName, sizeof o.utf8OsdName, "Old");
    o.EnableName = 1;
    // The file is saved with "Old" in it before it is read, so that the refused cases compare
    // against a file that matches memory.
    VideoCfgSave();
    const std::string fileBefore = ReadFile(VideoFile());
    Bytes req = Request(10, 100);
    // The name field ends with the datagram, at byte 99, so no more than 32 bytes may be put at
    // offset 68.
    Put(req, 68, c.field.substr(0, 32));
    EXPECT_EQ(AskOne(req), Ack(10, c.taken ? 1 : 0));
    const std::string want = c.taken ? c.stored : "Old";
    EXPECT_EQ(std::string(o.utf8OsdName), want);
    EXPECT_EQ(std::string(o.OsdName), want);
    if (!c.taken) {
        EXPECT_EQ(ReadFile(VideoFile()), fileBefore);
        return;
    }
    // Read back and written again: the same name, taken again.
    const Bytes got = AskOne(Request(9));
    ASSERT_EQ(got.size(), 100u);
    Bytes again = Request(10, 100);
    // The whole 32-byte field is copied as it came, not just the text up to the NUL, because a
    // client that edits settings sends the record back like this.
    std::copy(got.begin() + 68, got.end(), again.begin() + 68);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.data() + 68)), want);
    EXPECT_EQ(AskOne(again), Ack(10));
    EXPECT_EQ(std::string(o.OsdName), want);
    EXPECT_EQ(std::string(o.utf8OsdName), want);
    // The settings file keeps the bytes: a load gives them back.
    OsdInfoCfg held = o;
    // The field is cleared first, so that a load which finds no name in the file cannot pass on
    // what was still in memory. The memcmp then covers the full array, including the bytes after
    // the terminator.
    memset(o.OsdName, 0, sizeof o.OsdName);
    VideoCfgLoad();
    EXPECT_EQ(memcmp(o.OsdName, held.OsdName, sizeof o.OsdName), 0);
}

// Nine three-byte characters: 27 bytes.
const std::string kGate9 = [] {
    std::string s;
    for (int i = 0; i < 9; i++)
        s += "\xe9\x97\xa8"; // U+95E8, GB2312 C3C5
    return s;
}();
// Sixteen GB2312 characters: 32 bytes.
const std::string kGate16Gb = [] {
    std::string s;
    for (int i = 0; i < 16; i++)
        s += "\xc3\xc5";
    // At 32 bytes the name fills its field and leaves no room for a terminator. Cut to 31 it ends
    // in half of a two-byte character.
    return s;
}();

// The cut cases by number: 27 + 2 + 3 bytes cut to 31 would leave two bytes of the last character,
// so that character goes and 29 remain; 27 + 4 + 1 leaves 31 bytes of whole characters, which are
// kept. Bytes that are not UTF-8 are cut at 31 as they stand. The last argument gives the cases
// their names, which GoogleTest needs to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, LanOsdName,
    ::testing::Values(NameCase{"Ascii", "Gate", true, "Gate"},
                      NameCase{"Utf8", "\xe5\xa4\xa7\xe9\x97\xa8", true, "\xe5\xa4\xa7\xe9\x97\xa8"}, // U+5927 U+95E8
                      // What a read of that name gave before: its GB2312 form.
                      NameCase{"Gb2312", "\xb4\xf3\xc3\xc5", true, "\xb4\xf3\xc3\xc5"},
                      NameCase{"NoGb2312Form", "Se\xc3\xb1or", true, "Se\xc3\xb1or"},
                      NameCase{"Emoji", "Cam \xf0\x9f\x93\xb7", true, "Cam \xf0\x9f\x93\xb7"},
                      // 32 bytes without a terminator are cut to 31: UTF-8 not inside a character.
                      NameCase{"CutInsideACharacter", kGate9 + "ab" + "\xe9\x97\xa8", true, kGate9 + "ab"},
                      NameCase{"CutBetweenCharacters", kGate9 + "abcd" + "\xe9", true, kGate9 + "abcd"},
                      NameCase{"Gb2312Cut", kGate16Gb, true, kGate16Gb.substr(0, 31)},
                      NameCase{"ControlCharacter", "Gate\n2", false, ""}, NameCase{"Escape", "\x1b[31mRed", false, ""},
                      NameCase{"Delete", "Gate\x7f", false, ""}),
    [](const ::testing::TestParamInfo<NameCase> &i) { return std::string(i.param.name); });

struct ColourCase {
    // The value as the request carries it, where 0 to 255 is accepted.
    uint32_t wire;
    // The same value in the settings, on a scale of 0 to 100.
    uint8_t stored;
};

void PrintTo(const ColourCase &c, std::ostream *os) { *os << "wire " << c.wire; }

class LanColour : public LanSettings, public ::testing::WithParamInterface<ColourCase> {};
TEST_P(LanColour, SetScalesTo100AndGetReportsTheStoredValue)
{
    // The start value 33 is the result of none of the cases, so a field that the request failed to
    // write shows up.
    runVideoCfg.VideoInfo.Hue = 33;
    runVideoCfg.VideoInfo.Staturation = 33;
    runVideoCfg.VideoInfo.Contrast = 33;
    runVideoCfg.VideoInfo.Brightness = 33;
    Bytes req = Request(12, 100);
    const uint32_t v = GetParam().wire;
    // The colours begin at offset 44 in the order hue, saturation, contrast, brightness, four
    // bytes for each. All get the same value, so one expected number serves for whichever field is
    // checked.
    Put(req, 44, Le32(v) + Le32(v) + Le32(v) + Le32(v) + Le32(0) + Le32(v));
    EXPECT_EQ(AskOne(req), Ack(12));
    EXPECT_EQ(runVideoCfg.VideoInfo.Hue, GetParam().stored);
    EXPECT_EQ(runVideoCfg.VideoInfo.Brightness, GetParam().stored);
    EXPECT_TRUE(SavedSetting(VideoFile(), "Contrast", std::to_string(GetParam().stored)));
    Bytes got = AskOne(Request(11, 32, 0));
    ASSERT_EQ(got.size(), 100u);
    // The read gives the stored 0 to 100 value and does not scale it back: a client that set 128
    // reads 50. A tool that writes back what it read must therefore convert it first.
    EXPECT_EQ(LeGet32(&got[44]), GetParam().stored);
}
TEST_F(LanSettings, ColourValuesOutside0To255AreRefusedAndChangeNothing)
{
    runVideoCfg.VideoInfo.Hue = 33;
    runVideoCfg.VideoInfo.Contrast = 33;
    for (uint32_t bad : {256u, 0xFFFFFFFFu, 0x80000000u}) {
        Bytes req = Request(12, 100);
        // The bad value is in third place, contrast, behind two valid ones. Hue staying at 33
        // rather than becoming 3 shows that all values are checked before the first is stored. 256
        // is the first value out of range; the other two would be negative if taken as signed.
        Put(req, 44, Le32(10) + Le32(10) + Le32(bad) + Le32(10));
        EXPECT_EQ(AskOne(req), Ack(12, 0));
    }
    EXPECT_EQ(runVideoCfg.VideoInfo.Hue, 33);
    EXPECT_EQ(runVideoCfg.VideoInfo.Contrast, 33);
}

// The scaling is value * 100 / 255 as a whole number: 128 gives 50.2 and is stored as 50, 1 gives
// 0.39 and is stored as 0. The two ends of the range map to 100 and 0 exactly.
INSTANTIATE_TEST_SUITE_P(Values, LanColour,
                         ::testing::Values(ColourCase{255, 100}, ColourCase{128, 50}, ColourCase{0, 0},
                                           ColourCase{1, 0}));

TEST_F(LanSettings, ColourReplyHasItsFixedImageAndRefusesOtherChannels)
{
    VideoImageInfo &v = runVideoCfg.VideoInfo;
    v.Hue = 10, v.Staturation = 20, v.Contrast = 30, v.Brightness = 40;
    runVideoCfg.SecondStream.StreamFormat = 3;
    // After the header come a zero, the channel at 36, another zero, the four colours from 44, a
    // zero, and at 64 the stream format, which is taken from the second stream. The different
    // colour values make a swapped pair visible.
    Bytes want = ToBytes(ReplyHead(11, 68, 1) + Le32(0) + Le32(1) + Le32(0) + Le32(10) + Le32(20) + Le32(30) +
                         Le32(40) + Le32(0) + Le32(3));
    want.resize(100, 0);
    EXPECT_EQ(AskOne(Request(11, 32, 1)), want);
    // A channel that is not served still gets a full-length reply. Flag 0 marks it as failed, and
    // the channel and format words are 0, so the request's 2 is not echoed.
    Bytes other = AskOne(Request(11, 32, 2));
    ASSERT_EQ(other.size(), 100u);
    EXPECT_EQ(LeGet32(&other[12]), 0u); // Flag
    EXPECT_EQ(LeGet32(&other[36]), 0u); // channel
    EXPECT_EQ(LeGet32(&other[64]), 0u); // format
}

TEST_F(LanSettings, VideoReplyCarriesBothStreamsAndTheirUrls)
{
    VideoStreamInfo &m = runVideoCfg.MainStream, &s = runVideoCfg.SecondStream;
    m.Framerate = 15, m.BitRate = 2304, m.MaxKeyInterval = 30, m.CompressionType = 265, m.StreamFormat = 8;
    s.Framerate = 10, s.BitRate = 512, s.MaxKeyInterval = 20, s.CompressionType = 264;
    // The reply is 32 + 120 = 152 bytes. The two streams have blocks of 60 bytes, at 32 and 92,
    // with rate, bit rate, key interval and codec in the first 16 bytes and the URL right after
    // them, at 48 and 108. In the codec word 265 is sent as 0 and 264 as 1.
    Bytes want = ToBytes(ReplyHead(15, 120, 0));
    want.resize(152, 0);
    Put(want, 32, Le32(15) + Le32(2304) + Le32(30) + Le32(0));
    Put(want, 92, Le32(10) + Le32(512) + Le32(20) + Le32(1));
    EXPECT_EQ(AskOne(Request(15)), want) << "no network: Flag 0, no URLs";

    // The URLs are built from the address of the network interface, so they and Flag 1 appear only
    // once eth0 is up. The stream numbers themselves are reported in both states.
    SetEth0(root, true);
    Put(want, 12, Le32(1));
    Put(want, 48, "rtsp://192.168.1.20:554/video1");
    Put(want, 108, "rtsp://192.168.1.20:554/video2");
    EXPECT_EQ(AskOne(Request(15)), want);
}

TEST_F(LanSettings, VideoSetWithoutRateKeepsTheSecondStreamAndStillRebootsWithTheMainFormat)
{
    runVideoCfg.SecondStream.Framerate = 12;
    runVideoCfg.SecondStream.MaxKeyInterval = 24;
    Bytes req = Request(16, 152);
    // The four words from 88 are the main format bit, the second stream's rate, a word left 0, and
    // its key interval. With a rate of 0 the interval of 50 is not taken either, so 24 stays,
    // while the format bit 0x4000 is still carried out: format 10, 2880 x 1620.
    Put(req, 88, Le32(0x4000) + Le32(0) + Le32(0) + Le32(50));
    EXPECT_EQ(AskOne(req), Ack(16));
    EXPECT_EQ(runVideoCfg.SecondStream.Framerate, 12u);
    EXPECT_EQ(runVideoCfg.SecondStream.MaxKeyInterval, 24u);
    EXPECT_EQ(runVideoCfg.MainStream.Width, 2880u);
    EXPECT_EQ(runVideoCfg.MainStream.Height, 1620u);
    EXPECT_TRUE(SavedSetting(VideoFile(), "StreamFormat", "10"));
    EXPECT_NE(StandinsLog().find("reboot"), std::string::npos);

    // The opposite mix: a word that selects no format leaves the main stream at 10, while a rate
    // other than 0 lets both second-stream values through.
    Put(req, 88, Le32(0x40) + Le32(25) + Le32(0) + Le32(50)); // not a format bit
    EXPECT_EQ(AskOne(req), Ack(16));
    EXPECT_EQ(runVideoCfg.MainStream.StreamFormat, 10u);
    EXPECT_EQ(runVideoCfg.SecondStream.Framerate, 25u);
    EXPECT_EQ(runVideoCfg.SecondStream.MaxKeyInterval, 50u);
}

struct CapsCase {
    const char *version;
    // The mask of main formats that this firmware version lets a client choose; 0 means none.
    uint32_t settable;
};

void PrintTo(const CapsCase &c, std::ostream *os) { *os << c.version; }

class LanCaps : public LanSettings, public ::testing::WithParamInterface<CapsCase> {};
// The set of formats on offer is decided by the software version string alone: the stream settings
// are the same in all cases, and the last word of the main record is what differs.
TEST_P(LanCaps, CapabilitiesHaveTheirFixedImage)
{
    snprintf(runSystemCfg.DeviceInfo.SoftwareVer, 32, "%s", GetParam().version);
    VideoStreamInfo &m = runVideoCfg.MainStream, &s = runVideoCfg.SecondStream;
    m.Framerate = 15, m.BitRate = 1300, m.MaxKeyInterval = 30, m.CompressionType = 264, m.StreamFormat = 8;
    s.Framerate = 10, s.BitRate = 256, s.MaxKeyInterval = 20, s.CompressionType = 265;
    // This header is written out by hand: its Len word, the third, is 0 although two stream
    // records of 40 bytes follow. The whole reply is 32 + 80 = 112 bytes.
    const std::string head = Le32(1) + Le32(22) + Le32(0) + Le32(1) + Le32(0) + Le32(0) + Le32(0) + Le32(0);
    // The fifth word is the current format as a bit, here 0x1000 for StreamFormat 8. The last word
    // uses the same bits: 0x5000 offers 0x1000 and 0x4000, the latter being the bit that selects
    // format 10 in the video set.
    const std::string main = Le32(15) + Le32(1300) + Le32(30) + Le32(0) + Le32(0x1000) + Le32(15) + Le32(0) + Le32(0) +
                             Le32(1) + Le32(GetParam().settable);
    const std::string sub =
        Le32(10) + Le32(256) + Le32(0) + Le32(0) + Le32(0x200) + Le32(10) + Le32(0) + Le32(0) + Le32(0) + Le32(0x200);
    EXPECT_EQ(AskOne(Request(22)), ToBytes(head + main + sub));
}
// The last two cases show that a version without a table of its own, whether it has the usual form
// or not, offers nothing instead of falling back to another version's mask.
INSTANTIATE_TEST_SUITE_P(Versions, LanCaps,
                         ::testing::Values(CapsCase{"TB80LAN_V3.2.50.12", 0x5000},
                                           CapsCase{"TB80LAN_V3.2.80.1", 0x14000}, CapsCase{"TB80LAN_V3.2.70.1", 0},
                                           CapsCase{"V1", 0}));

TEST_F(LanSettings, OsdPositionReplyHasItsFixedImage)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    runDeviceCfg.EnableLogo = 2;
    o.EnableTime = 1, o.EnableName = 0;
    o.TimeTopLeftX = 0.25f, o.TimeTopLeftY = 0.5f, o.NameTopLeftX = 0.75f, o.NameTopLeftY = 0.125f;
    // A zero byte, the logo setting and the two switches take bytes 32 to 35, and the four
    // coordinates follow up to byte 51; the rest of the 60 is zero. The coordinates are sums of
    // powers of two, so they are exact as floats and can be compared byte for byte.
    Bytes want =
        ToBytes(ReplyHead(60, 28, 1) + std::string{0, 2, 1, 0} + F32(0.25f) + F32(0.5f) + F32(0.75f) + F32(0.125f));
    want.resize(60, 0);
    EXPECT_EQ(AskOne(Request(60)), want);
}

// A position request: logo flag, time and name switches, then the four
// coordinates.
Bytes PositionRequest(uint8_t logo, uint8_t time, uint8_t name, float tx, float ty, float nx, float ny)
{
    Bytes b = Request(61, 60);
    // The flags start at 33 and not at 32, which puts the first coordinate at 36, the same place
    // as in the reply.
    Put(b, 33, std::string{char(logo), char(time), char(name)} + F32(tx) + F32(ty) + F32(nx) + F32(ny));
    return b;
}

TEST_F(LanSettings, OsdPositionCapsTheTimeAndKeepsZeroOrNegativeCoordinates)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    o.EnableTime = 1, o.EnableName = 1;
    o.TimeTopLeftX = 0.1f, o.TimeTopLeftY = 0.1f, o.NameTopLeftX = 0.6f, o.NameTopLeftY = 0.8f;
    // The time's left edge is capped at 0.3, so 0.45 is stored as 0.3; the other three are stored
    // as sent. The starting values differ from the requested ones, which makes each store visible.
    EXPECT_EQ(AskOne(PositionRequest(0, 1, 1, 0.45f, 0.2f, 0.5f, 0.9f)), Ack(61));
    EXPECT_FLOAT_EQ(o.TimeTopLeftX, 0.3f);
    EXPECT_FLOAT_EQ(o.TimeTopLeftY, 0.2f);
    EXPECT_FLOAT_EQ(o.NameTopLeftX, 0.5f);
    EXPECT_FLOAT_EQ(o.NameTopLeftY, 0.9f);
    EXPECT_TRUE(SavedSetting(VideoFile(), "TimeTopLeftX", "0.3"));

    // A coordinate of zero or below means "leave this one as it is". It is decided for each
    // coordinate on its own and is no error: the request is acknowledged as done.
    EXPECT_EQ(AskOne(PositionRequest(0, 1, 1, 0.0f, -0.5f, -1.0f, 0.0f)), Ack(61));
    EXPECT_FLOAT_EQ(o.TimeTopLeftX, 0.3f);
    EXPECT_FLOAT_EQ(o.TimeTopLeftY, 0.2f);
    EXPECT_FLOAT_EQ(o.NameTopLeftX, 0.5f);
    EXPECT_FLOAT_EQ(o.NameTopLeftY, 0.9f);
}

// A client's fraction far outside the picture (as far as the settings file
// keeps one) is stored as sent but drawn inside the picture (the conversion
// to pixels overflowed).
TEST_F(LanSettings, OsdPositionFarOutsideThePictureIsDrawnInsideIt)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    o.EnableTime = 1, o.EnableName = 1;
    runVideoCfg.MainStream.Width = 5000; // the widest the file keeps: 1e6 of it passes 32 bits
    // The name's left edge gives 9.5e5 * 5000 = 4.75e9 pixels, more than the 4294967295 that 32
    // bits hold. The cap at 0.3 is for the time's left edge alone, so the large top value passes
    // into the settings unchanged.
    EXPECT_EQ(AskOne(PositionRequest(1, 1, 1, 0.2f, 1e6f, 9.5e5f, 0.5f)), Ack(61));
    EXPECT_FLOAT_EQ(o.TimeTopLeftY, 1e6f);
    EXPECT_FLOAT_EQ(o.NameTopLeftX, 9.5e5f);
}

TEST_F(LanSettings, OsdPositionSwitchesOverlaysAndTheLogoSetting)
{
    OsdInfoCfg &o = runVideoCfg.OsdInfo;
    o.EnableTime = 1, o.EnableName = 0;
    // The name already stands where the first request puts it, so that request changes switches
    // and nothing else. The second one moves it from 0.5 to 0.6.
    o.TimeTopLeftX = 0.1f, o.TimeTopLeftY = 0.1f, o.NameTopLeftX = 0.5f, o.NameTopLeftY = 0.5f;
    runDeviceCfg.EnableLogo = 1;
    // Switches only: the requested position of a hidden overlay is not taken.
    EXPECT_EQ(AskOne(PositionRequest(2, 0, 1, 0.2f, 0.2f, 0.5f, 0.5f)), Ack(61));
    EXPECT_EQ(o.EnableTime, 0);
    EXPECT_EQ(o.EnableName, 1);
    EXPECT_FLOAT_EQ(o.TimeTopLeftX, 0.1f);
    EXPECT_EQ(runDeviceCfg.EnableLogo, 2);
    // The logo belongs to the device settings, which have a file of their own, while the switches
    // go to the video file. One position request can therefore save two files.
    EXPECT_TRUE(SavedSetting(Path("/data/DeviceCfg.CFG"), "EnableLogo", "2"));
    EXPECT_TRUE(SavedSetting(VideoFile(), "EnableTime", "0"));

    // A moved name stores the requested time position with it.
    EXPECT_EQ(AskOne(PositionRequest(1, 1, 1, 0.2f, 0.1f, 0.6f, 0.0f)), Ack(61));
    EXPECT_FLOAT_EQ(o.TimeTopLeftX, 0.2f);
    EXPECT_FLOAT_EQ(o.NameTopLeftX, 0.6f);
    EXPECT_FLOAT_EQ(o.NameTopLeftY, 0.5f);
    EXPECT_EQ(runDeviceCfg.EnableLogo, 1);
    EXPECT_TRUE(SavedSetting(Path("/data/DeviceCfg.CFG"), "EnableLogo", "1"));
}

TEST_F(LanSettings, MotionReplyReportsTheLevelAndTheGrid)
{
    runVideoCfg.MotionDetect.Type = 0x03;
    runAlarmCfg.alarmInfo.Sensibility = 50;
    // Each cell byte gets its own number, so a grid that is shifted or copied short does not
    // compare equal.
    for (int i = 0; i < MD_AREA44_SIZE; i++)
        cfg_MotionArea[i] = uint8_t(i);
    // Payload 222 is six bytes of head and 216 of grid: 44 columns take 6 bytes a row, times 36
    // rows. The head holds the enable bit taken from Type, the level, and the two grid sizes as
    // 16-bit values. The stored sensitivity 50 is reported as level 2.
    Bytes want = ToBytes(ReplyHead(13, 222, 0) + std::string{1, 2, 44, 0, 36, 0});
    want.insert(want.end(), cfg_MotionArea, cfg_MotionArea + MD_AREA44_SIZE);
    EXPECT_EQ(AskOne(Request(13)), want);
}

// The steps build on each other: a small grid, a full grid, a refused level, then detection off.
// The later checks rely on the grid and the record that the earlier requests left behind.
TEST_F(LanSettings, MotionSetTakesEitherGridAndRefusesLevelsAboveSeven)
{
    Bytes req = Request(14, 254);
    Put(req, 32, std::string{1, 2, 22, 0, 18, 0});
    // A 22-column row takes three bytes, and cells are counted from the highest bit of each byte.
    req[38] = 0x80; // the first cell of the 22 x 18 grid
    EXPECT_EQ(AskOne(req), Ack(14));
    EXPECT_EQ(runAlarmCfg.alarmInfo.Enable, 1u);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 50u);
    EXPECT_EQ(runVideoCfg.MotionDetect.Sensitive, 50);
    EXPECT_EQ(runVideoCfg.MotionDetect.Type & 1u, 1u);
    // Both directions are doubled, so cell (0, 0) becomes columns 0 and 1 of rows 0 and 1. That is
    // 0xC0 in byte 0 and in byte 6, where the second 6-byte row starts.
    EXPECT_EQ(cfg_MotionArea[0], 0xC0); // a 2 x 2 block
    EXPECT_EQ(cfg_MotionArea[6], 0xC0);
    EXPECT_EQ(cfg_MotionArea[1], 0);
    uint8_t ext[MD_AREA44_SIZE];
    // The running detection uses an expanded copy of the grid. Expanding the stored grid again and
    // comparing shows that the set refreshed this copy along with the configuration.
    Motion_Area_Extend(cfg_MotionArea, ext);
    EXPECT_EQ(memcmp(ext, ext_MotionData, sizeof ext), 0);
    EXPECT_TRUE(SavedSetting(Path("/data/config/Alarm.CFG"), "Sensibility", "50"));

    // Level 0 is stored as sensitivity 70 and level 2, above, as 50: a higher level on the wire is
    // a lower number in the settings.
    Put(req, 32, std::string{1, 0, 44, 0, 36, 0});
    for (int i = 0; i < MD_AREA44_SIZE; i++)
        req[38 + size_t(i)] = uint8_t(0xA5);
    EXPECT_EQ(AskOne(req), Ack(14));
    EXPECT_EQ(runAlarmCfg.alarmInfo.Sensibility, 70u);
    EXPECT_EQ(Bytes(cfg_MotionArea, cfg_MotionArea + MD_AREA44_SIZE), Bytes(MD_AREA44_SIZE, 0xA5));

    const AlarmCfg before = runAlarmCfg;
    // Seven is the highest level taken. The refusal comes before the alarm settings are touched,
    // which the comparison of the complete record shows.
    req[33] = 8;
    EXPECT_EQ(AskOne(req), Ack(14, 0));
    EXPECT_EQ(memcmp(&before, &runAlarmCfg, sizeof before), 0);

    // The level byte is still the 8 that was just refused, yet the request is taken: with
    // detection switched off the level is not looked at.
    req[32] = 0; // off: the grid stays
    EXPECT_EQ(AskOne(req), Ack(14));
    EXPECT_EQ(runVideoCfg.MotionDetect.Type & 1u, 0u);
    EXPECT_EQ(runAlarmCfg.alarmInfo.Enable, 0u);
    EXPECT_EQ(cfg_MotionArea[0], 0xA5);
}

TEST_F(LanSettings, AiDetectionsFollowTheRequestBitsAndKeepAnEarlierRegion)
{
    runVideoCfg.MotionDetect.Type = 0x01;
    Bytes req = Request(26, 44);
    // The twelve bytes are the detection bits, the sensitivity, a flag saying that a region
    // follows, a spare byte, and x, y, width and height as 16-bit values. Bits 0x0D switch on the
    // three detections 0x0E in Type, and together with the motion bit that was already set this
    // makes 0x0F.
    Put(req, 32, std::string{0x0D, 60, 1, 0, 10, 0, 20, 0, 30, 0, 40, 0});
    EXPECT_EQ(AskOne(req), Ack(26));
    EXPECT_EQ(runVideoCfg.MotionDetect.Type, 0x0Fu);
    const IvpAlarmRegion &ivp = runAlarmCfg.alarmInfo.IVP_AlarmStruct;
    EXPECT_EQ(ivp.EnAlarm, 1);
    EXPECT_EQ(ivp.Sensibility, 60);
    // The region is sent as a corner and a size but used as two corners: 10 + 30 = 40 and 20 + 40
    // = 60.
    EXPECT_EQ(pt_x1, 40);
    EXPECT_EQ(pt_y1, 60);
    Bytes want = ToBytes(ReplyHead(25, 12, 1) + std::string{0x0F, 0, 1, 0, 10, 0, 20, 0, 30, 0, 40, 0});
    EXPECT_EQ(AskOne(Request(25)), want);

    // The region flag is 0 here, so the 99s are ignored and the region of the first request stays.
    // Of bits 0x06 only 0x04 counts, which with the motion bit gives 0x05.
    Put(req, 32, std::string{0x06, 10, 0, 0, 99, 0, 99, 0, 99, 0, 99, 0}); // bit 0x02 means nothing
    EXPECT_EQ(AskOne(req), Ack(26));
    EXPECT_EQ(runVideoCfg.MotionDetect.Type, 0x05u);
    EXPECT_EQ(ivp.ivp_x, 10);
    EXPECT_EQ(pt_x0, 10);

    // Clearing the AI bits must not switch off plain motion detection, which has its own command
    // and shares the same Type word.
    req[32] = 0;
    EXPECT_EQ(AskOne(req), Ack(26));
    EXPECT_EQ(runVideoCfg.MotionDetect.Type, 0x01u);
}

struct VolumeCase {
    uint8_t wire;
    // The speaker's own unit. The cases fit wire / 5 - 15 cut toward zero: 100 gives 5, and 1
    // gives -14.8, stored as -14.
    int32_t stored;
    // What a later read returns. Its scale is not the reverse of the set: a volume set as 100
    // reads as 92, and one set as 75 reads as 80.
    uint8_t reported;
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << "wire " << int(c.wire); }

class LanVolume : public LanSettings, public ::testing::WithParamInterface<VolumeCase> {};
TEST_P(LanVolume, AlarmVolumeIsStoredInSpeakerUnitsAndReadBackScaled)
{
    Bytes req = Request(28, 38);
    // The six bytes are type, level, manual switch, night mode, volume and light. The last is
    // stored twice, in the alarm settings and as EnNetLight in the network settings, and both are
    // checked below.
    Put(req, 32, std::string{2, 3, 0, 1, char(GetParam().wire), 1});
    EXPECT_EQ(AskOne(req), Ack(28));
    const AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    EXPECT_EQ(a.OutputVol, GetParam().stored);
    EXPECT_EQ(a.WaterflowLed_En, 1);
    EXPECT_EQ(runNetCfg.PublicInfo.EnNetLight, 1);
    Bytes want = ToBytes(ReplyHead(27, 6, 1) + std::string{2, 3, 0, 1, char(GetParam().reported), 1});
    EXPECT_EQ(AskOne(Request(27)), want);
}
INSTANTIATE_TEST_SUITE_P(Volumes, LanVolume,
                         ::testing::Values(VolumeCase{100, 5, 92}, VolumeCase{75, 0, 80}, VolumeCase{1, -14, 47},
                                           VolumeCase{0, -15, 45}));

TEST_F(LanSettings, AlarmLevel15AndManualModeKeepTheStoredAlarm)
{
    AlarmSoundLight &a = runAlarmCfg.alarmInfo.AlarmStruct;
    a.AlarmType = 1, a.AlarmLevel = 2, a.NightMode = 2, a.AlarmManEn = 1, a.OutputVol = 3;
    Bytes req = Request(28, 38);
    // Level 15 with the manual switch at 0 means "not the alarm itself": type, level and night
    // mode keep their values, while the switch is cleared and volume 50 is stored as 50 / 5 - 15 =
    // -5.
    Put(req, 32, std::string{3, 15, 0, 0, 50, 0});
    EXPECT_EQ(AskOne(req), Ack(28));
    EXPECT_EQ(a.AlarmType, 1);
    EXPECT_EQ(a.AlarmLevel, 2);
    EXPECT_EQ(a.NightMode, 2);
    EXPECT_EQ(a.AlarmManEn, 0);
    EXPECT_EQ(a.OutputVol, -5);
    // With the manual switch at 1 just the switch and the light are taken. Level 4 is ignored, and
    // volume 100, which would be stored as 5, leaves the -5 in place.
    Put(req, 32, std::string{3, 4, 1, 0, 100, 1});
    EXPECT_EQ(AskOne(req), Ack(28));
    EXPECT_EQ(a.AlarmManEn, 1);
    EXPECT_EQ(a.AlarmLevel, 2);
    EXPECT_EQ(a.OutputVol, -5);
    EXPECT_EQ(a.WaterflowLed_En, 1);
}

// The acknowledgement of command 34 carries the number of the query, 33, so a client that waits
// for 34 would not find it. The values themselves come back through the query.
TEST_F(LanSettings, SceneSetIsAnsweredAsTheQuery)
{
    Bytes req = Request(34, 34);
    Put(req, 32, std::string{3, 50});
    EXPECT_EQ(AskOne(req), Ack(33));
    Bytes want = ToBytes(ReplyHead(33, 5, 1) + std::string{3, 50, 0, 0, 0});
    EXPECT_EQ(AskOne(Request(33)), want);
    EXPECT_TRUE(SavedSetting(VideoFile(), "VideoStandard", "50"));
}

// The configuration folder is emptied through the runner (after the
// acknowledgement); other data stays.
TEST_F(LanSettings, CleanConfigEmptiesTheConfigurationFolder)
{
    const std::string voice = Path("/data/config/fence_enter.g711a");
    std::filesystem::create_directories(Path("/data/config"));
    WriteFile(voice, "voice");
    WriteFile(Path("/data/keep"), "kept");
    Bytes ack = AskOne(Request(19));
    ASSERT_GE(ack.size(), 16u);
    EXPECT_EQ(ack[4], 19); // command
    EXPECT_EQ(ack[12], 1); // flag
    // The acknowledgement is sent before the folder is emptied, so the test polls every 10 ms, for
    // up to 5 seconds, instead of checking at once.
    for (int waited = 0; std::filesystem::exists(voice) && waited < 5000; waited += 10)
        usleep(10000);
    EXPECT_FALSE(std::filesystem::exists(voice));
    // Checked after the other file has gone, so the runner has had its chance to remove too much.
    EXPECT_EQ(ReadFile(Path("/data/keep")), "kept");
}

TEST_F(LanSettings, CoversAreStoredAndReadBack)
{
    // Four bytes of head and five covers of 20 bytes, four floats and a colour, make the payload
    // of 104 and the request of 136. The query returns the same bytes, which is why one string
    // serves for both directions.
    Bytes req = Request(59, 136);
    std::string covers;
    for (int i = 0; i < 5; i++)
        covers += F32(0.1f * float(i)) + F32(0.25f) + F32(0.5f) + F32(0.125f) + Le32(uint32_t(i));
    Put(req, 32, std::string{1, 1, 0, 0} + covers);
    EXPECT_EQ(AskOne(req), Ack(59));
    EXPECT_FLOAT_EQ(runVideoCfg.ShelterInfo.Rect[3].x, 0.3f);
    EXPECT_EQ(runVideoCfg.ShelterInfo.Rect[4].c, 4u);
    Bytes want = ToBytes(ReplyHead(58, 104, 1) + std::string{1, 1, 0, 0} + covers);
    EXPECT_EQ(AskOne(Request(58)), want);
}

struct SerialCase {
    const char *serial;
    const char *reported;
};

// PrintToString puts the serial number in quotes, so its beginning and end can be seen in a
// failure message.
void PrintTo(const SerialCase &c, std::ostream *os) { *os << ::testing::PrintToString(c.serial); }

class LanSerial : public LanSettings, public ::testing::WithParamInterface<SerialCase> {};
// The reply adds a "2" to serial numbers of 6 to 30 characters and gives others as they are. The
// upper limit follows from the 32-byte field: 30 + 1 characters and the terminator fill it, while
// a number of 31 has no room for one more.
TEST_P(LanSerial, SerialReplyAppendsTwoToSixToThirtyCharacters)
{
    snprintf(runSystemCfg.DeviceInfo.SerialNumber, sizeof runSystemCfg.DeviceInfo.SerialNumber, "%s",
             GetParam().serial);
    Bytes want = ToBytes(ReplyHead(38, 56, 1));
    want.resize(88, 0);
    Put(want, 32, GetParam().reported);
    EXPECT_EQ(AskOne(Request(38)), want);
}
INSTANTIATE_TEST_SUITE_P(
    Serials, LanSerial,
    ::testing::Values(SerialCase{"ABCDEF", "ABCDEF2"}, SerialCase{"ABCDE", "ABCDE"},
                      SerialCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01232"},
                      SerialCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"}));

// Provisioning writes three identity files and two settings. The test goes through a malformed
// number, a good one, and a second attempt, and checks after each that UID, files and settings
// still agree.
TEST_F(LanSettings, SerialProvisioningStoresOnceAndKeepsTheUidOnFailure)
{
    std::filesystem::create_directories(Path("/data/uid_mac"));
    std::ofstream(Path("/data/uid_mac/random_uid")) << "OLDUID";
    std::ofstream(Path("/data/uid_mac/random_mac")) << "02:00:00:00:00:01";
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0';
    snprintf(runSystemCfg.DeviceInfo.UID, 64, "OLDUID");
    Bytes req = Request(39, 88);
    // A space and a semicolon make this number invalid. The MAC in the same request is well
    // formed, so a refusal that came after a partial store would show in the UID or its file.
    Put(req, 32, "bad serial;rm");
    Put(req, 64, "02:11:22:33:44:55");
    EXPECT_EQ(AskOne(req), Ack(39, 0));
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, "OLDUID");
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_uid")), "OLDUID");

    // The identity files are replaced whole (a new file renamed in place), so
    // a power cut in the middle leaves the old UID or the new one.
    HeldFile oldUid(Path("/data/uid_mac/random_uid")), oldMac(Path("/data/uid_mac/random_mac"));
    // Built anew because the refused number was longer: written over it, the nine characters would
    // be followed by its old tail.
    req = Request(39, 88);
    Put(req, 32, "SN0012345");
    Put(req, 64, "02:11:22:33:44:55");
    EXPECT_EQ(AskOne(req), Ack(39));
    // The held files were opened before the request, so they still show the old contents after a
    // rename puts new files under those names. Had the files been overwritten in place, the new
    // text would appear here.
    EXPECT_EQ(oldUid.Bytes(), "OLDUID");
    EXPECT_EQ(oldMac.Bytes(), "02:00:00:00:00:01");
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SerialNumber, "SN0012345");
    EXPECT_EQ(ReadFile(Path("/data/random_Number")), "SN0012345");
    const std::string uid = runSystemCfg.DeviceInfo.UID;
    // The 20 characters are the serial number with the "2" that the serial reply also adds, six
    // random digits or capitals, and the fixed ending "000B". The random part can be checked for
    // its form only.
    ASSERT_EQ(uid.size(), 20u);
    EXPECT_EQ(uid.substr(0, 10), "SN00123452");
    EXPECT_EQ(uid.substr(16), "000B");
    for (char c : uid.substr(10, 6))
        EXPECT_TRUE(isdigit(c) || isupper(c)) << uid;
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_uid")), uid);
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_mac")), "02:11:22:33:44:55");

    // The serial file is there: a second provisioning is refused, UID kept.
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0';
    // The number in memory was cleared and the request differs from the first, so what refuses it
    // is the serial number file on disk.
    Put(req, 32, "SN0099999");
    EXPECT_EQ(AskOne(req), Ack(39, 0));
    EXPECT_STREQ(runSystemCfg.DeviceInfo.UID, uid.c_str());
    EXPECT_EQ(runSystemCfg.DeviceInfo.SerialNumber[0], '\0');
}

// Factory provisioning whose identity file cannot be written (its temporary
// name taken by a folder): answered as failed, the file as it was, and the
// UID the camera runs with the one its files hold. The serial number file comes before
// the settings take the number, so a tool that tries again once the disk
// takes it stores the serial number in both.
struct IdentityWriteCase {
    const char *name;
    const char *file;   // the identity file that cannot be written
    const char *serial; // the settings' serial number after the failure
};

void PrintTo(const IdentityWriteCase &c, std::ostream *os) { *os << c.name; }

class LanIdentityWrite : public LanSettings, public ::testing::WithParamInterface<IdentityWriteCase> {};

// The failure is brought about on purpose for one file at a time. After it the test compares
// memory, settings file and identity files with each other, then removes the obstacle and sends
// the same request again.
TEST_P(LanIdentityWrite, FailsTheProvisioningAndKeepsTheFile)
{
    const IdentityWriteCase &c = GetParam();
    std::filesystem::create_directories(Path("/data/uid_mac"));
    WriteFile(Path("/data/uid_mac/random_uid"), "OLDUID");
    WriteFile(Path("/data/uid_mac/random_mac"), "02:00:00:00:00:01");
    runSystemCfg.DeviceInfo.SerialNumber[0] = '\0';
    snprintf(runSystemCfg.DeviceInfo.UID, sizeof runSystemCfg.DeviceInfo.UID, "OLDUID");
    // Saved first, so that the settings file holds the empty serial number and the old UID which
    // the checks after the failure may look for.
    ASSERT_EQ(SysCfgSave(), 0);
    const std::string file = Path(c.file), before = ReadFile(file);
    // The serial number file does not exist before the first provisioning, and a failed attempt
    // must not leave one behind, not even an empty one. That is why existence is compared as well
    // as content.
    const bool existed = std::filesystem::exists(file);
    // A folder cannot be opened for writing as a file, and this holds for root as well, where
    // taking away write permission would not stop the write.
    std::filesystem::create_directories(file + ".tmp");

    Bytes req = Request(39, 88);
    Put(req, 32, "SN0012345");
    Put(req, 64, "02:11:22:33:44:55");
    EXPECT_EQ(AskOne(req), Ack(39, 0));
    EXPECT_EQ(std::filesystem::exists(file), existed);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SerialNumber, c.serial);
    EXPECT_TRUE(
        SavedSetting(Path("/data/config/SystemCfg.CFG"), "SerialNumber", std::string("\"") + c.serial + "\"", 0));
    // The UID the camera runs with is the one its file and settings hold.
    const std::string uid = runSystemCfg.DeviceInfo.UID;
    EXPECT_EQ(ReadFile(Path("/data/uid_mac/random_uid")), uid);
    EXPECT_TRUE(SavedSetting(Path("/data/config/SystemCfg.CFG"), "UID", "\"" + uid + "\"", 0)) << uid;

    std::filesystem::remove(file + ".tmp");
    // In the second and third case the serial number is already on disk and in the settings. The
    // same number is accepted again, while a different one is refused, as the test before this
    // shows.
    EXPECT_EQ(AskOne(req), Ack(39));
    EXPECT_STREQ(runSystemCfg.DeviceInfo.SerialNumber, "SN0012345");
    EXPECT_EQ(ReadFile(Path("/data/random_Number")), "SN0012345");
}

// The serial number column follows from the order of the writes: if the first file fails the
// settings stay empty; if a later one fails they already hold the new number.
INSTANTIATE_TEST_SUITE_P(Files, LanIdentityWrite,
                         ::testing::Values(IdentityWriteCase{"SerialNumber", "/data/random_Number", ""},
                                           IdentityWriteCase{"Uid", "/data/uid_mac/random_uid", "SN0012345"},
                                           IdentityWriteCase{"Mac", "/data/uid_mac/random_mac", "SN0012345"}),
                         [](const ::testing::TestParamInfo<IdentityWriteCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(LanSettings, LanguageAndTrackingAreSavedAndReadBack)
{
    Bytes req = Request(57, 33);
    // The record is this single byte, the last of the 33. The reply widens it to a 32-bit word.
    req[32] = 3;
    EXPECT_EQ(AskOne(req), Ack(57));
    EXPECT_EQ(runDeviceCfg.Language, 3);
    EXPECT_TRUE(SavedSetting(Path("/data/config/SystemCfg.CFG"), "Language", "3"));
    Bytes want = ToBytes(ReplyHead(56, 8, 1) + Le32(3) + Le32(0));
    EXPECT_EQ(AskOne(Request(56)), want);

    req = Request(63, 36);
    // Only the low byte of the word counts: 0x101 is stored and read back as 1.
    Put(req, 32, Le32(0x101));
    EXPECT_EQ(AskOne(req), Ack(63));
    want = ToBytes(ReplyHead(62, 12, 1) + Le32(1) + Le32(0) + Le32(0));
    EXPECT_EQ(AskOne(Request(62)), want);
}

TEST_F(LanSettings, TalkLengthBeyondTheDatagramIsRefused)
{
    // The voice data starts at 52 and its length stands at 48. With 160 bytes present, 161 is the
    // smallest length that reads past the end.
    Bytes req = Request(29, 52 + 160);
    Put(req, 48, Le32(161));
    EXPECT_TRUE(Ask(req).empty());
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // Silence alone could also mean an unknown command. The handler's return value tells the two
    // apart, so it is called directly here.
    EXPECT_EQ(Priv_HandleSettings(cam, from, req.data(), req.size()), PRIV_REFUSED); // known, nothing sent
    // A length so large that adding the offset wraps in 32 bits: 52 + 0xFFFFFFF0 becomes 36, which
    // a check on the sum would let through.
    Put(req, 48, Le32(0xFFFFFFF0));
    EXPECT_TRUE(Ask(req).empty());
}

// ---- Requests whose header contradicts itself ---------------------------------

// A request that would change the camera for good, as a tool sends it; each
// is then sent with its header contradicting itself or what came.
struct HarmCase {
    const char *name;
    uint32_t cmd;
    // Must be at least the 32 header bytes, since the payload length is worked out as size - 32.
    size_t size;            // the whole request as the tool sends it
    void (*fill)(Bytes &b); // the fields that would do harm
};

void PrintTo(const HarmCase &c, std::ostream *os) { *os << c.name; }

// The ways a header can disagree: its Len with the bytes that came, or the
// bytes that came (and Len with them) fall short of what the command reads.
enum class Contradiction { LenOfTheIncident, LenOneShort, LenOneOver, PayloadShorter, CutInTheHeader };

// Works on its own copy, so the caller can derive all the variants from one good request. An empty
// result means that this variant does not exist for the request.
Bytes Contradict(Bytes req, Contradiction how)
{
    const uint32_t payload = uint32_t(req.size() - 32);
    switch (how) {
    case Contradiction::LenOfTheIncident: Put(req, 8, Le32(0x2200004a)); break;
    case Contradiction::LenOneShort: req.push_back(0x5A); break; // Len says one byte less than came
    case Contradiction::LenOneOver: Put(req, 8, Le32(payload + 1)); break;
    case Contradiction::PayloadShorter:
        if (payload == 0)
            return {}; // a header-only request has nothing to lose
        // Len is lowered along with the byte, so header and datagram agree. What has to refuse
        // this one is the command's own minimum, not the comparison of lengths.
        req.pop_back();
        Put(req, 8, Le32(payload - 1));
        break;
    // Twenty bytes still hold the command and Len but not the whole header, so the refusal must
    // come before any of the header is relied on.
    case Contradiction::CutInTheHeader: req.resize(20); break;
    }
    return req;
}

class LanContradiction : public LanSettings, public ::testing::WithParamInterface<HarmCase> {
protected:
    // Everything a command could change: the settings in memory and on
    // disk, the system tools run, the recorder's address file.
    struct State {
        VideoCfg video;
        SystemCfg system;
        AlarmCfg alarm;
        NetCfg net;
        DeviceCfg device;
        // files holds the path and content of the regular files under the test's root as one
        // string; standins is the log of the tools that were run.
        std::string files, standins;
    };
    State Now()
    {
        std::string files;
        // The path is added before the content, so a file that was created, removed or renamed
        // shows even when it is empty. The tool log is left out because it is compared as a field
        // of its own.
        for (const auto &e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().string().find("standins.log") == std::string::npos)
                files += e.path().string() + "\n" + ReadFile(e.path().string()) + "\n";
        return {runVideoCfg, runSystemCfg, runAlarmCfg, runNetCfg, runDeviceCfg, files, StandinsLog()};
    }
};

// All variants of a request run one after the other against a single snapshot taken at the start.
// A change made by any of them shows at the end, and the trace names the variant when its own
// reply or return value is wrong.
TEST_P(LanContradiction, RefusedUnansweredAndNothingChanges)
{
    const HarmCase &c = GetParam();
    Bytes req = Request(c.cmd, c.size);
    c.fill(req);
    runSystemCfg.RecordInfo.RecordMode = 1;
    runSystemCfg.RecordInfo.EnableRecord = 1;
    // Memory is written out before the snapshot, so that files and running settings start from the
    // same state.
    VideoCfgSave();
    SysCfgSave();
    const State before = Now();
    const uint64_t refused = Priv_RefusedTotal();
    int sent = 0;
    for (Contradiction how : {Contradiction::LenOfTheIncident, Contradiction::LenOneShort, Contradiction::LenOneOver,
                              Contradiction::PayloadShorter, Contradiction::CutInTheHeader}) {
        const Bytes bad = Contradict(req, how);
        // A header-only command such as the factory reset has no payload to shorten, so four
        // variants are sent for it and five for the others. The count in sent is what the refusal
        // counter is held against.
        if (bad.empty())
            continue;
        SCOPED_TRACE("contradiction " + std::to_string(int(how)));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The handler is called directly to see its return value, and the reply socket is read
        // afterwards. From loopback an answer would arrive there, so an empty list means that none
        // was sent.
        EXPECT_EQ(Priv_HandleSettings(cam, from, bad.data(), bad.size()), PRIV_REFUSED);
        EXPECT_TRUE(Replies().empty()) << "answered";
        sent++;
    }
    const State after = Now();
    EXPECT_EQ(memcmp(&before.video, &after.video, sizeof before.video), 0);
    EXPECT_EQ(memcmp(&before.system, &after.system, sizeof before.system), 0);
    EXPECT_EQ(memcmp(&before.alarm, &after.alarm, sizeof before.alarm), 0);
    EXPECT_EQ(memcmp(&before.net, &after.net, sizeof before.net), 0);
    EXPECT_EQ(memcmp(&before.device, &after.device, sizeof before.device), 0);
    EXPECT_EQ(after.files, before.files);
    EXPECT_EQ(after.standins, before.standins);
    // The counter runs for the whole process, which is why its growth is compared and not its
    // value.
    EXPECT_EQ(Priv_RefusedTotal() - refused, uint64_t(sent)) << "each refusal is counted";
}

// Each request as short as its command takes it (up to the last byte the
// command reads), so that one byte less is short of what it reads.
INSTANTIATE_TEST_SUITE_P(
    Commands, LanContradiction,
    ::testing::
        Values(
            HarmCase{"OsdName", CMD_SET_OSD, 68 + 9, [](Bytes &b) { Put(b, 68, "Intruder"); }},
            HarmCase{"OsdNameFull", CMD_SET_OSD, 100, [](Bytes &b) { Put(b, 68, std::string(32, 'N')); }},
            HarmCase{"Colours", CMD_SET_COLOR, 68, [](Bytes &) {}}, // all 0
            HarmCase{"Motion", CMD_SET_MOTION, 254,
                     [](Bytes &b) {
                         // Enabled, level 0, 44 x 36 cells, all clear: it would switch detection
                         // on with an empty grid.
                         Put(b, 32, std::string{1, 0, 44, 0, 36, 0});
                     }},
            HarmCase{"Motion22", CMD_SET_MOTION, 92,
                     [](Bytes &b) {
                         // The small grid ends at 32 + 6 + 18 * 3 = 92, so the shortest complete
                         // request depends on the grid size that the request itself names.
                         Put(b, 32, std::string{1, 0, 22, 0, 18, 0});
                     }},
            HarmCase{"VideoAndReboot", CMD_SET_VIDEO, 104, [](Bytes &b) { Put(b, 88, Le32(0x80)); }},
            HarmCase{"FactoryReset", CMD_RESET_DEVICE, 32, [](Bytes &) {}},
            HarmCase{"RecorderUpdater", CMD_NVR_UPDATE, 32, [](Bytes &) {}},
            HarmCase{"SettingsWipe", CMD_CLEAN_CONFIG, 32, [](Bytes &) {}},
            HarmCase{"CardFormat", CMD_FORMAT_SD, 32, [](Bytes &) {}},
            HarmCase{"AlarmSound", CMD_SET_ALARM_SOUND, 38,
                     [](Bytes &b) {
                         Put(b, 32, std::string{1, 2, 0, 1, 0, 0});
                     }},
            HarmCase{"Covers", CMD_SET_SHELTER, 136, [](Bytes &b) { b[32] = 1; }},
            HarmCase{"OsdFlags", CMD_SET_OSD_POSITION, 52,
                     [](Bytes &b) {
                         Put(b, 32, std::string{0, 75, 24, 0});
                     }},
            HarmCase{"Tracking", CMD_SET_HUMAN_TRACK, 36, [](Bytes &b) { b[32] = 1; }},
            HarmCase{"Serial", CMD_SET_SERIAL, 88, [](Bytes &b) { Put(b, 32, "SN0012345"); }},
            HarmCase{"Talk", CMD_AUDIO_TALK, 52 + 8, [](Bytes &b) { Put(b, 48, Le32(8)); }},
            HarmCase{
                "Upload",
                CMD_PC_UPDATE,
                102,
                [](Bytes &b) {
                    Put(b, 32, Le32(100));
                    Put(b, 38, "V9");
                }}),
    [](const ::testing::TestParamInfo<HarmCase> &i) { return std::string(i.param.name); });

// A tool that pads its records: what follows the record a command reads is
// left alone, and the request does what the unpadded one does.
class LanRecords : public LanSettings {
protected:
    struct Settings {
        VideoCfg video;
        SystemCfg system;
        AlarmCfg alarm;
        DeviceCfg device;
    };
    static Settings Now() { return {runVideoCfg, runSystemCfg, runAlarmCfg, runDeviceCfg}; }
    // Puts back the records in memory only; what the first request saved stays in the files. The
    // tests that use it compare memory and replies, not files.
    static void Restore(const Settings &s)
    {
        runVideoCfg = s.video;
        runSystemCfg = s.system;
        runAlarmCfg = s.alarm;
        runDeviceCfg = s.device;
    }
    static bool Same(const Settings &a, const Settings &b)
    {
        return memcmp(&a.video, &b.video, sizeof a.video) == 0 && memcmp(&a.system, &b.system, sizeof a.system) == 0 &&
               memcmp(&a.alarm, &b.alarm, sizeof a.alarm) == 0 && memcmp(&a.device, &b.device, sizeof a.device) == 0;
    }
};

class LanPadded : public LanRecords, public ::testing::WithParamInterface<HarmCase> {};

// The request is sent twice from the same starting state, first exact and then padded. The exact
// run supplies both the expected replies and the expected settings, so the table needs no expected
// values.
TEST_P(LanPadded, TheRecordIsTakenAndTheRestLeftAlone)
{
    const HarmCase &c = GetParam();
    Bytes req = Request(c.cmd, c.size);
    c.fill(req);
    const Settings before = Now();
    const std::vector<Bytes> exact = Ask(req);
    const Settings afterExact = Now();
    // If the exact request changed nothing, the later comparison would hold even for a padded
    // request that was ignored.
    EXPECT_FALSE(Same(before, afterExact)) << "the request changes nothing: a case that shows nothing";
    Restore(before);
    Bytes padded = req;
    // The filler is not zero, so a command that reads past its record picks up a visible value
    // where zeros could pass for unset fields.
    padded.resize(req.size() + 64, 0x5A);
    // Len is made to count the filler as well. Left at the old value it would contradict the
    // datagram, and the request would be refused for that reason.
    Put(padded, 8, Le32(uint32_t(padded.size() - 32)));
    const uint64_t refused = Priv_RefusedTotal();
    EXPECT_EQ(Ask(padded), exact);
    EXPECT_TRUE(Same(Now(), afterExact));
    EXPECT_EQ(Priv_RefusedTotal(), refused);
}

INSTANTIATE_TEST_SUITE_P(Commands, LanPadded,
                         ::testing::Values(HarmCase{"OsdName", CMD_SET_OSD, 100, [](Bytes &b) { Put(b, 68, "Porch"); }},
                                           HarmCase{"Colours", CMD_SET_COLOR, 100,
                                                    [](Bytes &b) { Put(b, 44, Le32(255) + Le32(128)); }},
                                           HarmCase{"Motion", CMD_SET_MOTION, 254,
                                                    [](Bytes &b) {
                                                        Put(b, 32, std::string{1, 0, 44, 0, 36, 0});
                                                        // A cell is set in the third byte of the grid, which
                                                        // starts at 38, so the comparison covers the grid as
                                                        // well as the switch and the level.
                                                        b[40] = char(0xFF);
                                                    }},
                                           HarmCase{"AlarmSound", CMD_SET_ALARM_SOUND, 38,
                                                    [](Bytes &b) {
                                                        Put(b, 32, std::string{1, 2, 0, 1, 0, 0});
                                                    }},
                                           HarmCase{"Covers", CMD_SET_SHELTER, 136, [](Bytes &b) { b[32] = 1; }},
                                           HarmCase{"OsdFlags", CMD_SET_OSD_POSITION, 60,
                                                    [](Bytes &b) {
                                                        Put(b, 32, std::string{0, 2, 0, 0});
                                                    }},
                                           HarmCase{"Tracking", CMD_SET_HUMAN_TRACK, 36, [](Bytes &b) { b[32] = 1; }}),
                         [](const ::testing::TestParamInfo<HarmCase> &i) { return std::string(i.param.name); });

// A request that ends after the last byte its command reads (the 22 x 18
// grid's wire form, a colour record up to its fifth value, a name up to its
// NUL, the OSD flags and positions without the zeros after them) is taken
// and does what the whole record with zeros after those bytes does.
struct ShortCase {
    const char *name;
    uint32_t cmd;
    // size must not exceed record, and the bytes between the two have to be zero in the filled
    // record: they are what the command must assume when they do not arrive.
    size_t size, record; // the request as sent, and the whole record it is cut from
    void (*fill)(Bytes &b);
};

void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.name; }

class LanShortRecord : public LanRecords, public ::testing::WithParamInterface<ShortCase> {};

// The whole record runs first and sets the expectation; the settings are then put back and the cut
// one is sent. "Porch" shows the idea: 68 + 5 letters + the NUL is 74 bytes, and the 26 zeros
// after them are left away.
TEST_P(LanShortRecord, TakenAsTheWholeRecordWithZerosAfterIt)
{
    const ShortCase &c = GetParam();
    Bytes whole = Request(c.cmd, c.record);
    c.fill(whole);
    const Settings before = Now();
    const std::vector<Bytes> wholeReplies = Ask(whole);
    const Settings afterWhole = Now();
    ASSERT_FALSE(Same(before, afterWhole)) << "the request changes nothing: a case that shows nothing";
    Restore(before);
    Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(c.size));
    // Len has to shrink with the datagram, otherwise the cut request is refused as contradicting
    // itself.
    Put(cut, 8, Le32(uint32_t(c.size - 32)));
    const uint64_t refused = Priv_RefusedTotal();
    EXPECT_EQ(Ask(cut), wholeReplies);
    EXPECT_TRUE(Same(Now(), afterWhole));
    EXPECT_EQ(Priv_RefusedTotal(), refused);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, LanShortRecord,
    ::testing::Values(ShortCase{"OsdName", CMD_SET_OSD, 68 + 6, 100, [](Bytes &b) { Put(b, 68, "Porch"); }},
                      ShortCase{"Colours", CMD_SET_COLOR, 68, 100, [](Bytes &b) { Put(b, 44, Le32(255) + Le32(128)); }},
                      ShortCase{"Motion22", CMD_SET_MOTION, 92, 254,
                                [](Bytes &b) {
                                    Put(b, 32, std::string{1, 0, 22, 0, 18, 0});
                                    b[38] = char(0x80);
                                    // The last byte of the small grid, 38 + 53, and the last one
                                    // sent. With a value other than zero it shows whether the
                                    // command reads up to the very end of the short form.
                                    b[91] = 0x01;
                                }},
                      ShortCase{"OsdFlags", CMD_SET_OSD_POSITION, 52, 60,
                                [](Bytes &b) {
                                    Put(b, 32, std::string{0, 2, 0, 0});
                                    // The fourth coordinate fills bytes 48 to 51 and so ends
                                    // exactly at the 52 bytes sent. bit_cast gives the float's bit
                                    // pattern, so it can be written as a little-endian word.
                                    Put(b, 48, Le32(std::bit_cast<uint32_t>(0.5f)));
                                }}),
    [](const ::testing::TestParamInfo<ShortCase> &i) { return std::string(i.param.name); });

// A recorder's talk-back holds the speaker while it talks, its frames well
// within PRIV_TALK_SILENCE_MS of each other, and lets go once it falls silent
// without the stop command: the alarm sounds come back and a prompt plays
// whole.
TEST_F(LanSettings, RecorderTalkBackLetsTheSpeakerGoOnceItFallsSilent)
{
    constexpr size_t kPrompt = 4000;
    WriteFile(Path("/data/config/fence_enter.g711a"), std::string(kPrompt, '\x55'));
    auto speakerSamples = [this] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(Path("/tmp/speaker.wav"), ec);
        // A WAV header takes 44 bytes and a sample two, so the size of the file gives the number
        // of samples played. A missing file, or one without a full header, counts as no samples.
        return ec || size < 44 ? size_t(0) : size_t((size - 44) / 2);
    };
    EXPECT_EQ(AskOne(Request(CMD_SPEAK_START)), Ack(CMD_SPEAK_START));
    // Status 0 means that the speaker is taken, and 1 that it is free. While the recorder holds it
    // the alarm sounds are stopped as well, so the two states are checked together at both ends.
    EXPECT_EQ(Orv_GetSpeakerStatus(), 0);
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 1);
    Bytes talk = Request(CMD_AUDIO_TALK, 52 + 160);
    Put(talk, 48, Le32(160));
    // Talking goes on for one and a half times the silence limit. The hold from the start command
    // alone would have run out by then, so the frames must be what renews it.
    const auto talked = std::chrono::steady_clock::now() + std::chrono::milliseconds(PRIV_TALK_SILENCE_MS * 3 / 2);
    while (std::chrono::steady_clock::now() < talked) {
        Ask(talk);
        EXPECT_EQ(Orv_GetSpeakerStatus(), 0) << "let go while the recorder talks";
        std::this_thread::sleep_for(std::chrono::milliseconds(PRIV_TALK_SILENCE_MS / 5)); // the recorder's pace
    }
    // At least one whole frame of 160 samples, which also shows that the samples counted
    // afterwards come through the same file.
    EXPECT_GE(speakerSamples(), size_t(160)) << "the recorder's voice did not reach the speaker";
    // The release happens in the background once the limit has passed, so the test waits for it,
    // with four times the limit as allowance for a slow machine.
    EXPECT_TRUE(WaitUntil([] { return Orv_GetSpeakerStatus() == 1; }, PRIV_TALK_SILENCE_MS * 4))
        << "the speaker is still held by a recorder that went silent";
    EXPECT_EQ(ALARM_GetIStopAlarmState(), 0);
    const size_t before = speakerSamples();
    Orv_PlayAudioFile(PROMPT_FENCE_ENTER, 0);
    // The prompt holds one byte per sample, so 4000 bytes must add exactly 4000 samples. Fewer
    // would mean that it was cut off, and the count is taken right after the call returns.
    EXPECT_EQ(speakerSamples(), before + kPrompt);
    // A stop after the silence finds nothing to let go.
    EXPECT_EQ(AskOne(Request(CMD_SPEAK_STOP)), Ack(CMD_SPEAK_STOP));
    EXPECT_EQ(Orv_GetSpeakerStatus(), 1);
}

// The SD format command answers only once the card manager has taken this
// request and ended it: the manager runs a pass about every 1.2 s (as its
// thread does), so an answer given on the state word alone comes before the
// card was touched. A format that works is answered with Flag 1 after mkfs ran
// and the card is ready again; one that keeps failing with Flag 0 once the
// manager gave it up (the card then mounts again as it was).
struct SdFormatCase {
    const char *name;
    int mkfsStatus;
    bool formatted;
};

void PrintTo(const SdFormatCase &c, std::ostream *os) { *os << c.name; }

class LanSdFormat : public LanSettings, public testing::WithParamInterface<SdFormatCase> {
protected:
    void SetUp() override
    {
        LanSettings::SetUp();
        // Set before the first pass, so that the mount and format commands of the card manager go
        // through the runner of the tests.
        SDCard_SetRunner(MID_UTILS_EXEC_CMD_EX);
        std::filesystem::create_directories(Path("/tmp/standins"));
        std::ofstream(Path("/dev/mmcblk0")).flush();
        std::ofstream(Path("/dev/mmcblk0p1")).flush();
        SDCard_ManagePass(); // mount
        // A second pass is needed because the first one mounts the card and the next one finds it
        // mounted. The format cases start from a ready card, and the assertion stops them if that
        // was not reached.
        SDCard_ManagePass(); // seen mounted
        ASSERT_TRUE(CardState() & SDCARD_READY) << StandinsLog();
    }
    static uint32_t CardState()
    {
        SDCardInfo i{};
        SDCard_GetSDCardInfo(&i);
        return i.state;
    }
};

// A thread plays the card manager while the main thread waits for the answer, since the format
// command blocks until a pass has dealt with it. Log and card state are taken as soon as the
// answer is there, to show that the work came before it.
TEST_P(LanSdFormat, AnswerComesOnceTheManagerEndedThisFormat)
{
    std::ofstream(Path("/tmp/standins/mkfs.vfat.status")) << GetParam().mkfsStatus << "\n";
    std::atomic<bool> stop{false};
    std::thread manager([&stop] {
        while (!stop) {
            // Twelve waits of 100 ms make the 1.2 seconds between passes. Split up like this, the
            // thread notices stop within about 100 ms.
            for (int i = 0; i < 12 && !stop; i++)
                usleep(100 * 1000);
            if (!stop)
                SDCard_ManagePass();
        }
    });
    const Bytes answer = AskOne(Request(CMD_FORMAT_SD));
    // Taken before the thread is stopped: a later pass could add to the log or change the card
    // state and hide an answer that came too early.
    const std::string logAtAnswer = StandinsLog();
    const uint32_t stateAtAnswer = CardState();
    stop = true;
    // Joined before any check, because a std::thread that is destroyed while still joinable ends
    // the whole process.
    manager.join();
    EXPECT_EQ(answer, Ack(CMD_FORMAT_SD, GetParam().formatted ? 1 : 0));
    // Expected in both outcomes: a Flag 0 must also come from a format that was tried, not from a
    // request turned away.
    EXPECT_NE(logAtAnswer.find("mkfs.vfat -F 32 dev/mmcblk0p1"), std::string::npos) << logAtAnswer;
    if (GetParam().formatted) {
        EXPECT_TRUE(stateAtAnswer & SDCARD_READY) << stateAtAnswer;
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LanSdFormat,
                         testing::Values(SdFormatCase{"Formatted", 0, true}, SdFormatCase{"MkfsFails", 1, false}),
                         [](const testing::TestParamInfo<SdFormatCase> &i) { return std::string(i.param.name); });

// A LAN value the settings file cannot hold (outside its row's range in the
// key map) is answered as failed and changes nothing; the edge of that range
// is taken and is still there after a restart.
struct RangeCase {
    const char *name;
    uint32_t cmd;
    std::string payload; // after the header
    bool taken;
    // A function and not a value, because it must read the setting after the restart has replaced
    // it. Refused cases leave it empty, and the test returns before calling it.
    std::function<double()> stored; // the setting in the running records
    double value;                   // ... after a restart, when taken
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

class LanRange : public LanSettings, public ::testing::WithParamInterface<RangeCase> {
protected:
    void SetUp() override
    {
        LanSettings::SetUp();
        // Not the defaults: a taken value must come back from the file.
        runVideoCfg.SecondStream.Framerate = 15;
        runVideoCfg.SecondStream.MaxKeyInterval = 20;
    }
    // A restart: every record back to its defaults, then what the files hold.
    static void Restart()
    {
        // All records go back to defaults before any file is read, so a value that was not saved,
        // or that the load rejects, appears as its default and not as what was left in memory.
        DeviceCfgLoadDef();
        AlarmCfgLoadDef();
        SysCfgLoadDef();
        NetCfgLoadDef();
        VideoCfgLoadDef();
        DeviceCfgLoad();
        AlarmCfgLoad();
        SystemCfgLoad();
        NetCfgLoad();
        VideoCfgLoad();
    }
};

// The refused and taken cases come in pairs around the edge of a range. A refused value must leave
// running settings and files as they were; for a taken one the answer alone is not enough, it has
// to come back from the file.
TEST_P(LanRange, AValueTheFileCannotHoldIsRefusedItsEdgeKeptThroughARestart)
{
    const RangeCase &c = GetParam();
    // Everything is saved first, so the file comparison has complete files to start from and the
    // restart finds a file for each record.
    ASSERT_TRUE(SaveAllSettings());
    const std::vector<std::string> files = StoredSettings(root);
    // Constructing a RunningSettings records the settings of that moment, so the second one, built
    // after the request, can be compared with it.
    const RunningSettings running;
    Bytes req = Request(c.cmd, PRIV_HEAD_LEN + c.payload.size());
    Put(req, PRIV_HEAD_LEN, c.payload);
    // The scene set is answered as the query is.
    EXPECT_EQ(AskOne(req), Ack(c.cmd == CMD_SET_SCENE ? CMD_GET_SCENE : c.cmd, c.taken ? 1 : 0));
    if (!c.taken) {
        EXPECT_TRUE(RunningSettings() == running) << "a setting changed";
        EXPECT_EQ(StoredSettings(root), files);
        return;
    }
    Restart();
    // Exact comparison is fine here: the expected values are whole numbers up to 1e6, which float
    // and double both hold without rounding.
    EXPECT_EQ(c.stored(), c.value);
}

std::string Covers(uint8_t enable, float x, uint32_t colour)
{
    // One cover is filled in and the other four are zero: 4 + 20 + 80 bytes make the payload of
    // 104 that the command reads.
    std::string covers = std::string{char(enable), 1, 0, 0} + F32(x) + F32(0.2f) + F32(0.3f) + F32(0.4f) + Le32(colour);
    return covers + std::string(80, '\0');
}

// The alarm-sound record: type, level, manual switch 0, night mode, volume, light.
std::string Sound(uint8_t type, uint8_t level, uint8_t night, uint8_t volume)
{
    return std::string{char(type), char(level), 0, char(night), char(volume), 1};
}

// The AI detections with a region: enable, sensitivity, region flag 1, x, y, w, h.
std::string Region(uint8_t sensitivity, uint16_t x, uint16_t y, uint16_t w, uint16_t h)
{
    // Two 16-bit values share one little-endian word with the first in the low half, so x goes out
    // before y. The cast to 32 bits comes before the shift, so that a large y does not run into
    // the sign bit of an int.
    return std::string{1, char(sensitivity), 1, 0} + Le32(x | uint32_t(y) << 16) + Le32(w | uint32_t(h) << 16);
}

// The video set: main format 0x4000, the second stream's rate and interval.
std::string Video(uint32_t fps, uint32_t gop)
{
    // The 56 bytes in front bring the format word to offset 88 of the datagram. With the 48
    // behind, the payload is 120, the same as in the video reply.
    return std::string(56, '\0') + Le32(0x4000) + Le32(fps) + Le32(0) + Le32(gop) + std::string(48, '\0');
}

// The overlay positions: time (0.1, y), name (0.5, nameY), both shown.
std::string Positions(float timeY, float nameY)
{
    // The first byte is the unused one at offset 32; logo 0 and the two switches follow. The eight
    // zeros fill the record up to 60 bytes.
    return std::string{0, 0, 1, 1} + F32(0.1f) + F32(timeY) + F32(0.5f) + F32(nameY) + std::string(8, '\0');
}

RangeCase Refused(const char *name, uint32_t cmd, const std::string &payload)
{
    return {name, cmd, payload, false, nullptr, 0};
}

// The value is a double so that whole numbers and fractions of all the settings fit one table.
RangeCase Taken(const char *name, uint32_t cmd, const std::string &payload, std::function<double()> stored,
                double value)
{
    return {name, cmd, payload, true, std::move(stored), value};
}

// These return the global records by reference, so the table's lambdas see what the restart
// loaded.
const AlarmSoundLight &SoundSet() { return runAlarmCfg.alarmInfo.AlarmStruct; }
const IvpAlarmRegion &Ivp() { return runAlarmCfg.alarmInfo.IVP_AlarmStruct; }

// Each pair moves one field across its edge and keeps the others valid, so the refusal can be put
// down to that field: the region at left 1920 has width 0, and the one 1920 wide starts at 0.
// Language10 adds up the two places where the language is kept, so 20 means that both came back.
// The values of 200 would be -56 in a signed byte and must not slip under an upper limit.
INSTANTIATE_TEST_SUITE_P(
    Setters, LanRange,
    ::testing::Values(
        Refused("Language11", CMD_SET_LANGUAGE, std::string{11}),
        Refused("Language200", CMD_SET_LANGUAGE, std::string{char(200)}),
        Taken(
            "Language10", CMD_SET_LANGUAGE, std::string{10},
            [] { return double(runSystemCfg.DeviceInfo.Language + runDeviceCfg.Language); }, 20),
        Refused("Tracking77", CMD_SET_HUMAN_TRACK, Le32(77)),
        Taken(
            "Tracking10", CMD_SET_HUMAN_TRACK, Le32(10), [] { return double(runSystemCfg.DeviceInfo.HumanTrac); }, 10),
        Refused("AlarmType11", CMD_SET_ALARM_SOUND, Sound(11, 2, 1, 50)),
        Taken(
            "AlarmType10", CMD_SET_ALARM_SOUND, Sound(10, 2, 1, 50), [] { return double(SoundSet().AlarmType); }, 10),
        Refused("AlarmLevel11", CMD_SET_ALARM_SOUND, Sound(2, 11, 1, 50)),
        Taken(
            "AlarmLevel10", CMD_SET_ALARM_SOUND, Sound(2, 10, 1, 50), [] { return double(SoundSet().AlarmLevel); }, 10),
        Refused("NightMode11", CMD_SET_ALARM_SOUND, Sound(2, 2, 11, 50)),
        Taken(
            "NightMode10", CMD_SET_ALARM_SOUND, Sound(2, 2, 10, 50), [] { return double(SoundSet().NightMode); }, 10),
        // Volume 130 would be 11 in the speaker's units, 129 is 10.
        Refused("Volume130", CMD_SET_ALARM_SOUND, Sound(2, 2, 1, 130)),
        Taken(
            "Volume129", CMD_SET_ALARM_SOUND, Sound(2, 2, 1, 129), [] { return double(SoundSet().OutputVol); }, 10),
        Refused("CoverEnable11", CMD_SET_SHELTER, Covers(11, 0.1f, 50)),
        Refused("CoverEnable20", CMD_SET_SHELTER, Covers(20, 0.1f, 50)),
        Taken(
            "CoverEnable10", CMD_SET_SHELTER, Covers(10, 0.1f, 50),
            [] { return double(runVideoCfg.ShelterInfo.Enable); }, 10),
        Refused("CoverColour101", CMD_SET_SHELTER, Covers(1, 0.1f, 101)),
        Taken(
            "CoverColour100", CMD_SET_SHELTER, Covers(1, 0.1f, 100),
            [] { return double(runVideoCfg.ShelterInfo.Rect[0].c); }, 100),
        Refused("CoverLeftPastItsRange", CMD_SET_SHELTER, Covers(1, 2e6f, 50)),
        Refused("CoverLeftNotANumber", CMD_SET_SHELTER, Covers(1, std::nanf(""), 50)),
        Taken(
            "CoverLeftAtItsEdge", CMD_SET_SHELTER, Covers(1, 1e6f, 50),
            [] { return double(runVideoCfg.ShelterInfo.Rect[0].x); }, 1e6),
        Refused("VideoStandard101", CMD_SET_SCENE, std::string{1, 101}),
        Refused("VideoStandard200", CMD_SET_SCENE, std::string{1, char(200)}),
        Taken(
            "VideoStandard100", CMD_SET_SCENE, std::string{1, 100},
            [] { return double(runVideoCfg.VideoInfo.VideoStandard); }, 100),
        Refused("AiSensitivity101", CMD_SET_IVP, Region(101, 0, 0, 10, 10)),
        Taken(
            "AiSensitivity100", CMD_SET_IVP, Region(100, 0, 0, 10, 10), [] { return double(Ivp().Sensibility); }, 100),
        Refused("AiLeft1921", CMD_SET_IVP, Region(50, 1921, 0, 0, 10)),
        Taken(
            "AiLeft1920", CMD_SET_IVP, Region(50, 1920, 0, 0, 10), [] { return double(Ivp().ivp_x); }, 1920),
        Refused("AiTop1081", CMD_SET_IVP, Region(50, 0, 1081, 10, 0)),
        Taken(
            "AiTop1080", CMD_SET_IVP, Region(50, 0, 1080, 10, 0), [] { return double(Ivp().ivp_y); }, 1080),
        Refused("AiWidth1921", CMD_SET_IVP, Region(50, 0, 0, 1921, 10)),
        Taken(
            "AiWidth1920", CMD_SET_IVP, Region(50, 0, 0, 1920, 10), [] { return double(Ivp().ivp_w); }, 1920),
        Refused("AiHeight1081", CMD_SET_IVP, Region(50, 0, 0, 10, 1081)),
        Taken(
            "AiHeight1080", CMD_SET_IVP, Region(50, 0, 0, 10, 1080), [] { return double(Ivp().ivp_h); }, 1080),
        Refused("SecondStreamRate256", CMD_SET_VIDEO, Video(256, 25)),
        Taken(
            "SecondStreamRate255", CMD_SET_VIDEO, Video(255, 25),
            [] { return double(runVideoCfg.SecondStream.Framerate); }, 255),
        Refused("SecondStreamInterval51", CMD_SET_VIDEO, Video(25, 51)),
        Taken(
            "SecondStreamInterval50", CMD_SET_VIDEO, Video(25, 50),
            [] { return double(runVideoCfg.SecondStream.MaxKeyInterval); }, 50),
        Refused("NameTopPastItsRange", CMD_SET_OSD_POSITION, Positions(0.2f, 2e6f)),
        Refused("TimeTopInfinite", CMD_SET_OSD_POSITION, Positions(INFINITY, 0.8f)),
        Taken(
            "NameTopAtItsEdge", CMD_SET_OSD_POSITION, Positions(0.2f, 1e6f),
            [] { return double(runVideoCfg.OsdInfo.NameTopLeftY); }, 1e6)),
    [](const ::testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

TEST(LanOsdHelpers, SetOsdInfoTakesItsFieldsAndRefusesBadArguments)
{
    // This test has no fixture, so it keeps the overlay settings itself and puts them back at the
    // end; the tests that follow would otherwise see its values.
    OsdInfoCfg before = runVideoCfg.OsdInfo;
    OsdInfoCfg in{};
    in.EnableTime = 1, in.EnableName = 1, in.TimeFormat = 2, in.NameTopLeftX = 0.4f, in.NameTopLeftY = 0.6f;
    in.TimeTopLeftX = 0.9f;
    snprintf(in.OsdName, 32, "Yard");
    // A null record and a negative channel are both turned away without touching the settings. The
    // comparison covers the whole record, so a partial store would show as well.
    setOsdInfo(nullptr, 0);
    setOsdInfo(&in, -1);
    EXPECT_EQ(memcmp(&before, &runVideoCfg.OsdInfo, sizeof before), 0);
    // The channel is stored in the record along with the fields, and 3 is taken without regard to
    // how many channels there are.
    setOsdInfo(&in, 3);
    EXPECT_EQ(runVideoCfg.OsdInfo.Channel, 3);
    EXPECT_EQ(runVideoCfg.OsdInfo.TimeFormat, 2);
    EXPECT_FLOAT_EQ(runVideoCfg.OsdInfo.NameTopLeftY, 0.6f);
    EXPECT_FLOAT_EQ(runVideoCfg.OsdInfo.TimeTopLeftX, before.TimeTopLeftX); // not one of its fields
    EXPECT_STREQ(runVideoCfg.OsdInfo.OsdName, "Yard");
    EXPECT_EQ(ORV_ResetOsd(nullptr), -1);
    runVideoCfg.OsdInfo = before;
}

} // namespace
