// The overlays in the encoded streams: frames from the main stream's RTSP
// output and from the second stream's ring decoded by ffmpeg, the OSD clock
// and name read back against the font's own glyphs and the clock once more by
// tesseract, the logo checked pixel by pixel.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Cfg_Alarm.h"
#include "RtspServer.h"
#include "media_fixture.h"
#include "mpp_sdk.h"
#include "osd.h"
#include "osd_font.h"
#include "osd_png.h"
#include "rtsp_kit.h"

namespace {

// The wall-clock second of a "yyyy-mm-dd hh:mm:ss" local time, or -1.
time_t ParseLocal(const std::string &text)
{
    struct tm tm {};
    const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr || *end != 0)
        return -1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// A decoded frame's luma, full range. The text's strokes decode at 252..255;
// the brightest thing in the scene that passes behind the text, the yellow
// disc, at about 206.
struct Grey {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    bool Bright(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && px[size_t(y) * w + x] > 230; }
};

// Reads n cells of text in the OSD's 8 x 16 font drawn at scale with its
// top-left at (x, y), where the picture around the white glyphs is darker
// than they are: each cell is the candidate whose glyph agrees with the
// bright pixels in the most of the cell's pixels, '?' where none agrees in
// three quarters of them.
std::string ReadGlyphs(const Grey &g, int x, int y, int scale, int n, const char *candidates)
{
    std::string text;
    int cw = 8 * scale, ch = 16 * scale;
    for (int i = 0; i < n; i++) {
        char best = '?';
        int bestFit = cw * ch * 3 / 4;
        for (const char *c = candidates; *c != 0; c++) {
            const unsigned char *glyph = g_szASC16 + static_cast<unsigned char>(*c) * 16;
            int fit = 0;
            for (int r = 0; r < ch; r++)
                for (int col = 0; col < cw; col++) {
                    bool on = (glyph[r / scale] >> (7 - col / scale) & 1) != 0;
                    fit += on == g.Bright(x + i * cw + col, y + r);
                }
            if (fit > bestFit)
                best = *c, bestFit = fit;
        }
        text += best;
    }
    return text;
}

class OverlayStreams : public MediaRoot {
protected:
    void SetUp() override
    {
        MediaRoot::SetUp();
        // The text is read at its place and size in the stream's own pixels.
        UseFullPicture();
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
    void TearDown() override
    {
        if (rtspPort > 0) {
            Stop_Rtsp_Server(1);
            rtsp_stop();
        }
        MediaRoot::TearDown();
    }
    void Start() { ASSERT_EQ(Mpp_Init(&runVideoCfg, &runAlarmCfg), 0); }

    // The program's RTSP server on a free loopback port (its config.xml in
    // the working folder).
    void StartRtsp()
    {
        ASSERT_EQ(chdir(root.c_str()), 0);
        std::ofstream("config.xml") << "<config><serverip>127.0.0.1</serverip></config>";
        RtspSetPort(0);
        RtspServer_Init();
        rtspPort = rtsp_kit_port();
        ASSERT_GT(rtspPort, 0);
    }

    // About 1.5 s of the main stream's H.264 as an RTSP client receives it
    // (ffmpeg over TCP), copied to a file; rtspFrom gets the second the
    // client started, lastAt the second it ended.
    std::string RecordRtsp(time_t *lastAt)
    {
        std::string file = Path("/tmp/rtsp.h264");
        rtspFrom = time(nullptr);
        int status = -1;
        std::string out = RunCapture(
            "timeout 30 ffmpeg -v error -y -rtsp_transport tcp -i rtsp://127.0.0.1:" + std::to_string(rtspPort) +
                "/video1 -an -c:v copy -t 1.5 -f h264 '" + file + "' 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        // A client that got no frame at all ends cleanly too: say so here,
        // not as a decode failure of an empty file further on.
        std::error_code ec;
        EXPECT_GT(std::filesystem::file_size(file, ec), 0u) << "no frame over RTSP: " << out;
        *lastAt = time(nullptr);
        return file;
    }
    int rtspPort = 0;
    time_t rtspFrom = 0;

    // The clock a frame of the last RTSP recording showed, read: the server
    // sends live frames only, so the frame was drawn while the client ran,
    // less the OSD's whole second and its refresh. (How long the client
    // takes to connect and to close depends on the machine's load: a bound
    // on the time after it ended failed on a loaded machine.)
    void ExpectShownWhileRecording(time_t read, time_t lastAt, const std::string &shown)
    {
        EXPECT_GE(read, rtspFrom - 2) << shown;
        EXPECT_LE(read, lastAt) << shown;
    }

    // The last decoded frame of a recording as a grey image (also left in
    // /tmp/last.pgm for tesseract).
    Grey LastGrey(const std::string &file)
    {
        int status = -1;
        // The previous frame must not be read again when this decode fails.
        std::filesystem::remove(Path("/tmp/last.pgm"));
        const std::string out = RunCapture("ffmpeg -v error -y -i '" + file + "' -pix_fmt gray -update 1 '" +
                                               Path("/tmp/last.pgm") + "' 2>&1",
                                           &status);
        EXPECT_EQ(status, 0) << out;
        std::string pgm = ReadFile("/tmp/last.pgm");
        Grey g;
        int header = 0;
        if (sscanf(pgm.c_str(), "P5 %d %d 255%n", &g.w, &g.h, &header) != 2 || header == 0 ||
            pgm.size() < size_t(header) + 1 + size_t(g.w) * size_t(g.h))
            return {};
        g.px.assign(pgm.end() - std::ptrdiff_t(size_t(g.w) * size_t(g.h)), pgm.end());
        return g;
    }

    // tesseract's reading of an area of the last LastGrey frame holding text
    // of the OSD font at scale 4: the white glyphs made black on white, their
    // pixel steps smoothed and the cells shrunk to 16 rows (read right in
    // every one of 132 rendered clocks and 29 decoded frames tried).
    std::string Ocr(int x, int y, int w, int h, const char *chars)
    {
        std::string png = Path("/tmp/ocr.png");
        int status = -1;
        RunCapture("ffmpeg -v error -y -i '" + Path("/tmp/last.pgm") + "' -vf \"crop=" + std::to_string(w) + ":" +
                       std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y) +
                       ",lut='if(gt(val,230),0,255)',gblur=sigma=3,scale=iw/4:ih/4:flags=area,"
                       "pad=iw+40:ih+40:20:20:white\" '" +
                       png + "' 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
        // One thread: OpenMP workers spin for ages on a loaded machine.
        return RunCapture("OMP_THREAD_LIMIT=1 tesseract '" + png +
                          "' stdout --psm 7 -c tessedit_char_whitelist=" + chars + " 2>/dev/null");
    }

    // Reads the date-time text drawn at (x, y) in glyphs of the given scale
    // from a frame: the date's and the time's cells.
    static std::string ReadDateTime(const Grey &g, int x, int y, int scale)
    {
        return ReadGlyphs(g, x, y, scale, 10, "0123456789-") + " " +
               ReadGlyphs(g, x + 12 * 8 * scale, y, scale, 8, "0123456789:");
    }
};

TEST_F(OverlayStreams, MainStreamOverRtspShowsTheCameraClockNameAndLogo)
{
    Start();
    StartRtsp();
    // Date-time at (1280 x 0.01388, 720 x 0.01736) = (17, 12), drawn from
    // (16, 12) in 32 x 64 cells, the time from the thirteenth cell on.
    time_t first = 0;
    std::string rec = RecordRtsp(&first);
    Grey frame = LastGrey(rec);
    std::string shown = ReadDateTime(frame, 16, 12, 4);
    time_t read1 = ParseLocal(shown);
    ASSERT_NE(read1, -1) << shown;
    ExpectShownWhileRecording(read1, first, shown);

    // tesseract reads the same time from the same frame. It misreads the
    // font's slashed zero now and then: up to three frames are tried.
    std::string ocr;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0)
            shown = ReadDateTime(LastGrey(RecordRtsp(&first)), 16, 12, 4);
        ocr = Ocr(16 + 12 * 32 - 16, 4, 9 * 32, 80, "0123456789:");
        ocr.erase(std::remove_if(ocr.begin(), ocr.end(), isspace), ocr.end());
        if (ocr == shown.substr(11))
            break;
    }
    EXPECT_EQ(ocr, shown.substr(11));

