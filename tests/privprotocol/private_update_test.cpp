// Firmware and logo upload in chunks, the recorder's update request and the
// boot loader's request record, through the settings-port dispatcher.
#include <gtest/gtest.h>

#include <zlib.h>

#include <poll.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Cfg_Deviceinfo.h"
#include "Cfg_Video.h"
#include "OTA_Upgrade.h"
#include "OnvifHooks.h"
#include "Private_Handlers.h"
#include "RtspServer.h"
#include "UpdatePause.h"
#include "app_md5.h"
#include "hi_buf.h"
#include "lan_settings_fixture.h"
#include "libSDCardRecordMp4.h"
#include "p2p_test_util.h"
#include "rtsp_live.h"

namespace {

namespace fs = std::filesystem;

std::string Md5Hex(const std::string &data)
{
    MD5_CTX c;
    MD5_Init(&c);
    MD5_Update(&c, data.data(), unsigned(data.size()));
    return MD5_FinalHex(&c);
}

// The 64-byte boot loader request: "UPT ", word 9 = 2 and the sum of the
// words taken with the seed in word 2.
const Bytes kMiscRecord = [] {
    Bytes b(64, 0);
    Put(b, 0, "UPT ");
    Put(b, 8, Le32(0x5AA5C33Cu + 0x20545055u + 2u));
    Put(b, 36, Le32(2));
    return b;
}();

class LanUpload : public LanSettings {
protected:
    // A request of the upload: header with stamp and flag, the announced
    // size, packet length, version and MD5, then data.
    static Bytes Chunk(uint64_t stamp, uint32_t size, const std::string &version, const std::string &md5,
                       const std::string &data = "", int announced = -1, uint32_t flag = 1)
    {
        Bytes b(102 + data.size(), 0);
        Put(b, 0, Le32(1) + Le32(23) + Le32(uint32_t(b.size() - 32)) + Le32(flag) + Le32(0) + Le32(0));
        Put(b, 24, Le32(uint32_t(stamp)) + Le32(uint32_t(stamp >> 32)));
        Put(b, 32, Le32(size));
        const uint16_t len = uint16_t(announced < 0 ? data.size() : size_t(announced));
        b[36] = uint8_t(len), b[37] = uint8_t(len >> 8);
        Put(b, 38, version.substr(0, 32));
        Put(b, 70, md5.substr(0, 32));
        Put(b, 102, data);
        return b;
    }
    static Bytes Ack(uint32_t cmd, bool ok, uint64_t stamp)
    {
        return ToBytes(ReplyHead(cmd, 0, ok ? 1 : 0, 1, uint32_t(stamp)) + Le32(0) + Le32(0));
    }
    // Handshake and chunks of chunkLen; the answers to the last chunk.
    std::vector<Bytes> Upload(const std::string &pkg, const std::string &version, const std::string &md5,
                              size_t chunkLen = 100)
    {
        EXPECT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), version, md5)), Ack(18, true, 1));
        std::vector<Bytes> last;
        uint64_t stamp = 1;
        for (size_t off = 0; off < pkg.size(); off += chunkLen)
            last = Ask(Chunk(++stamp, uint32_t(pkg.size()), version, md5, pkg.substr(off, chunkLen)));
        return last;
    }
    bool Exists(const std::string &abs) const { return fs::exists(Path(abs)); }
    // A cloud clip waiting for its upload.
    void QueueClip() const
    {
        fs::create_directories(Path("/data/cloud"));
        WriteFile(Path("/data/cloud/clip.ts"), "queued clip");
    }
    bool Rebooted() const { return StandinsLog().find("reboot") != std::string::npos; }
    const std::string pkg = std::string(250, 'F') + "irmware";
};

