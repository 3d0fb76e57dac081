/*
 * Encodes a synthetic H.264 or H.265 stream, cuts it into access units and feeds them in a loop to
 * a live channel from a thread of its own. Start reads and splits the whole file before it
 * launches that thread, so Run only walks units held in memory. Stop, key-frame requests and the
 * push count cross threads as atomics; lag, jitter and the SEI switch are plain members, which is
 * why they must be set before Start.
 */
#include "file_source.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>

#include "rtsp_live.h"

std::string MakeTestStream(const std::string &dir, int codec, int width, int height, int seconds, int gop,
                           const std::string &extra)
{
    bool hevc = codec == RTSP_VIDEO_H265;
    std::string out = dir + (hevc ? "/test.h265" : "/test.h264");
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string g = std::to_string(gop);
    // Parameter sets are repeated at each key frame, so a reader can join there or carry on when
    // the file loops. Without B-frames the units lie in display order and can be stamped one after
    // another.
    std::string enc = hevc ? "-c:v libx265 -preset ultrafast -x265-params log-level=none:repeat-headers=1:bframes=0:keyint=" + g +
                                 " -f hevc"
                           : "-c:v libx264 -preset ultrafast -bf 0 -g " + g + " -x264-params repeat-headers=1 -f h264";
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=25 -t " +
                      std::to_string(seconds) + " -pix_fmt yuv420p " + extra + " " + enc + " " + out;
    return system(cmd.c_str()) == 0 ? out : std::string();
}

namespace {

struct Nal {
    size_t start; // of the start code
    size_t header; // first byte after it
};

bool IsVcl(int codec, int type)
{
    return codec == RTSP_VIDEO_H265 ? type < 32 : (type >= 1 && type <= 5);
}

} // namespace

// A unit ends where a NAL follows its slices that is either no slice or the first slice of another
// picture. Parameter sets thus go with the picture after them: SPS PPS IDR P P gives [SPS PPS IDR]
// [P] [P]. key must not be null and gets one flag per unit.
std::vector<std::vector<uint8_t>> SplitAccessUnits(int codec, const std::vector<uint8_t> &d, std::vector<bool> *key)
{
    std::vector<Nal> nals;
    for (size_t i = 0; i + 3 < d.size(); i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero before the three-byte code is taken as part of it: 00 00 00 01 at offset 10
            // matches at i = 11 and gives start 10, header 14.
            size_t s = (i > 0 && d[i - 1] == 0) ? i - 1 : i;
            nals.push_back({s, i + 3});
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    key->clear();
    size_t auStart = 0;
    bool haveVcl = false, isKey = false;
    for (size_t k = 0; k < nals.size(); k++) {
        uint8_t h = d[nals[k].header];
        int type = codec == RTSP_VIDEO_H265 ? (h >> 1) & 0x3f : h & 0x1f;
        bool vcl = IsVcl(codec, type);
        // The slice header follows a NAL header of two bytes in H.265, one in H.264. Its top bit
        // is set for a picture's first slice: a flag in H.265, and in H.264 the Exp-Golomb code of
        // macroblock 0.
        size_t firstBit = nals[k].header + (codec == RTSP_VIDEO_H265 ? 2 : 1);
        bool firstSlice = vcl && firstBit < d.size() && (d[firstBit] & 0x80);
        if (haveVcl && (!vcl || firstSlice)) {
            units.emplace_back(d.begin() + static_cast<long>(auStart), d.begin() + static_cast<long>(nals[k].start));
            key->push_back(isKey);
            auStart = nals[k].start;
            haveVcl = isKey = false;
        }
        if (vcl) {
            haveVcl = true;
            isKey = isKey || (codec == RTSP_VIDEO_H265 ? (type >= 16 && type <= 21) : type == 5);
        }
    }
    // No later NAL closes the last unit. NALs left over without a slice are dropped.
    if (haveVcl) {
        units.emplace_back(d.begin() + static_cast<long>(auStart), d.end());
        key->push_back(isKey);
    }
    return units;
}

const char kCaptureSeiUuid[17] = "rtsp-capture-ts!";

std::vector<uint8_t> WithCaptureSei(int codec, const std::vector<uint8_t> &au, uint64_t realtimeUs)
{
    bool hevc = codec == RTSP_VIDEO_H265;
    std::vector<uint8_t> sei = {0, 0, 0, 1};
    if (hevc)
        sei.insert(sei.end(), {39 << 1, 1}); // prefix SEI
    else
        sei.push_back(6);
    sei.insert(sei.end(), {5, 32}); // user data unregistered, 32 bytes
    sei.insert(sei.end(), kCaptureSeiUuid, kCaptureSeiUuid + 16);
    char hex[17];
    // Hex text holds no zero byte, so the time cannot imitate a start code: 1000000 becomes
    // 00000000000f4240.
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(realtimeUs));
    sei.insert(sei.end(), hex, hex + 16);
    sei.push_back(0x80); // stop bit
    // Without a slice in the unit the SEI goes at its end.
    size_t at = au.size();
    for (size_t i = 0; i + 3 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            int type = hevc ? (au[i + 3] >> 1) & 0x3f : au[i + 3] & 0x1f;
            if (IsVcl(codec, type)) {
                at = i > 0 && au[i - 1] == 0 ? i - 1 : i;
                break;
            }
        }
    }
    std::vector<uint8_t> out(au.begin(), au.begin() + static_cast<long>(at));
    out.insert(out.end(), sei.begin(), sei.end());
    out.insert(out.end(), au.begin() + static_cast<long>(at), au.end());
    return out;
}

