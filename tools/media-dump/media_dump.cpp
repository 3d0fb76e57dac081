// media-dump: runs the media pipeline on the host platform alone, with the
// video settings under CAMAPP_ROOT, and writes what lands in the stream rings:
//   DIR/main.h264|main.h265, DIR/sub.*, DIR/third.* (Annex-B) and
//   DIR/audio.alaw (raw G.711 A-law, 8 kHz mono).
// Prints one line per stream (frames, fps) and the process's CPU and memory.
// The figures cover the N seconds after the first S (--settle S) and after
// every stream's first key frame landed, which on a loaded machine can take
// longer (waited for up to a minute); the files hold everything from the
// start, and dropped_total counts the frames the encoder dropped since then.
//
//   media-dump --seconds N --out DIR [--settle S]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "ez_video.h"
#include "frame_dump.h"
#include "mi_venc.h"
#include "mpp_sdk.h"
#include "root_path.h"
#include "tool_cli.h"

namespace {

const char *const kNames[3] = {"main", "sub", "third"};

long StatusKb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + strlen(key));
    return 0;
}

double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds used so far by each named thread.
std::map<std::string, double> ThreadCpu()
{
    const long tick = sysconf(_SC_CLK_TCK);
    std::map<std::string, double> byName;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream statFile(task.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; rest >> field && i <= 15; i++)
            if (i == 14 || i == 15)
                ticks += atof(field.c_str());
        byName[name] += ticks / tick;
    }
    return byName;
}

// CPU share of each named thread since `before` (threads that used any).
void PrintThreadCpu(const std::map<std::string, double> &before, int seconds)
{
    printf("threads:");
    for (const auto &[name, secs] : ThreadCpu()) {
        auto was = before.find(name);
        double used = secs - (was != before.end() ? was->second : 0);
        if (used > 0)
            printf(" %s=%.0f%%", name.c_str(), 100.0 * used / seconds);
    }
    printf("\n");
}

// The usage text on to.
void Usage(FILE *to) { fprintf(to, "usage: media-dump --seconds N --out DIR [--settle S]\n"); }

} // namespace

int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        Usage(stdout);
        return 0;
    }
    int seconds = 0, settle = 0;
    std::string out;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return BadArgument("media-dump", argv[i]);
        if (strcmp(argv[i], "--seconds") == 0)
            seconds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--out") == 0)
            out = argv[i + 1];
        else if (strcmp(argv[i], "--settle") == 0)
            settle = atoi(argv[i + 1]);
        else
            return BadArgument("media-dump", argv[i]);
    }
    if (seconds <= 0 || settle < 0 || out.empty())
        return BadArgument("media-dump", "--seconds N > 0, --out DIR and --settle S >= 0", "needs");
    if (RootPrepare() != 0) {
        fprintf(stderr, "media-dump: cannot prepare root %s\n", RootDir().c_str());
        return 1;
    }
    VideoCfgLoad();
    VideoCfg *video = &runVideoCfg;
    if (Mpp_Init(video, &runAlarmCfg) != 0) {
        fprintf(stderr, "media-dump: media bring-up failed\n");
        return 1;
    }
    const VideoStreamInfo *streams[3] = {&video->MainStream, &video->SecondStream, &video->ThirdStream};
    int audioStream = -1;
    for (int s = 0; s < 3 && audioStream < 0; s++)
        if (streams[s]->EncodeVideo && streams[s]->EncodeAudio)
            audioStream = s;

    std::vector<std::thread> readers;
    FrameDumpResult results[3];
    int status[3] = {0, 0, 0};
    VENC_CHN_STATUS_S atStart[3] = {};
    std::atomic<bool> started[3] = {}, stop{false};
    for (int s = 0; s < 3; s++) {
        if (!streams[s]->EncodeVideo) {
            started[s] = true;
            continue;
        }
        EI_MI_VENC_QueryStatus(Ez_Get_Venc_Ch(s), &atStart[s]);
        FrameDumpParam p;
        p.stream = s;
        p.videoPath = out + "/" + kNames[s] + (streams[s]->CompressionType == 265 ? ".h265" : ".h264");
        if (s == audioStream)
            p.audioPath = out + "/audio.alaw";
        p.proceed = [s, &started, &stop](const FrameDumpResult &r) {
            if (r.videoFrames > 0)
                started[s] = true;
            return !stop;
        };
        // A reader that ends early (an error) counts as started.
        readers.emplace_back([p, s, &results, &status, &started] {
            status[s] = FrameDump_Run(p, &results[s]);
            started[s] = true;
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    auto firstFramesDue = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!(started[0] && started[1] && started[2]) && std::chrono::steady_clock::now() < firstFramesDue)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double cpu0 = CpuSeconds();
    auto threadCpu0 = ThreadCpu();
    VENC_CHN_STATUS_S before[3] = {};
    for (int s = 0; s < 3; s++)
        EI_MI_VENC_QueryStatus(Ez_Get_Venc_Ch(s), &before[s]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : readers)
        t.join();
    double cpu = CpuSeconds() - cpu0;

    int rc = 0;
    for (int s = 0; s < 3; s++) {
        if (!streams[s]->EncodeVideo)
            continue;
        const FrameDumpResult &r = results[s];
        VENC_CHN_STATUS_S st{};
        EI_MI_VENC_QueryStatus(Ez_Get_Venc_Ch(s), &st);
        // fps: frames the encoder made in the window; dumped: frames in the file.
        printf("%s: codec=H.%u size=%ux%u fps=%.2f dumped=%u audio_frames=%u dropped_at_source=%u gaps=%u "
               "torn=%u status=%d dropped_total=%u\n",
               kNames[s], streams[s]->CompressionType == 265 ? 265 : 264, streams[s]->Width, streams[s]->Height,
               double(st.u32EncodedFrames - before[s].u32EncodedFrames) / seconds, r.videoFrames, r.audioFrames,
               st.u32DroppedPics - before[s].u32DroppedPics, r.gaps, r.tornFrames, status[s],
               st.u32DroppedPics - atStart[s].u32DroppedPics);
        if (status[s] != 0)
            rc = 1;
    }
    PrintThreadCpu(threadCpu0, seconds);
    printf("process: cpu=%.1f%% rss_kb=%ld peak_rss_kb=%ld\n", 100.0 * cpu / seconds, StatusKb("VmRSS:"),
           StatusKb("VmHWM:"));
    fflush(stdout);
    // The pipeline has no orderly stop: leave without running its teardown.
    _exit(rc);
}