TEST_F(LanUpload, FirmwareIsNamedByItsMd5AndTheRecordedRebootFollows)
{
    const std::string md5 = Md5Hex(pkg);
    QueueClip();
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    EXPECT_TRUE(Exists("/data/cloud/clip.ts"));
    // The first data chunk sent twice: acknowledged twice, written once.
    const Bytes first = Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200));
    EXPECT_EQ(AskOne(first), Ack(18, true, 2));
    EXPECT_EQ(AskOne(first), Ack(18, true, 2));
    EXPECT_FALSE(Rebooted());
    const std::vector<Bytes> done = Ask(Chunk(3, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(200)));
    EXPECT_EQ(done, std::vector<Bytes>(3, Ack(17, true, 3)));

    EXPECT_EQ(ReadFile(Path("/data/dravelpak-" + md5 + ".zip")), pkg);
    EXPECT_FALSE(Exists("/data/update.zip"));
    const std::string rec = ReadFile(Path("/dev/block/misc"));
    EXPECT_EQ(Bytes(rec.begin(), rec.end()), kMiscRecord);
    EXPECT_TRUE(Rebooted());
    EXPECT_FALSE(Exists("/data/cloud"));
    // Until the reboot, further uploads are not answered.
    EXPECT_TRUE(Ask(Chunk(9, 10, "V3", md5)).empty());
}

struct FailCase {
    const char *name;
    std::string (*md5)(const std::string &pkg);
    int oversizeBy;   // the last chunk announces this many bytes more than it carries
    size_t extraData; // the last chunk carries this many bytes beyond the announced size
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class LanUploadFails : public LanUpload, public ::testing::WithParamInterface<FailCase> {};

TEST_P(LanUploadFails, NothingIsInstalledAndTheLastReplySaysFailed)
{
    const FailCase &c = GetParam();
    const std::string md5 = c.md5(pkg);
    QueueClip();
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    ASSERT_EQ(AskOne(Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200))), Ack(18, true, 2));
    const std::string rest = pkg.substr(200) + std::string(c.extraData, 'x');
    const int announced = c.oversizeBy != 0 ? int(rest.size()) + c.oversizeBy : -1;
    EXPECT_EQ(AskOne(Chunk(3, uint32_t(pkg.size()), "V2.0", md5, rest, announced)), Ack(18, false, 3));

    EXPECT_FALSE(Exists("/data/update.zip"));
    EXPECT_FALSE(Exists("/data/dravelpak-" + Md5Hex(pkg) + ".zip"));
    EXPECT_FALSE(Exists("/dev/block/misc"));
    EXPECT_FALSE(Rebooted());
    EXPECT_EQ(ReadFile(Path("/data/cloud/clip.ts")), "queued clip");
    // The transfer is closed: the next request opens a new one.
    EXPECT_EQ(AskOne(Chunk(4, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 4));
}

INSTANTIATE_TEST_SUITE_P(Upload, LanUploadFails,
                         ::testing::Values(
                             // A lost or reordered chunk shows as a wrong digest: chunks carry no offset.
                             FailCase{"WrongMd5", [](const std::string &) { return Md5Hex("another package"); }, 0, 0},
                             FailCase{"LengthBeyondTheDatagram", [](const std::string &p) { return Md5Hex(p); }, 1, 0},
                             FailCase{"MoreThanAnnounced", [](const std::string &p) { return Md5Hex(p); }, 0, 5}),
                         [](const auto &i) { return std::string(i.param.name); });

// A first request that contradicts itself opens no transfer: it is not
// answered, pauses nothing and creates no file.
struct HandshakeCase {
    const char *name;
    std::string data; // carried after the fixed fields
    int announced;    // its packet length field (-1: the data's length)
    std::string version;
};

void PrintTo(const HandshakeCase &c, std::ostream *os) { *os << c.name; }