FileSource::FileSource(int channel, int codec, const std::string &path, int fps)
    : m_channel(channel), m_codec(codec), m_fps(fps), m_path(path)
{
}

FileSource::~FileSource()
{
    Stop();
}

bool FileSource::Start()
{
    std::ifstream f(m_path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    m_units = SplitAccessUnits(m_codec, data, &m_key);
    if (m_units.empty())
        return false;
    // Reset so that a stopped source can start again. Stop has to come first: assigning to a
    // thread that is still joinable terminates the process.
    m_stop = false;
    m_thread = std::thread(&FileSource::Run, this);
    return true;
}

void FileSource::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FileSource::Run()
{
    // Held for the feeder's life, as the program's feeders do.
    CLiveVideo *video = CLiveVideo::getInstance(m_channel);
    CLiveAudio *audio = CLiveAudio::getInstance(m_channel);
    std::vector<char> silence(320, static_cast<char>(0xd5));
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long periodNs = 1000000000L / m_fps;
    unsigned seed = static_cast<unsigned>(m_channel) + 1;
    size_t i = 0;
    while (!m_stop) {
        // Taken from the schedule, not from the moment of waking, so jitter does not show in the
        // stamp.
        const int64_t captureMs = static_cast<int64_t>(next.tv_sec) * 1000 + next.tv_nsec / 1000000;
        rtsp_kit_frame_time(captureMs - m_videoLagMs);
        if (m_keyRequested.exchange(false)) {
            // Searches from the current unit and wraps: with 50 units and keys at 0 and 25, unit 7
            // goes on to 25 and unit 30 to 0. The file has to hold a key unit for the search to
            // end.
            size_t k = i;
            while (!m_key[k % m_units.size()])
                k++;
            i = k % m_units.size();
        }
        std::vector<uint8_t> au = m_units[i];
        if (m_captureSei) {
            timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);
            au = WithCaptureSei(
                m_codec, au, static_cast<uint64_t>(wall.tv_sec) * 1000000 + static_cast<uint64_t>(wall.tv_nsec) / 1000);
        }
        CLiveVideo::SetRtspVideo(m_channel, reinterpret_cast<char *>(au.data()), static_cast<int>(au.size()));
        rtsp_kit_frame_time(captureMs);
        CLiveAudio::SetRtspAudio(m_channel, silence.data(), static_cast<int>(silence.size()), 0);
        m_pushed++;
        i = (i + 1) % m_units.size();
        // The deadline moves on by whole periods from the last one, so time spent pushing does not
        // add up to drift.
        next.tv_nsec += periodNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec++;
            next.tv_nsec -= 1000000000L;
        }
        timespec due = next;
        // Jitter delays only this wake-up and leaves next alone. After a long delay the following
        // deadlines may have passed already; the absolute sleep then returns at once and frames go
        // out in a burst.
        if (m_jitterMs > 0) {
            due.tv_nsec += static_cast<long>(rand_r(&seed) % m_jitterMs) * 1000000L;
            if (due.tv_nsec >= 1000000000L) {
                due.tv_sec++;
                due.tv_nsec -= 1000000000L;
            }
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
    video->freeInstance(m_channel);
    audio->freeInstance(m_channel);
}
