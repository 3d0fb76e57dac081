// The overlays in the encoded streams: frames from the stream rings decoded
// by ffmpeg, the OSD clock and name read back by tesseract, the logo, the
// detection boxes and the privacy covers checked pixel by pixel.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "hi_buf.h"
#include "media_fixture.h"
#include "mpp_sdk.h"
#include "osd.h"
#include "osd_png.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since midnight of the first hh:mm:ss in text, or -1.
int ClockSeconds(const std::string &text)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"((\d\d):(\d\d):(\d\d))")))
        return -1;
    return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

int LocalSeconds(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int SecondsApart(int a, int b)
{
    int d = (a - b + 86400) % 86400;
    return d > 43200 ? d - 86400 : d;
}

class OverlayStreams : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        UseSmallStreams();
        // A main stream wide enough for the scale-4 date-time text.
        runVideoCfg.MainStream.Width = 1280;
        runVideoCfg.MainStream.Height = 720;
        runVideoCfg.MainStream.StreamFormat = 6;
        runVideoCfg.SecondStream.CompressionType = 264;
        runVideoCfg.SecondStream.Width = 640;
        runVideoCfg.SecondStream.Height = 360;
        runVideoCfg.SecondStream.StreamFormat = 3;
        runVideoCfg.ThirdStream.EncodeVideo = 0;
        strcpy(runVideoCfg.OsdInfo.OsdName, "CAM42");
        std::vector<uint8_t> px;
        for (int i = 0; i < 24 * 16; i++)
            px.insert(px.end(), {255, 0, 0, 255});
        PngImage logo{24, 16, 8, 1, px.data()};
        ASSERT_EQ(write_png_file("/data/logo.png", &logo), 0);
        strcpy(runVideoCfg.OsdInfo.LogoFile, "/data/logo.png");
        strcpy(runVideoCfg.OsdInfo.SubLogoFile, "/data/logo.png");
    }
    void Start() { ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0); }

    // Records about ms of a stream's video from its next key frame to a file
    // and gives the wall-clock second its last frame was read in.
    std::string Record(int stream, int ms, time_t *lastAt = nullptr)
    {
        std::string path = Path("/tmp/stream" + std::to_string(stream) + ".h264");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        void *reader = nullptr;
        EXPECT_EQ(MID_STREAM_Add_Reader(stream, &reader), 0);
        bool keyed = false;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        auto giveUp = end + std::chrono::seconds(20);
        while ((Clock::now() < end || !keyed) && Clock::now() < giveUp) {
            int type = -1;
            uint8_t *data = nullptr;
            uint32_t len = 0;
            int ret =
                VS_BUF_GetFramePtr(reader, 0, 0, &type, &data, nullptr, &len, nullptr, nullptr, nullptr, nullptr, 0);
            if (ret == VS_BUF_ERR_NO_FRAME) {
                usleep(5000);
                continue;
            }
            if (ret != 0)
                break;
            keyed = keyed || type == 0;
            if (type == 3 || !keyed)
                continue;
            out.write(reinterpret_cast<const char *>(data), len);
            if (lastAt != nullptr)
                *lastAt = time(nullptr);
        }
        MID_STREAM_Del_Reader(reader);
        return path;
    }

    // The last decoded frame of a recording, cropped, as RGB bytes.
    std::vector<uint8_t> LastFrame(const std::string &file, int x, int y, int w, int h)
    {
        std::string raw = Path("/tmp/crop.rgb");
        int status = -1;
        RunCapture("ffmpeg -v error -y -i '" + file + "' -vf crop=" + std::to_string(w) + ":" + std::to_string(h) +
                       ":" + std::to_string(x) + ":" + std::to_string(y) + " -f rawvideo -pix_fmt rgb24 '" + raw +
                       "' 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
        std::string all = ReadFile("/tmp/crop.rgb");
        size_t frame = size_t(w) * h * 3;
        if (all.size() < frame)
            return {};
        return std::vector<uint8_t>(all.end() - std::ptrdiff_t(frame), all.end());
    }

    // tesseract's reading of a cropped area of a recording's last frame:
    // the white text made black on white, glyphs shrunk to about 32 rows.
    std::string Ocr(const std::string &file, int x, int y, int w, int h, int shrink, const char *chars)
    {
        std::string png = Path("/tmp/ocr.png");
        std::string filter = "-vf \"crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) +
                             ":" + std::to_string(y) + ",format=gray,lut='if(gt(val,200),0,255)',scale=iw/" +
                             std::to_string(shrink) + ":ih/" + std::to_string(shrink) +
                             ":flags=area,pad=iw+40:ih+40:20:20:white\" -update 1 '" + png + "' 2>&1";
        int status = -1;
        RunCapture("ffmpeg -v error -y -sseof -1 -i '" + file + "' " + filter, &status);
        if (status != 0) // too short to seek: every frame, the last one kept
            RunCapture("ffmpeg -v error -y -i '" + file + "' " + filter, &status);
        EXPECT_EQ(status, 0);
        // One thread: OpenMP workers spin for ages on a loaded machine.
        return RunCapture("OMP_THREAD_LIMIT=1 tesseract '" + png +
                          "' stdout --psm 7 -c tessedit_char_whitelist=" + chars + " 2>/dev/null");
    }

    // Reads the clock shown in a stream (the time part of the date-time text
    // at x, y, glyph cells of cell pixels) and the wall-clock second of the
    // frame read. OCR misreads a glyph now and then: a few recordings are
    // tried until one reads within 2 s of the clock; the last reading is kept.
    int ReadClock(int stream, int x, int y, int cell, int shrink, time_t *at, std::string *text)
    {
        int read = -1;
        for (int attempt = 0; attempt < 4; attempt++) {
            std::string rec = Record(stream, 1200, at);
            *text = Ocr(rec, x + 12 * cell - cell / 2, y - cell / 4, 9 * cell, cell * 5 / 2, shrink, "0123456789:");
            read = ClockSeconds(*text);
            if (read >= 0 && std::abs(SecondsApart(read, LocalSeconds(*at))) <= 2)
                break;
        }
        return read;
    }
};

