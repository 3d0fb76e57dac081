// Maintenance, account, region and cloud commands, and the whole command
// table answered with empty requests: reply codes and sizes as the protocol
// gives them, every field read as 0.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "Alexa_Push.h"
#include "Cfg_System.h"
#include "MID_NET_Wifi.h"
#include "OTA_Upgrade.h"
#include "RtspServer.h"
#include "test_support.h"
#include "UpdatePause.h"
#include "app_log.h"
#include "app_md5.h"
#include "cloud_peers.h"
#include "Cfg_Net.h"
#include "kite_cmd_fixture.h"
#include "le_bytes.h"
#include "p2p_test_util.h"
#include "sleep.h"
#include "VoicePrompt.h"
#include "wifi_sta.h"

namespace {

namespace fs = std::filesystem;

class SysCommands : public KiteCmdTest {
protected:
    KiteReply Do(uint32_t code, const Bytes &request = {}, int waitMs = 3000)
    {
        Run(code, request);
        return Reply(waitMs);
    }
};

// The network light, outside the command table: read, set from its text and
// saved; a text that is not 0 or 1 is refused and changes nothing.
TEST_F(SysCommands, NetworkLightIsSetFromItsTextOnly)
{
    auto set = [&](const std::string &text) {
        Orv_SetNetLight(server, text.c_str(), int(text.size()), 0, &session);
        return Reply();
    };
    auto get = [&] {
        Orv_GetNetLight(server, "", 0, 0, &session);
        return Reply();
    };
    KiteReply r = set("0");
    EXPECT_EQ(r.code, 0xB004);
    EXPECT_EQ(r.data, Le32Bytes({0}));
    EXPECT_EQ(runNetCfg.PublicInfo.EnNetLight, 0);
    EXPECT_TRUE(Saved("NetCfgParam.CFG", "EnNetLight", "0"));
    r = get();
    EXPECT_EQ(r.code, 0xB002);
    EXPECT_EQ(r.data, Le32Bytes({0}));
    for (const char *bad : {"2", "01", "1x", "", "-1"}) {
        r = set(bad);
        EXPECT_EQ(r.data, Le32Bytes({0xFFFFFFFF})) << bad;
        EXPECT_EQ(runNetCfg.PublicInfo.EnNetLight, 0) << bad;
    }
    EXPECT_EQ(set("1").data, Le32Bytes({0}));
    EXPECT_EQ(get().data, Le32Bytes({1}));
    EXPECT_TRUE(Saved("NetCfgParam.CFG", "EnNetLight", "1"));
}

TEST_F(SysCommands, RegionIsReadFromItsFileAndARegionPastFourRestartsNothing)
{
    EXPECT_EQ(Do(0xA113).data, Zeros(4));
    fs::create_directories(Path("/data"));
    WriteFile(Path("/data/region"), std::string("\x03\x00\x00\x00", 4));
    KiteReply r = Do(0xA113);
    EXPECT_EQ(r.code, 0xA114);
    EXPECT_EQ(r.data, (Bytes{3, 0, 0, 0}));
    r = Do(0xA115, Bytes{5});
    EXPECT_EQ(r.code, 0xA116);
    EXPECT_EQ(r.data, Zeros(4));
}

Bytes Passwords(const std::string &oldPwd, const std::string &newPwd)
{
    return TextAt(TextAt(Zeros(64), 0, oldPwd), 32, newPwd);
}

TEST_F(SysCommands, PasswordChangeNeedsTheOldOneKeepsFifteenCharactersAndLogsNeither)
{
    testing::internal::CaptureStdout();
    KiteReply wrong = Do(0x332, Passwords("secreT", "other-pass"));
    KiteReply empty = Do(0x332, Passwords("secret", ""));
    KiteReply ok = Do(0x332, Passwords("secret", "0123456789abcdefXYZ"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(wrong.code, 0x333);
    EXPECT_EQ(wrong.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(empty.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ok.data, Zeros(8));
    EXPECT_STREQ(runSystemCfg.DeviceInfo.LoginPwd, "0123456789abcde");
    EXPECT_TRUE(Saved("SystemCfg.CFG", "LoginPwd", "\"0123456789abcde\""));
    for (const char *secret : {"secret", "secreT", "other-pass", "0123456789abcde"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

// An owner replacing a leaked password is told it is done only once the new
// one is on disk: a power cut after the answer must not bring the old back.
TEST_F(SysCommands, APasswordChangeIsSavedBeforeItIsAnswered)
{
    EXPECT_TRUE(SavedWhenAnswered(0x332, Passwords("secret", "n3w-pass"), "SystemCfg.CFG", "LoginPwd", "\"n3w-pass\""));
    KiteReply r = Reply();
    EXPECT_EQ(r.code, 0x333);
    EXPECT_EQ(r.data, Zeros(8));
}

// A password the camera could not save is not taken: the one that logs in
// now is the one that logs in after a restart, and the owner is told.
TEST_F(SysCommands, APasswordThatCannotBeSavedIsRefusedAndTheOldOneLogsInBeforeAndAfterARestart)
{
    ASSERT_EQ(SysCfgSave(), 0);
    Kite_SetUserNamePwd(runSystemCfg.DeviceInfo.LoginName, runSystemCfg.DeviceInfo.LoginPwd);
    char admin[] = "admin", oldPwd[] = "secret", newPwd[] = "n3w-pass";
    {
        ReadOnlyFolder readOnly(Path("/data/config"));
        ASSERT_TRUE(readOnly.ok()) << "needs root for a mount namespace";
        KiteReply r = Do(0x332, Passwords("secret", "n3w-pass"));
        EXPECT_EQ(r.code, 0x333);
        EXPECT_EQ(r.data, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Check_AuthCallBack(admin, oldPwd), 1);
        EXPECT_EQ(Check_AuthCallBack(admin, newPwd), 0);
    }
    // The restart: the settings from the disk, the login handed to the
    // P2P server as the start does.
    SysCfgLoadDef();
    SystemCfgLoad();
    Kite_SetUserNamePwd(runSystemCfg.DeviceInfo.LoginName, runSystemCfg.DeviceInfo.LoginPwd);
    EXPECT_EQ(Check_AuthCallBack(admin, oldPwd), 1);
    EXPECT_EQ(Check_AuthCallBack(admin, newPwd), 0);
    // Once the disk takes it, the change is made.
    EXPECT_EQ(Do(0x332, Passwords("secret", "n3w-pass")).data, Zeros(8));
    EXPECT_EQ(Check_AuthCallBack(admin, newPwd), 1);
    EXPECT_TRUE(Saved("SystemCfg.CFG", "LoginPwd", "\"n3w-pass\""));
}

// Firmware over https from a web server of the test's own on loopback, with
// a CA made for the run; /data/cloud holds a queued clip.
class FirmwareUpdate : public SysCommands {
protected:
    void SetUp() override
    {
        SysCommands::SetUp();
        ASSERT_TRUE(pki.Make(root + "/pki"));
        fs::create_directories(Path("/data/cloud/alarm/hls"));
        WriteFile(Path(kClip), "queued clip");
        fs::copy_file(pki.Path("ca.crt"), Path("/data/config/ca.crt"));
        snprintf(runSystemCfg.CloudAlexa.CloudCaFile, sizeof runSystemCfg.CloudAlexa.CloudCaFile,
                 "/data/config/ca.crt");
        runSystemCfg.CloudAlexa.CloudEnable = 1;
        port = FreeLoopbackPort();
        firstTicket = UpdatePause_Begin(0, 0);
        UpdatePause_End(firstTicket);
    }
    // A download that ends the reboot's way keeps its pause, as the camera
    // restarts; the process here goes on to the next case, which must find
    // every service running: every pause begun since SetUp ends.
    void TearDown() override
    {
        const uint64_t last = UpdatePause_Begin(0, 0);
        for (uint64_t ticket = firstTicket; ticket <= last; ticket++)
            UpdatePause_End(ticket);
        SysCommands::TearDown();
    }
    // Serves response to every request over TLS; the update request's URL.
    Bytes Serve(const std::string &response, const std::string &path = "/fw.zip")
    {
        std::ofstream(root + "/response", std::ios::binary) << response;
        EXPECT_TRUE(server.Start("/usr/bin/python3 " + SourceDir() + "/tests/privprotocol/http_peer.py " +
                                     std::to_string(port) + " " + root + "/response " + root + "/requests " +
                                     pki.Path("server.crt") + " " + pki.Path("server.key"),
                                 root + "/server.log"));
        EXPECT_TRUE(WaitForPort(port));
        return TextAt({}, 0, "https://127.0.0.1:" + std::to_string(port) + path);
    }
    static constexpr const char *kClip = "/data/cloud/alarm/hls/ts0.ts";
    TestPki pki;
    TestProcess server;
    int port = 0;
    uint64_t firstTicket = 0; // the pause tickets this case's downloads took follow it
};

std::string Md5Hex(const std::string &data)
{
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, data.data(), unsigned(data.size()));
    return MD5_FinalHex(&c);
}

const std::string kPackage = std::string(5000, 'F') + "irmware";

std::string Package(const std::string &md5)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPackage.size()) + "\r\nContent-MD5: " + md5 +
           "\r\n\r\n" + kPackage;
}

TEST_F(FirmwareUpdate, PlainHttpIsRefusedAtOnceAndStopsNothing)
{
    KiteReply r = Do(0x330A, TextAt({}, 0, "http://127.0.0.1:" + std::to_string(port) + "/fw.zip"));
    EXPECT_EQ(r.code, 0x330B);
    EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(ReadFile(Path(kClip)), "queued clip");
}

struct FailedDownload {
    const char *name;
    std::string response;
    uint8_t result;
};

void PrintTo(const FailedDownload &c, std::ostream *os) { *os << c.name; }

class FirmwareDownloadFails : public FirmwareUpdate, public ::testing::WithParamInterface<FailedDownload> {};

TEST_P(FirmwareDownloadFails, KeepsTheCloudClipsAndRestartsWhatItStopped)
{
    KiteReply r = Do(0x330A, Serve(GetParam().response), 20000);
    EXPECT_EQ(r.code, 0x330B);
    EXPECT_EQ(r.data, (Bytes{GetParam().result, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ReadFile(Path(kClip)), "queued clip");
    EXPECT_EQ(runSystemCfg.CloudAlexa.CloudEnable, 1);
    EXPECT_EQ(UpdatePause_Paused(), 0u); // the pause the LAN upload shares is over
    EXPECT_FALSE(fs::exists(Path("/tmp/reboot.request")));
}

INSTANTIATE_TEST_SUITE_P(Update, FirmwareDownloadFails,
                         ::testing::Values(FailedDownload{"NotFound",
                                                          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 5},
                                           FailedDownload{"WrongDigest", Package(Md5Hex("another package")), 7}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(FirmwareUpdate, CheckedPackageIsInstalledThenTheCloudClipsGoAndTheCameraReboots)
{
    testing::internal::CaptureStdout();
    KiteReply r = Do(0x330A, Serve(Package(Md5Hex(kPackage))), 20000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Orv_DeviceUpdate"), std::string::npos) << out;
    EXPECT_EQ(out.find("\033[0;31m"), std::string::npos) << "an orderly update printed a red line: " << out;
    EXPECT_EQ(r.code, 0x330B);
    EXPECT_EQ(r.data, Zeros(8));
    EXPECT_EQ(ReadFile(Path("/data/dravelpak-" + Md5Hex(kPackage) + ".zip")), kPackage);
    EXPECT_EQ(ReadFile(Path("/dev/block/misc")).size(), 64u) << "success told before the request was written";
    // Held by the update's pauses, which the reboot ends.
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_CLOUD_CLIPS |
                                             UPDATE_PAUSE_RTSP_FEEDERS | UPDATE_PAUSE_LAN_PROTOCOL));
    // The reply goes before the hand-over to the boot loader: wait for its end.
    for (int i = 0; i < 1000 && !fs::exists(Path("/tmp/reboot.request")); i++)
        MsSleep(20);
    EXPECT_TRUE(fs::exists(Path("/tmp/reboot.request")));
    EXPECT_FALSE(fs::exists(Path("/data/cloud")));
}

// A checked package whose boot loader request cannot be written (the
// request's device is a folder): the update will not happen, so the viewer
// hears a failure, and everything the update stopped runs again, the RTSP
// feeders included, with the cloud clips kept and no reboot.
TEST_F(FirmwareUpdate, BootLoaderRequestNotWrittenIsAFailureAndEveryServiceRunsAgain)
{
    fs::create_directories(Path("/dev/block/misc"));
    KiteReply r = Do(0x330A, Serve(Package(Md5Hex(kPackage))), 20000);
    EXPECT_EQ(r.code, 0x330B);
    EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitUntil([] { return UpdatePause_Paused() == 0; }, 10000));
    EXPECT_EQ(bLiveThreadExit, 0);
    EXPECT_EQ(ReadFile(Path(kClip)), "queued clip");
    EXPECT_EQ(runSystemCfg.CloudAlexa.CloudEnable, 1);
    EXPECT_FALSE(fs::exists(Path("/tmp/reboot.request")));
    // The package it will not install is not left to fill the partition.
    EXPECT_FALSE(fs::exists(Path("/data/dravelpak-" + Md5Hex(kPackage) + ".zip")));
}

// A firmware URL that names a voice file is still a firmware download: a
// body without the package's digest is refused, the voice prompt the voice
// commands keep is not touched, and the boot loader is not asked to install.
TEST_F(FirmwareUpdate, UrlNamingAVoiceFileIsCheckedAsFirmware)
{
    Custom_status = 2;
    WriteFile(Path("/data/config/fence_enter.g711a"), "fence prompt");
    const std::string voice = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nvoice bytes";
    KiteReply r = Do(0x330A, Serve(voice, "/voice/fence_enter.g711a"), 20000);
    EXPECT_EQ(r.code, 0x330B);
    EXPECT_EQ(r.data, (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ReadFile(Path("/data/config/fence_enter.g711a")), "fence prompt");
    EXPECT_FALSE(fs::exists(Path("/dev/block/misc")));
    EXPECT_FALSE(fs::exists(Path("/tmp/reboot.request")));
    EXPECT_EQ(ReadFile(Path(kClip)), "queued clip");
}

TEST_F(SysCommands, FormatWithoutAReadyCardAnswersMinusOne)
{
    KiteReply r = Do(0x380);
    EXPECT_EQ(r.code, 0x381);
    EXPECT_EQ(r.data, Le32Bytes({0xFFFFFFFF}));
}

Bytes LogRequest(const std::string &command, const std::string &path)
{
    return TextAt(TextAt(Zeros(1024), 0, command), 512, path);
}

TEST_F(SysCommands, LogUploadSendsACameraLogInPiecesAndRunsNoCommand)
{
    std::string log(2500, 'a');
    for (size_t i = 0; i < log.size(); i++)
        log[i] = char('a' + i % 26);
    fs::create_directories(Path("/data"));
    WriteFile(Path("/data/ipc.log"), log);
    Run(0x900, LogRequest("cat /etc/shadow > " + Path("/tmp/leak"), "/data/ipc.log"));
    for (size_t at : {0, 1000, 2000}) {
        KiteReply piece = Reply();
        ASSERT_EQ(piece.code, 0x901);
        ASSERT_EQ(piece.data.size(), 1004u);
        size_t n = std::min<size_t>(1000, log.size() - at);
        EXPECT_EQ(std::string(piece.data.begin(), piece.data.begin() + long(n)), log.substr(at, n));
        EXPECT_EQ(Bytes(piece.data.begin() + long(n), piece.data.end()), Zeros(1004 - n));
    }
    KiteReply status = Reply();
    EXPECT_EQ(status.code, 0x901);
    EXPECT_EQ(status.data, Zeros(4));
    EXPECT_FALSE(fs::exists(Path("/tmp/leak")));
}

TEST_F(SysCommands, LogUploadOfAnyOtherFileAnswersZerosOnly)
{
    for (const char *path : {"/etc/passwd", "/data/config/SystemCfg.CFG", "/data/../data/ipc.log", ""}) {
        Run(0x900, LogRequest("", path));
        KiteReply r = Reply();
        EXPECT_EQ(r.code, 0x901) << path;
        EXPECT_EQ(r.data, Zeros(1004)) << path;
        EXPECT_EQ(Reply(300).code, -1) << path;
    }
}

TEST_F(SysCommands, LogUploadRebootBranchRebootsWithoutAShell)
{
    Run(0x900, LogRequest("echo x; reboot", "/data/ipc.log"));
    KiteReply first = Reply();
    EXPECT_EQ(first.data, Zeros(1004));
    KiteReply status = Reply();
    EXPECT_EQ(status.code, 0x901);
    EXPECT_EQ(status.data, Zeros(4));
    EXPECT_TRUE(fs::exists(Path("/tmp/reboot.request")));
}

TEST_F(SysCommands, CloudUrlsMustBeHttpsWithAHost)
{
    runSystemCfg.CloudAlexa.CloudEnable = 0;
    Bytes urls = TextAt(TextAt(Zeros(516), 4, "https://cloud.example.com/token"), 260, "https://up.example.com/post");
    KiteReply r = Do(0x800, urls);
    EXPECT_EQ(r.code, 0x801);
    EXPECT_EQ(r.data, Le32Bytes({0, 1}));
    EXPECT_TRUE(Saved("SystemCfg.CFG", "CloudTokenUrl", "\"https://cloud.example.com/token\""));
    EXPECT_TRUE(Saved("SystemCfg.CFG", "CloudPostUrl", "\"https://up.example.com/post\""));

    Bytes bad = TextAt(TextAt(Zeros(516), 4, "http://evil.example.com/t"), 260, "https://up.example.com/post");
    r = Do(0x800, bad);
    EXPECT_EQ(r.data, Le32Bytes({0xFFFFFFFF, 1}));
    EXPECT_STREQ(runSystemCfg.CloudAlexa.CloudTokenUrl, "https://cloud.example.com/token");
}

// Both ways: off is the default, so only the switch on shows the saving.
TEST_F(SysCommands, CloudSwitchIsAnsweredAndSaved)
{
    KiteReply r = Do(0x802, Bytes{0, 0, 0, 0, 1});
    EXPECT_EQ(r.code, 0x803);
    EXPECT_EQ(r.data, Le32Bytes({0, 1}));
    EXPECT_TRUE(Saved("SystemCfg.CFG", "CloudEnable", "1")) << Settings("SystemCfg.CFG");
    EXPECT_EQ(Do(0x804).data, Le32Bytes({0, 1}));
    r = Do(0x802, Bytes{0, 0, 0, 0, 0});
    EXPECT_EQ(r.code, 0x803);
    EXPECT_EQ(r.data, Le32Bytes({0, 0}));
    EXPECT_TRUE(Saved("SystemCfg.CFG", "CloudEnable", "0")) << Settings("SystemCfg.CFG");
    r = Do(0x804);
    EXPECT_EQ(r.code, 0x805);
    EXPECT_EQ(r.data, Le32Bytes({0, 0}));
}

TEST_F(SysCommands, VoiceAssistantLink)
{
    Bytes start = TextAt(Zeros(130), 0, "rtsp://push.example.com/live");
    start[129] = 1;
    // An address without a port cannot be pushed to: the start fails.
    EXPECT_EQ(Do(0x1016, start).data, Bytes{0});
    Kite_SetAlexaStatus(1);
    EXPECT_EQ(Do(0x1016, start).data, Bytes{1});
    KiteReply stop = Do(0x1016, Zeros(130));
    EXPECT_EQ(stop.code, 0x1017);
    EXPECT_EQ(stop.data, Bytes{0});
    EXPECT_EQ(Kite_GetAlexaStatus(), 0);
}

struct SetAddressCase {
    const char *name;
    uint32_t code;
    Bytes request;
    const char *host; // what the console shows of the address
};

void PrintTo(const SetAddressCase &c, std::ostream *os) { *os << c.name; }

class SetAddresses : public SysCommands, public ::testing::WithParamInterface<SetAddressCase> {};

// An address the app sets shows on the console as its scheme and host only:
// what follows may be a stream key, a token in a path or a bare query.
TEST_P(SetAddresses, ReachTheConsoleAsSchemeAndHostOnly)
{
    // Info lines on the console, whatever an earlier case chose.
    const int upLog = fUpLogInfo;
    fUpLogInfo = 0;
    testing::internal::CaptureStdout();
    Do(GetParam().code, GetParam().request);
    const std::string out = testing::internal::GetCapturedStdout();
    fUpLogInfo = upLog;
    EXPECT_NE(out.find(GetParam().host), std::string::npos) << out;
    EXPECT_EQ(out.find("Secret0123"), std::string::npos) << out;
}

Bytes AlexaStart(const std::string &url)
{
    Bytes start = TextAt(Zeros(130), 0, url);
    start[129] = 1;
    return start;
}

INSTANTIATE_TEST_SUITE_P(Commands, SetAddresses,
                         ::testing::Values(SetAddressCase{"VoiceAssistantStreamKey", 0x1016,
                                                          AlexaStart("rtsp://push.example.com/live/KeySecret0123"),
                                                          "rtsp://push.example.com/..."},
                                           SetAddressCase{"CloudTokenInThePath", 0x800,
                                                          TextAt(TextAt(Zeros(516), 4,
                                                                        "https://cloud.example.com/t/TokenSecret0123"),
                                                                 260, "https://up.example.com/post?Secret0123"),
                                                          "https://cloud.example.com/..."},
                                           // refused addresses too, and what the text holds past its host
                                           // never counts as a scheme or a host
                                           SetAddressCase{"VoiceAssistantSchemeInTheQuery", 0x1016,
                                                          AlexaStart("h.example/hook?token=Secret0123&next=rtsp://"
                                                                     "x.example/"),
                                                          "url = ..."},
                                           SetAddressCase{"FirmwarePasswordWithASlash", 0x330A,
                                                          TextAt({}, 0, "https://user:Secret0123/ss@h.example/p"),
                                                          "(https://h.example/...)"}),
                         [](const auto &i) { return std::string(i.param.name); });

// The Wi-Fi list is the station's scan of the air at the time of asking: an
// entry a network in scan order (SSID, mode 3, encryption 1 as the scan
// reports no flag, signal quality, status 0).
TEST_F(SysCommands, WifiListAnswersWhatTheScanFindsNow)
{
    fs::create_directories(Path("/tmp/host_wifi"));
    WriteFile(Path("/tmp/host_wifi/networks"), "HomeNet\thome-pass\t6\t-40\n"
                                               "Cafe Corner\tcafe-pass\t11\t-60\n"
                                               "Far\tfar-pass\t1\t-85\n");
    ASSERT_EQ(Ez_Wifi_Init(), 0);
    KiteReply three = Do(0x340);
    WriteFile(Path("/tmp/host_wifi/networks"), "Moved\tm\t3\t-70\n");
    KiteReply one = Do(0x340);
    sta_disable();
    EXPECT_EQ(three.code, 0x341);
    EXPECT_EQ(three.data, Concat({Le32Bytes({3}), Text("HomeNet", 32), Bytes{3, 1, 100, 0}, Text("Cafe Corner", 32),
                                  Bytes{3, 1, 46, 0}, Text("Far", 32), Bytes{3, 1, 13, 0}}));
    EXPECT_EQ(one.data, Concat({Le32Bytes({1}), Text("Moved", 32), Bytes{3, 1, 20, 0}}));
}

// The UID reset answers, then forgets the UID (random UID and cloud endpoint
// files), empties the settings so the camera starts from the defaults, and
// reboots; registration is refused from then on. The settings store stays
// closed until the process ends: the case runs in a child of its own.
class UidReset : public SysCommands {
protected:
    void ResetInThisProcess()
    {
        WriteFile(Path("/data/random_UID"), "ABCD1234EFGH5678JKLM");
        WriteFile(Path("/data/endpoint"), "a1b2c3d4e5-ats.iot.eu-west-1.example.com");
        ASSERT_EQ(SysCfgSave(), 0);
        ASSERT_TRUE(Saved("SystemCfg.CFG", "LoginPwd", "\"secret\"")) << Settings("SystemCfg.CFG");
        ASSERT_EQ(GetUidReset_Flag(), 0);
        Orv_SetSpeakerMute(0); // speaker busy: no prompt wait
        KiteReply r = Do(0xB021);
        EXPECT_EQ(r.code, 0xB022);
        EXPECT_EQ(r.data, Zeros(8));
        EXPECT_EQ(GetUidReset_Flag(), 1);
        EXPECT_FALSE(fs::exists(Path("/data/random_UID")));
        EXPECT_FALSE(fs::exists(Path("/data/endpoint")));
        EXPECT_TRUE(fs::is_empty(Path("/data/config")));
        EXPECT_TRUE(fs::exists(Path("/tmp/reboot.request")));
        EXPECT_NE(StandinsLog().find("reboot\n"), std::string::npos) << StandinsLog();
        SystemCfgLoad();
        const std::string loaded = runSystemCfg.DeviceInfo.LoginPwd;
        SysCfgLoadDef();
        EXPECT_NE(loaded, "secret");
        EXPECT_EQ(loaded, runSystemCfg.DeviceInfo.LoginPwd) << "the settings after the reboot are the defaults";
    }
};

TEST_F(UidReset, ForgetsTheUidAndTheSettingsAndReboots)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the child starts afresh
    EXPECT_EXIT(
        {
            ResetInThisProcess();
            bool failed = HasFailure();
            TearDown();
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every entry of the command table with an empty request (all fields 0).
struct TableCase {
    uint32_t code;
    int reply; // -1: no reply
    size_t size;
};

void PrintTo(const TableCase &c, std::ostream *os) { *os << std::hex << c.code; }

const TableCase kTable[] = {
    {0x1FF, 0x390, 8},
    {0x2FF, 0x390, 8},
    {0x328, 0x329, 36},
    {0x322, 0x323, 8},
    {0x32A, 0x32B, 12},
    {0x392, -1, 0},
    {0x330, 0x331, 56},
    {0xA113, 0xA114, 4},
    {0x351, -1, 0},
    {0x300, -1, 0},
    {0x301, -1, 0},
    {0x332, 0x333, 8},
    {0x3320, 0x3321, 8},
    {0x310, 0x311, 8},
    {0x312, 0x313, 12},
    {0xB025, -1, 0},
    {0x5002, 0x5003, 8},
    {0x5004, 0x5005, 8},
    {0x324, 0x325, 8},
    {0x326, 0x327, 8},
    {0x33E, 0x33F, 4},
    {0x34A, 0x34B, 220},
    {0x344, 0x345, 68},
    {0x331E, 0x331F, 8},
    {0x3310, 0x331A, 36},
    {0x332E, 0x332F, 8},
    {0x332C, 0x332D, 8},
    {0x331B, 0x331C, 64},
    {0x702, 0x703, 3},
    {0x330A, 0x330B, 8},
    {0x320, 0x321, 8},
    {0x380, 0x381, 4},
    {0x900, 0x901, 1004},
    {0x333A, 0x333B, 4},
    {0xA117, 0xA118, 12},
    {0xA119, 0xA120, 1},
    {0xA121, 0xA122, 1},
    {0xA123, 0xA124, 1},
    {0xA125, 0xA126, 1},
    {0xA126, 0xA127, 12},
    {0x1016, 0x1017, 1},
    {0xB015, 0xB016, 12},
    {0xB017, 0xB018, 1},
    {0x1101, 0x1102, 8},
    {0x1001, 0x1011, 8},
    {0xB005, 0xB006, 36},
    {0xB007, 0xB008, 1},
    {0xB009, 0xB010, 4},
    {0xB011, 0xB012, 4},
    {0xB013, 0xB014, 4},
    {0x800, 0x801, 8},
    {0x804, 0x805, 8},
    {0x802, 0x803, 8},
    {0xB033, 0xB034, 12},
    {0xB031, 0xB032, 1},
    {0xB037, 0xB038, 24},
    {0xB035, 0xB036, 1},
    {0xB029, 0xB030, 128},
    {0xB027, 0xB028, 4},
    {0xB039, 0xB040, 1},
    {0xB041, 0xB042, 12},
    {0xB051, 0xB052, 1},
    {0xB053, 0xB054, 1},
    {0xB049, 0xB050, 544},
    {0xB057, 0xB058, 1},
    {0xB059, 0xB060, 1},
    {0xB055, 0xB050, 544},
    {0xB069, 0xB070, 1},
    {0xB071, 0xB072, 1},
    {0xB073, 0xB074, 1},
    {0xB067, 0xB068, 544},
    {0xB063, 0xB064, 1},
    {0xB065, 0xB066, 1},
    {0xB061, 0xB062, 544},
    // Playback: a search window of zero dates gets the empty answer; no card
    // to list, nothing playing to pause or seek.
    {0x318, 0x319, 28},
    {0x33A, 0x33B, 12},
    {0x31A, -1, 0},
    {0x33C, 0x33D, 4},
    {0xB019, -1, 0},
};

// Command codes the tests send: the table above, and in the sources of the
// remote-command tests the first argument of every Run, Do and Speak call
// and the code of every named exchange.
std::set<uint32_t> SentByTests()
{
    std::set<uint32_t> sent;
    for (const TableCase &c : kTable)
        sent.insert(c.code);
    const std::regex send(R"((?:\b(?:Run|Do|Speak)\(|\{"\w+",\s*)0x([0-9A-Fa-f]+))");
    for (const fs::directory_entry &f : fs::directory_iterator(SourceDir() + "/tests/kite")) {
        if (f.path().extension() != ".cpp")
            continue;
        const std::string text = ReadFile(f.path());
        for (std::sregex_iterator m(text.begin(), text.end(), send), end; m != end; ++m)
            sent.insert(uint32_t(std::stoul((*m)[1].str(), nullptr, 16)));
    }
    return sent;
}

TEST(KiteCmdTable, EveryEntryIsSentByATest)
{
    std::set<uint32_t> listed;
    for (const TableCase &c : kTable)
        EXPECT_TRUE(listed.insert(c.code).second) << std::hex << c.code;
    const std::set<uint32_t> sent = SentByTests();
    int n = 0;
    for (const KiteCmdEntry *e = KiteCmdTable; e->handler != nullptr; e++, n++)
        EXPECT_EQ(sent.count(e->command), 1u) << std::hex << e->command << " is sent by no test";
    EXPECT_EQ(n, 84);
}

class EmptyRequests : public KiteCmdTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(EmptyRequests, ReplyCodeAndSize)
{
    Run(GetParam().code);
    KiteReply r = Reply(GetParam().reply < 0 ? 300 : 5000);
    EXPECT_EQ(r.code, GetParam().reply);
    EXPECT_EQ(r.data.size(), GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Table, EmptyRequests, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableCase> &i) {
                             char name[16];
                             snprintf(name, sizeof name, "x%X", i.param.code);
                             return std::string(name);
                         });

} // namespace
