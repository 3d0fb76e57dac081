// CPU share of the detection threads (grabber, motion, human/face,
// person/vehicle, fence) at the default settings, with the scripted detectors
// on the synthetic scene and with the OpenCV detectors on opencv-doc's
// pedestrian clip; also what the OpenCV mode sees of that clip. Each mode runs
// in a child process of its own (the mode is read when the detectors open),
// bench_detect --mode MODE, its sandbox root in the parent's folder.
//
// Output: one line per mode, then
//   detect opencv_cpu_percent=<n> scripted_cpu_percent=<n>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
#include "bench_cli.h"
#include "bench_spawn.h"
#include "ez_nna.h"
#include "mpp_sdk.h"
#include "root_path.h"
#include "sample_nna_frame.h"

namespace {

const char *const kClip = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kSeconds = 15;

// CPU ticks of this process's detection threads.
long DetectionTicks()
{
    long ticks = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = "";
        if (FILE *f = fopen((base + "/comm").c_str(), "r")) {
            if (fgets(comm, sizeof comm, f) == nullptr)
                comm[0] = '\0';
            fclose(f);
        }
        if (strncmp(comm, "Ez_", 3) != 0 && strncmp(comm, "SAMPLE_FENCE", 12) != 0 && strncmp(comm, "s_frame", 7) != 0)
            continue;
        if (FILE *f = fopen((base + "/stat").c_str(), "r")) {
            char buf[1024];
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            buf[n] = '\0';
            fclose(f);
            // Fields after the name: state is 3rd; utime and stime are 14th and 15th.
            const char *p = strrchr(buf, ')');
            long utime = 0, stime = 0;
            if (p != nullptr &&
                sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2)
                ticks += utime + stime;
        }
    }
    closedir(d);
    return ticks;
}

// One mode in this process: the media pipeline with the detectors, a
// consumer of the bench's own counting what the human/face channel sees.
int RunMode(const char *mode)
{
    BenchDir root("bench-detect");
    if (root.Path().empty())
        return 1;
    setenv("CAMAPP_ROOT", root.Path().c_str(), 1);
    setenv("CAMAPP_DETECTORS", mode, 1);
    if (strcmp(mode, "opencv") == 0)
        setenv("CAMAPP_VIDEO_SOURCE", kClip, 1);
    if (RootPrepare() != 0)
        return 1;
    VideoCfgLoadDef();
    runVideoCfg.MainStream.Width = 640, runVideoCfg.MainStream.Height = 360;
    runVideoCfg.SecondStream.Width = 320, runVideoCfg.SecondStream.Height = 180;
    if (Mpp_Init(&runVideoCfg, &runAlarmCfg) != 0)
        return 1;
    sleep(2); // the supervisor starts the detectors
    long ticks0 = DetectionTicks();
    SAMPLE_NNA_FRAME_CFG_S cfg{5};
    SAMPLE_NNA_SmartFrame_Register(0, 2, 0, &cfg);
    EI_NNA_HT_CONFIG_S ht{};
    ht.s32Width = int32_t(runVideoCfg.ThirdStream.Width);
    ht.s32Height = int32_t(runVideoCfg.ThirdStream.Height);
    EI_NNA_HT_CreateChn(2, &ht);
    auto *humans = new NNA_HFD_RESULT_S{};
    auto *targets = new NNA_HT_RESULT_S{};
    int frames = 0, detections = 0;
    std::set<int> ids;
    for (time_t end = time(nullptr) + kSeconds; time(nullptr) < end;) {
        SAMPLE_NNA_FRAME_S *f = nullptr;
        if (SAMPLE_NNA_SmartFrame_Get(0, 2, 0, &f) != 0)
            continue;
        *humans = {};
        *targets = {};
        if (MAI_Smart_HumanfaceDetGetResults(0, &f->stImage, humans) == 0) {
            frames++;
            detections += humans->s32HumNum;
            if (MAI_Smart_HT_DetGetResults(2, &f->stImage, humans, targets) == 0)
                for (int i = 0; i < targets->s32Num; i++)
                    ids.insert(targets->astTarget[i].s32Id);
        }
        SAMPLE_NNA_SmartFrame_Release(f);
    }
    long ticks = DetectionTicks() - ticks0;
    double seconds = kSeconds + 0.0;
    double percent = 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
    printf("detect_mode mode=%s cpu_percent=%.1f frames=%d humans_per_frame=%.2f tracks=%zu\n", mode, percent, frames,
           frames ? double(detections) / frames : 0.0, ids.size());
    fflush(stdout);
    root.Remove();
    _exit(0); // the pipeline's threads never stop
}

// Runs one mode in a child, its output in the folder; its cpu_percent
// figure, or -1.
double Child(const std::string &dir, const char *mode)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    const std::string log = dir + "/" + mode + ".out";
    const pid_t pid = SpawnLogged({self, "--mode", mode}, log);
    if (pid < 0 || waitpid(pid, nullptr, 0) != pid)
        return -1;
    double percent = -1;
    std::istringstream out(ReadFile(log));
    for (std::string line; std::getline(out, line);)
        if (line.rfind("detect_mode ", 0) == 0) {
            printf("%s\n", line.c_str());
            if (const size_t at = line.find("cpu_percent="); at != std::string::npos)
                percent = atof(line.c_str() + at + 12);
        }
    return percent;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--mode") == 0)
        return RunMode(argv[2]);
    BenchCommandLine(argc, argv,
                     "CPU share of the detection threads at the default settings, the scripted detectors on the "
                     "synthetic\nscene and the OpenCV ones on opencv-doc's pedestrian clip, each mode in a child "
                     "process. Last line:\n  detect opencv_cpu_percent=<n> scripted_cpu_percent=<n>");
    const BenchDir dir("bench-detect");
    if (dir.Path().empty())
        return 1;
    // The children make their roots in the folder: a stop removes them too.
    setenv("TMPDIR", dir.Path().c_str(), 1);
    double scripted = Child(dir.Path(), "scripted");
    double opencv = Child(dir.Path(), "opencv");
    printf("detect opencv_cpu_percent=%.1f scripted_cpu_percent=%.1f\n", opencv, scripted);
    return scripted < 0 || opencv < 0;
}
