// The oldest-first deletion on a full card of 1,000, 10,000 and 100,000
// recordings (1-min segments, 1,440 to a day folder, all listed in the order
// made): the time of one pass, which deletes one recording, and the longest
// wait of the segment hand-over's naming (the rename to the final name and
// the line in the list) while passes run back to back. The recorder must
// never stall for a pass: the goal is a wait under one frame (40 ms) at
// 100,000 recordings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libSDCardRecordMp4.h"
#include "record_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kPerDay = 1440;
int g_passes = 200; // a card; the first argument sets another count

std::string DayName(int i)
{
    // Consecutive days from 2025-01-01 (days of 28 to keep the dates simple).
    char day[16];
    snprintf(day, sizeof day, "%04d%02d%02d", 2025 + i / 336, 1 + i / 28 % 12, 1 + i % 28);
    return day;
}

std::string RecordingName(int minute)
{
    record_layout::RecName r{minute / 60 * 10000 + minute % 60 * 100, minute / 60 * 10000 + minute % 60 * 100 + 59, 0};
    return record_layout::RecordingName(r);
}

struct Figures {
    double firstPassMs = 0, passMedianMs = 0, passMaxMs = 0, handoverMaxMs = 0;
    int handovers = 0;
};

// A card of n recordings under a new root; then g_passes passes while a
// recorder thread hands over a segment every 5 ms.
bool Run(int n, Figures *fig)
{
    char root[] = "/tmp/bench-record-delete-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return false;
    setenv("CAMAPP_ROOT", root, 1);
    const std::string video = record_layout::Root();
    std::string list;
    for (int i = 0; i < n; i++) {
        const std::string day = DayName(i / kPerDay), name = RecordingName(i % kPerDay);
        if (i % kPerDay == 0)
            std::filesystem::create_directories(video + "/" + day);
        std::ofstream(video + "/" + day + "/" + name) << "x";
        list += record_layout::MadeEntry(day, name) + "\n";
    }
    std::ofstream(record_layout::MadeOrderPath()) << list;
    const std::string today = video + "/" + DayName(n / kPerDay + 1);
    std::filesystem::create_directories(today);

    std::atomic<bool> stop{false};
    std::vector<double> waits;
    std::thread recorder([&] {
        for (int s = 0; !stop; s++) {
            const int minute = s % kPerDay;
            record_layout::RecName open{minute / 60 * 10000 + minute % 60 * 100, 0, 0};
            const std::string from = today + "/" + record_layout::RecordingName(open);
            std::ofstream(from) << "segment";
            record_layout::RecName done = open;
            done.end = open.start + 1;
            const auto t0 = Clock::now();
            const std::string to = record_layout::MoveToFreeName(from, today, done);
            waits.push_back(Ms(Clock::now() - t0));
            if (to.empty())
                unlink(from.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<double> passes;
    for (int p = 0; p < g_passes; p++) {
        const auto t0 = Clock::now();
        if (Record_DelRecordFile() != 1)
            break;
        passes.push_back(Ms(Clock::now() - t0));
    }
    stop = true;
    recorder.join();
    std::filesystem::remove_all(root);
    if (passes.size() != size_t(g_passes) || waits.empty())
        return false;
    fig->firstPassMs = passes.front();
    fig->passMaxMs = *std::max_element(passes.begin(), passes.end());
    std::sort(passes.begin(), passes.end());
    fig->passMedianMs = passes[passes.size() / 2];
    fig->handoverMaxMs = *std::max_element(waits.begin(), waits.end());
    fig->handovers = int(waits.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_passes = std::max(1, atoi(argv[1]));
    // The deletion's console lines go to standard error; the figures stay on
    // standard output, last.
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 1;
    std::vector<std::pair<int, Figures>> results;
    for (int n : {1000, 10000, 100000}) {
        Figures f;
        if (!Run(n, &f)) {
            fprintf(stderr, "run of %d recordings failed\n", n);
            return 1;
        }
        results.emplace_back(n, f);
    }
    fprintf(out, "%d passes a card, each deleting one recording; the hand-over names a segment every 5 ms meanwhile\n",
            g_passes);
    for (auto &[n, f] : results)
        fprintf(out,
                "record_delete_pass recordings=%d pass_ms=%.2f pass_max_ms=%.2f first_pass_ms=%.2f "
                "handovers=%d handover_max_wait_ms=%.2f\n",
                n, f.passMedianMs, f.passMaxMs, f.firstPassMs, f.handovers, f.handoverMaxMs);
    fclose(out);
    return 0;
}