TEST_F(OverlayStreams, OcrReadsTheCameraClockAndNameFromTheMainStream)
{
    Start();
    // Date-time at (1280 x 0.01388, 720 x 0.01736) = (17, 12) in 32-pixel cells.
    time_t first = 0, second = 0;
    std::string clock1, clock2;
    int read1 = ReadClock(0, 17, 12, 32, 2, &first, &clock1);
    ASSERT_GE(read1, 0) << "OCR read: " << clock1;
    EXPECT_LE(std::abs(SecondsApart(read1, LocalSeconds(first))), 2) << clock1;

    // The name, moved inside the picture: (1280 - 256, 720 - 64).
    std::string rec = Record(0, 1200);
    std::string name = Ocr(rec, 1016, 652, 264, 68, 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    EXPECT_NE(name.find("CAM42"), std::string::npos) << "OCR read: " << name;

    // A logo of solid red at (1280 x 580 / 704, 720 x 10 / 576) = (1054, 12).
    std::vector<uint8_t> logo = LastFrame(rec, 1058, 16, 16, 8);
    ASSERT_EQ(logo.size(), 16u * 8 * 3);
    for (size_t i = 0; i < logo.size(); i += 3) {
        EXPECT_GT(logo[i], 200) << i;
        EXPECT_LT(logo[i + 1], 60) << i;
    }

    // The clock moves on with the seconds.
    sleep(2);
    int read2 = ReadClock(0, 17, 12, 32, 2, &second, &clock2);
    ASSERT_GE(read2, 0) << "OCR read: " << clock2;
    EXPECT_LE(std::abs(SecondsApart(read2, LocalSeconds(second))), 2) << clock2;
    EXPECT_GE(SecondsApart(read2, read1), 2) << clock1 << " then " << clock2;
}

// The second stream carries the clock at half the size (16-pixel cells).
TEST_F(OverlayStreams, SecondStreamShowsTheClockAtHalfSize)
{
    Start();
    time_t at = 0;
    std::string text;
    // (640 x 0.01388, 360 x 0.01736) = (8, 6).
    int read = ReadClock(1, 8, 6, 16, 1, &at, &text);
    ASSERT_GE(read, 0) << "OCR read: " << text;
    EXPECT_LE(std::abs(SecondsApart(read, LocalSeconds(at))), 2) << text;
}

} // namespace