    // The name at (1280 x 0.825, 720 x 0.902) = (1056, 649), its 256 pixel
    // wide canvas moved inside the picture, drawn from (1024, 648).
    EXPECT_EQ(ReadGlyphs(frame, 1024, 648, 4, 5, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), "CAM42");

    // A logo of solid red at (1280 x 580 / 704, 720 x 10 / 576) = (1054, 12).
    std::vector<uint8_t> logo = LastFrameRgb(rec, 1058, 16, 16, 8);
    ASSERT_EQ(logo.size(), 16u * 8 * 3);
    for (size_t i = 0; i < logo.size(); i += 3) {
        EXPECT_GT(logo[i], 200) << i;
        EXPECT_LT(logo[i + 1], 60) << i;
    }

    // The clock moves on with the seconds.
    sleep(2);
    time_t second = 0;
    shown = ReadDateTime(LastGrey(RecordRtsp(&second)), 16, 12, 4);
    time_t read2 = ParseLocal(shown);
    ASSERT_NE(read2, -1) << shown;
    ExpectShownWhileRecording(read2, second, shown);
    EXPECT_GE(read2 - read1, 2) << shown;
}

// The second stream carries the date-time at half the size (16 x 32 cells).
TEST_F(OverlayStreams, SecondStreamShowsTheClockAtHalfSize)
{
    Start();
    time_t at = 0;
    // (640 x 0.01388, 360 x 0.01736) = (8, 6).
    std::string shown = ReadDateTime(LastGrey(RecordStream(1, 1200, &at)), 8, 6, 2);
    time_t read = ParseLocal(shown);
    ASSERT_NE(read, -1) << shown;
    EXPECT_LE(std::abs(read - at), 2) << shown;
}

} // namespace