class LanUploadHandshake : public LanUpload, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(LanUploadHandshake, MalformedFirstRequestOpensNoTransfer)
{
    const HandshakeCase &c = GetParam();
    const std::string md5 = Md5Hex(pkg);
    EXPECT_TRUE(Ask(Chunk(1, uint32_t(pkg.size()), c.version, md5, c.data, c.announced)).empty());
    EXPECT_FALSE(Exists("/data/update.zip"));
    EXPECT_EQ(UpdatePause_Paused(), 0u);
    // The next good request is a first one: answered, with nothing written.
    EXPECT_EQ(AskOne(Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 10))), Ack(18, true, 2));
    EXPECT_EQ(fs::file_size(Path("/data/update.zip")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Upload, LanUploadHandshake,
                         ::testing::Values(HandshakeCase{"LengthBeyondTheData", "", 5, "V2.0"},
                                           HandshakeCase{"DataBeyondTheLength", "0123456789", 4, "V2.0"},
                                           HandshakeCase{"VersionNotUtf8", "", -1, "V2\xff\xfe"},
                                           HandshakeCase{"VersionWithControls", "", -1, "V2\n[APP INFO] forged"}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(LanUpload, SilenceThenAbandonDropsWhatWasReceived)
{
    const std::string md5 = Md5Hex(pkg);
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    ASSERT_EQ(AskOne(Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200))), Ack(18, true, 2));
    ASSERT_EQ(fs::file_size(Path("/data/update.zip")), 200u);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // After the silence a request that says "keep waiting" is not answered
    // and keeps the transfer...
    EXPECT_TRUE(Ask(Chunk(3, uint32_t(pkg.size()), "V2.0", md5, "", -1, 0)).empty());
    EXPECT_EQ(fs::file_size(Path("/data/update.zip")), 200u);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    // ...one that says "abandon" drops it and opens a new one.
    EXPECT_EQ(AskOne(Chunk(4, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 4));
    EXPECT_EQ(fs::file_size(Path("/data/update.zip")), 0u);
    EXPECT_FALSE(Rebooted());
}

// What a firmware upload pauses (ONVIF, SD recording, the RTSP feeders) runs
// again whenever the upload ends without the reboot: a refused digest, a bad
// chunk, or a sender that stops sending.
struct PauseCase {
    const char *name;
    std::string (*md5)(const std::string &pkg);
    int oversizeBy; // the last chunk announces this many bytes more than it carries
    bool silent;    // the sender stops after the first data chunk
};

void PrintTo(const PauseCase &c, std::ostream *os) { *os << c.name; }

// ONVIF and SD recording running, as a firmware upload finds them.
class LanUploadServices : public LanUpload {
protected:
    void SetUp() override
    {
        LanUpload::SetUp();
        Onvif_Init();
        ASSERT_EQ(onvif_start(), 0);
        Record_SetRecordType(1);
        ASSERT_EQ(Record_GetRecordFlag(), 1);
    }
    void TearDown() override
    {
        onvif_stop();
        LanUpload::TearDown();
    }
    static bool Running() { return onvif_kit_port() > 0 && Record_GetRecordFlag() == 1 && bLiveThreadExit == 0; }
};

class LanUploadPause : public LanUploadServices, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(LanUploadPause, ServicesRunAgainWhenTheUploadFails)
{
    const PauseCase &c = GetParam();
    const std::string md5 = c.md5(pkg);
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    ASSERT_EQ(AskOne(Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200))), Ack(18, true, 2));
    EXPECT_EQ(onvif_kit_port(), 0);
    EXPECT_EQ(Record_GetRecordFlag(), 0);
    EXPECT_EQ(bLiveThreadExit, 1);
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_RTSP_FEEDERS));
    if (c.silent) {
        // Back by themselves once the sender has been quiet for 5 s.
        WaitUntil([] { return UpdatePause_Paused() == 0 && Running(); }, 15000);
    } else {
        // Already running when the refusal is sent.
        const std::string rest = pkg.substr(200);
        const int announced = c.oversizeBy != 0 ? int(rest.size()) + c.oversizeBy : -1;
        EXPECT_EQ(AskOne(Chunk(3, uint32_t(pkg.size()), "V2.0", md5, rest, announced)), Ack(18, false, 3));
    }
    EXPECT_EQ(UpdatePause_Paused(), 0u);
    EXPECT_GT(onvif_kit_port(), 0);
    EXPECT_EQ(Record_GetRecordFlag(), 1);
    EXPECT_EQ(bLiveThreadExit, 0);
    EXPECT_FALSE(Rebooted());
}

