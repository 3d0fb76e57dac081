// CPU share of the detection threads (grabber, motion, human/face,
// person/vehicle, fence) at the default settings, with the scripted detectors
// on the synthetic scene and with the OpenCV detectors on opencv-doc's
// pedestrian clip; also what the OpenCV mode sees of that clip. Each mode runs
// in a child process of its own (the mode is read when the detectors open).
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
#include <string>

#include "Cfg_Alarm.h"
#include "Cfg_Video.h"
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
    char root[] = "/tmp/bench-detect-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    setenv("CAMAPP_ROOT", root, 1);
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
    std::string rm = std::string("rm -rf ") + root;
    _exit(system(rm.c_str()) == 0 ? 0 : 1); // the pipeline's threads never stop
}

// Runs one mode in a child; its cpu_percent figure, or -1.
double Child(const char *self, const char *mode)
{
    std::string cmd = std::string(self) + " " + mode;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char line[512];
    double percent = -1;
    while (fgets(line, sizeof line, p) != nullptr)
        if (strncmp(line, "detect_mode ", 12) == 0) {
            fputs(line, stdout);
            if (const char *c = strstr(line, "cpu_percent="))
                percent = atof(c + 12);
        }
    pclose(p);
    return percent;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2)
        return RunMode(argv[1]);
    double scripted = Child(argv[0], "scripted");
    double opencv = Child(argv[0], "opencv");
    printf("detect opencv_cpu_percent=%.1f scripted_cpu_percent=%.1f\n", opencv, scripted);
    return scripted < 0 || opencv < 0;
}