INSTANTIATE_TEST_SUITE_P(
    Upload, LanUploadPause,
    ::testing::Values(PauseCase{"RefusedDigest", [](const std::string &) { return Md5Hex("another package"); }, 0,
                                false},
                      PauseCase{"BadChunk", [](const std::string &p) { return Md5Hex(p); }, 1, false},
                      PauseCase{"SilentSender", [](const std::string &p) { return Md5Hex(p); }, 0, true}),
    [](const auto &i) { return std::string(i.param.name); });

// A sender that keeps an upload alive with a datagram every 2 s, well within
// the silence time-out, but never finishes it gets the services back all the
// same once the transfer's time limit has passed (20 s for so small a
// package); the transfer is dropped and the next datagram told so.
TEST_F(LanUploadServices, TransferKeptAliveWithoutProgressEndsAtItsTimeLimit)
{
    const std::string md5 = Md5Hex(pkg);
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    const Bytes first = Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200));
    ASSERT_EQ(AskOne(first), Ack(18, true, 2));
    ASSERT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_RTSP_FEEDERS));
    const auto start = std::chrono::steady_clock::now();
    auto servicesBack = [] { return UpdatePause_Paused() == 0 && Running(); };
    bool back = false;
    // The first chunk again: a resend, acknowledged without being written.
    // The services take a moment to come back after the transfer is dropped
    // (seconds on a starved machine): a datagram sent meanwhile is the one
    // told that the transfer is gone.
    bool told = false;
    for (int sent = 0; !back && !told && sent < 30; sent++) {
        const Bytes reply = AskOne(first);
        told = reply == Ack(18, false, 2);
        if (told) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19)) << "dropped before its limit";
        } else {
            EXPECT_EQ(reply, Ack(18, true, 2)) << "datagram " << sent;
        }
        back = WaitUntil(servicesBack, 2000);
    }
    if (told && !back)
        back = WaitUntil(servicesBack, kWaitUnderLoadMs);
    ASSERT_TRUE(back) << "services still paused after 60 s of a transfer kept alive";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19)) << "ended before its limit";
    if (!told) {
        EXPECT_EQ(AskOne(first), Ack(18, false, 2));
    }
    EXPECT_FALSE(Exists("/data/update.zip"));
    EXPECT_EQ(UpdatePause_Paused(), 0u);
    // Closed: the next request opens a new transfer.
    EXPECT_EQ(AskOne(Chunk(3, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 3));
    EXPECT_FALSE(Rebooted());
}

// A sender that stops for good: no request comes to find the time limit
// passed, yet at the limit what was received goes and the next upload's
// handshake opens a transfer.
TEST_F(LanUpload, SilentTransferIsDroppedAtItsTimeLimitWithoutAnotherRequest)
{
    const std::string md5 = Md5Hex(pkg);
    // Before the handshake goes: the camera's limit starts when it takes the
    // handshake, which on a busy machine can be a second after it was sent.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AskOne(Chunk(1, uint32_t(pkg.size()), "V2.0", md5)), Ack(18, true, 1));
    ASSERT_EQ(AskOne(Chunk(2, uint32_t(pkg.size()), "V2.0", md5, pkg.substr(0, 200))), Ack(18, true, 2));
    ASSERT_TRUE(Exists("/data/update.zip"));
    // 20 s for so small a package.
    const bool gone = WaitUntil([&] { return !Exists("/data/update.zip"); }, 20000 + kWaitUnderLoadMs);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19)) << "dropped before its limit";
    ASSERT_TRUE(gone) << "the partial package outlived its transfer's limit";
    EXPECT_EQ(AskOne(Chunk(7, uint32_t(pkg.size()), "V2.1", md5)), Ack(18, true, 7));
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_ONVIF | UPDATE_PAUSE_RECORDING | UPDATE_PAUSE_RTSP_FEEDERS));
    EXPECT_FALSE(Rebooted());
}

TEST_F(LanUpload, FirmwareWithoutTheBootLoaderRecordIsRemovedAndNotAnnounced)
{
    fs::remove_all(Path("/dev/block"));
    QueueClip();
    const std::vector<Bytes> last = Upload(pkg, "V2.0", Md5Hex(pkg));
    EXPECT_EQ(last, std::vector<Bytes>{Ack(18, false, 4)});
    EXPECT_FALSE(Exists("/data/dravelpak-" + Md5Hex(pkg) + ".zip"));
    EXPECT_FALSE(Rebooted());
    EXPECT_TRUE(Exists("/data/cloud/clip.ts"));
}

// ---- logo packages -----------------------------------------------------------

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "logo image bytes";

// One ustar member (name, type flag, body).
std::string TarMember(const std::string &name, char type, const std::string &body)
{
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 7, "0000644");
    char num[13];
    snprintf(num, sizeof num, "%011o", unsigned(body.size()));
    h.replace(124, 11, num);
    h[156] = type;
    h.replace(257, 5, "ustar");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    snprintf(num, sizeof num, "%06o", sum);
    h.replace(148, 7, std::string(num, 6) + '\0');
    std::string padded = body;
    padded.resize((body.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

std::string Gzip(const std::string &data, const std::string &path)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, data.data(), unsigned(data.size()));
    gzclose(gz);
    return ReadFile(path);
}

// A package with the two images in a folder, and members that must not be
// installed or run: a script, a climbing name, a link, a non-PNG image.
std::string LogoPackage(const std::string &path)
{
    const std::string tar = TarMember("logo/update.sh", '0', "#!/bin/sh\ntouch /tmp/ran\n") +
                            TarMember("logo/../tulm_sub.png", '0', kPng + "climbing") +
                            TarMember("logo/tulm.png", '0', kPng) + TarMember("tulm_sub.png", '2', "") +
                            TarMember("other/tulm_sub.png", '0', "not a png at all") +
                            TarMember("logo/tulm_sub.png", '0', kPng + "sub") + std::string(1024, '\0');
    return Gzip(tar, path);
}

TEST_F(LanUpload, LogoPackageInstallsOnlyTheTwoImagesAndRunsNothing)
{
    runDeviceCfg.EnableLogo = 1;
    const std::string tgz = LogoPackage(root + "/pkg.tgz");
    const std::vector<Bytes> last = Upload(tgz, "LOGO-1", Md5Hex(tgz), 512);
    EXPECT_EQ(last.size(), 3u);
    for (const Bytes &b : last)
        EXPECT_EQ(b, Ack(17, true, 1 + (tgz.size() + 511) / 512));
    EXPECT_EQ(ReadFile(Path("/data/tulm.png")), kPng);
    EXPECT_EQ(ReadFile(Path("/data/tulm_sub.png")), kPng + "sub");
    EXPECT_STREQ(runVideoCfg.OsdInfo.LogoFile, "/data/tulm.png");
    EXPECT_STREQ(runVideoCfg.OsdInfo.SubLogoFile, "/data/tulm_sub.png");
    EXPECT_EQ(runDeviceCfg.LogoPathChange, 1);
    EXPECT_FALSE(Exists("/tmp/update.tgz"));
    EXPECT_FALSE(Exists("/tmp/ran"));
    EXPECT_FALSE(Exists("/tmp/logo"));
    EXPECT_FALSE(Rebooted());
    EXPECT_FALSE(Exists("/dev/block/misc"));
}

TEST_F(LanUpload, LogoPackageWithoutImagesIsRefused)
{
    const std::string tgz =
        Gzip(TarMember("logo/update.sh", '0', "#!/bin/sh\n") + std::string(1024, '\0'), root + "/pkg.tgz");
    EXPECT_EQ(Upload(tgz, "LOGO-1", Md5Hex(tgz), 512), std::vector<Bytes>{Ack(18, false, 2)});
    EXPECT_FALSE(Exists("/data/tulm.png"));
    EXPECT_EQ(runDeviceCfg.LogoPathChange, 0);
}

// The logos are taken from /data only once the device file says so: a
// setting it cannot save fails the upload, and the camera keeps its logos.
TEST_F(LanUpload, LogoPackageWhoseSettingCannotBeSavedIsAnsweredAsFailed)
{
    runDeviceCfg.EnableLogo = 1;
    runDeviceCfg.LogoPathChange = 0;
    ASSERT_EQ(DeviceCfgSave(), 1);
    const std::string saved = ReadFile(Path("/data/DeviceCfg.CFG"));
    // Where the device file's new text goes first: no file can be made there.
    std::filesystem::create_directories(Path("/data/DeviceCfg.CFG.tmp"));
    const std::string tgz = LogoPackage(root + "/pkg.tgz");
    const std::vector<Bytes> last = Upload(tgz, "LOGO-1", Md5Hex(tgz), 512);
    EXPECT_EQ(last, std::vector<Bytes>{Ack(18, false, 1 + (tgz.size() + 511) / 512)});
    EXPECT_EQ(runDeviceCfg.LogoPathChange, 0);
    EXPECT_STREQ(runVideoCfg.OsdInfo.LogoFile, "/app/tulm.png");
    EXPECT_STREQ(runVideoCfg.OsdInfo.SubLogoFile, "/app/tulm_sub.png");
    EXPECT_EQ(ReadFile(Path("/data/DeviceCfg.CFG")), saved);
}

// ---- the pause owner ------------------------------------------------------------

// Whether a thread named comm sleeps in its frame poll (the stream reader's
// only sleep once the stream is on).
bool Polling(const std::string &comm)
{
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        if (ReadFile(task.path().string() + "/comm") != comm + "\n")
            continue;
        const std::string call = ReadFile(task.path().string() + "/syscall");
        if (call.empty() || !isdigit(static_cast<unsigned char>(call[0])))
            continue;
        const long nr = strtol(call.c_str(), nullptr, 10);
#ifdef SYS_nanosleep
        if (nr == SYS_nanosleep)
            return true;
#endif
        if (nr == SYS_clock_nanosleep)
            return true;
    }
    return false;
}

// The main and sub stream rings with nothing written: their RTSP feeders
// wait in their read until a frame comes, as with an encoder that stalled.
class StuckFeeders : public LanSettings {
protected:
    void SetUp() override
    {
        LanSettings::SetUp();
        ASSERT_EQ(VS_BUF_Init(), 0);
        ASSERT_EQ(VS_BUF_Create(0, 0, 131072, 4), 0);
        ASSERT_EQ(VS_BUF_Create(0, 1, 131072, 4), 0);
        runVideoCfg.MainStream.EncodeVideo = 1;
        runVideoCfg.SecondStream.EncodeVideo = 1;
        runVideoCfg.ThirdStream.EncodeVideo = 0;
        // Loopback only, any free port.
        ASSERT_EQ(chdir(root.c_str()), 0);
        WriteFile(root + "/config.xml", "<config><serverip>127.0.0.1</serverip></config>");
        RtspSetPort(0);
        RtspServer_Init();
        // In their read: a stop no longer reaches them until a frame comes.
        ASSERT_TRUE(WaitUntil([] { return Polling("rtsp_server_mai") && Polling("rtsp_server_sub"); }, 10000));
    }
    void TearDown() override
    {
        rtsp_stop();
        LanSettings::TearDown();
    }
    static void Unstick()
    {
        const uint8_t frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
        tagVS_DATETIME_S dt{2026, 1, 1, 0, 0, 0, 0};
        for (int stream = 0; stream < 2; stream++)
            VS_BUF_WriteFrame(0, stream, VS_FRAME_I, frame, int(sizeof frame), 40, &dt);
    }
};

// Feeders stuck in their read cannot start again when the pause ends: the
// RTSP feeders count as paused and are started once the stuck ones end, and
// a transfer's keep-alive is not held up by the seconds the feeders' resume
// waits meanwhile.
TEST_F(StuckFeeders, ResumeThatFailsIsRetriedAndHoldsUpNoKeepAlive)
{
    const uint64_t update = UpdatePause_Begin(UPDATE_PAUSE_RTSP_FEEDERS, 0);
    const uint64_t transfer = UpdatePause_Begin(0, 60000);
    ASSERT_EQ(bLiveThreadExit, 1);
    std::atomic<bool> ending{false};
    std::thread end([&] {
        ending = true;
        UpdatePause_End(update);
    });
    ASSERT_TRUE(WaitUntil([&] { return ending.load(); }, 10000));
    EXPECT_TRUE(UpdatePause_KeepAlive(transfer));
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_RTSP_FEEDERS)) << "a keep-alive waited for the resume";
    end.join();
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_RTSP_FEEDERS))
        << "feeders that did not start count as running";
    EXPECT_EQ(bLiveThreadExit, 1);
    Unstick();
    EXPECT_TRUE(WaitUntil([] { return UpdatePause_Paused() == 0 && bLiveThreadExit == 0; }, 15000))
        << "the feeders did not start again once the stuck ones ended";
    UpdatePause_End(transfer);
}

// The remote-app update's hand-over pauses the LAN protocol: its ports are
// free while the pause holds, and it answers again once the pause ends.
TEST_F(LanSettings, PausedLanProtocolAnswersAgainOnceThePauseEnds)
{
    auto answers = [this] {
        const Bytes req = Request(CMD_GET_DEVICE_INFO);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(PRIV_PORT_SETTINGS);
        sendto(tool, req.data(), req.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        pollfd p{tool, POLLIN, 0};
        uint8_t buf[512];
        return poll(&p, 1, 5000) == 1 && recv(tool, buf, sizeof buf, 0) > 0;
    };
    auto portHeld = [] {
        const int s = UDP_CreateSocketServer(PRIV_PORT_SETTINGS, 0);
        if (s >= 0)
            close(s);
        return s < 0;
    };
    UDP_InitServer();
    ASSERT_TRUE(answers());
    const uint64_t handOver = UpdatePause_Begin(UPDATE_PAUSE_LAN_PROTOCOL, 0);
    EXPECT_EQ(UpdatePause_Paused(), unsigned(UPDATE_PAUSE_LAN_PROTOCOL));
    EXPECT_FALSE(portHeld());
    UpdatePause_End(handOver);
    EXPECT_EQ(UpdatePause_Paused(), 0u);
    EXPECT_TRUE(portHeld());
    EXPECT_TRUE(answers());
    Stop_Private_Protocol();
}

// ---- the recorder's update ---------------------------------------------------

TEST_F(LanSettings, RecorderUpdateRecordsTheSenderAndStartsTheUpdater)
{
    const std::vector<Bytes> got = Ask(Request(18));
    // A plain reply: stamp 0, Resv1 0.
    EXPECT_EQ(got, std::vector<Bytes>{ToBytes(ReplyHead(18, 0, 1, 0, 0) + Le32(0) + Le32(0))});
    EXPECT_EQ(ReadFile(Path("/etc/serverip.txt")), std::string("127.0.0.1") + std::string(7, '\0'));
    const std::string log = StandinsLog();
    EXPECT_NE(log.find("orvane_UpdateStart"), std::string::npos);
    EXPECT_EQ(log.find("reboot"), std::string::npos);
}

// ---- the boot loader's request -------------------------------------------------

TEST_F(LanSettings, BootLoaderRecordAndReboot)
{
    uint8_t rec[64];
    Upgrade_BuildRequest(rec);
    EXPECT_EQ(Bytes(rec, rec + 64), kMiscRecord);
    const uint32_t words[3] = {3, 0xFFFFFFFFu, 5};
    EXPECT_EQ(check_sum(words, 12), 7u); // wraps
    EXPECT_EQ(check_sum(words, 11), 2u); // whole words only
    EXPECT_EQ(check_sum(nullptr, 64), 0u);

    fs::remove_all(Path("/dev/block"));
    EXPECT_EQ(Upgrade_Loader(), -1);
    EXPECT_EQ(StandinsLog().find("reboot"), std::string::npos);
    fs::create_directories(Path("/dev/block"));
    EXPECT_EQ(Upgrade_Loader(), 0);
    EXPECT_EQ(ReadFile(Path("/dev/block/misc")), std::string(kMiscRecord.begin(), kMiscRecord.end()));
    EXPECT_NE(StandinsLog().find("reboot"), std::string::npos);
}

} // namespace
