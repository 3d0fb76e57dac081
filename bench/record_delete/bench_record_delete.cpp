// The oldest-first deletion on a full card of 1,000, 10,000 and 100,000
// recordings (1-min segments, 1,440 to a day folder, all listed in the order
// made): the time of one pass, which deletes one recording, and the longest
// wait of the segment hand-over's naming (the rename to the final name and
// the line in the list) while passes run back to back. The list also holds
// the lines of recordings deleted since its last compaction, as many as it
// lists on the card and a few more, as a camera's does when the next one is
// due: one of the first passes of each round compacts it, the rounds of a
// card each starting from such a list (as after another start). The
// recorder must never stall for a pass nor a compaction: the goal is a wait
// under one frame (40 ms) at 100,000 recordings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_cli.h"
#include "bench_spawn.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kPerDay = 1440;
int g_passes = 200; // a card; the first argument sets another count
constexpr int kRounds = 4;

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
    double firstPassMs = 0, passMedianMs = 0, passMaxMs = 0, handoverMaxMs = 0, handoverMaxInCompactingMs = 0;
    int handovers = 0, compactions = 0, handoversInCompacting = 0;
};

// The lines of n recordings deleted long ago (2024, before the card's
// first day), which the next compaction drops, and those of the list.
void WriteListWithDeletedFront(int n, const std::string &lines)
{
    std::string list;
    for (int i = 0; i < n; i++)
        list += record_layout::MadeEntry("2024" + DayName(i / kPerDay).substr(4), RecordingName(i % kPerDay)) + "\n";
    const std::string path = record_layout::MadeOrderPath();
    std::ofstream(path + ".bench") << list << lines;
    std::filesystem::rename(path + ".bench", path);
}

ino_t ListInode()
{
    struct stat st {};
    return stat(record_layout::MadeOrderPath().c_str(), &st) == 0 ? st.st_ino : 0;
}

// A card of n recordings under a new root; then g_passes passes, in rounds,
// while a recorder thread hands over a segment every 5 ms.
bool Run(int n, Figures *fig)
{
    // A card of 100,000 recordings is hundreds of MB: a stop removes it too.
    const BenchDir root("bench-record-delete");
    if (root.Path().empty())
        return false;
    setenv("CAMAPP_ROOT", root.Path().c_str(), 1);
    const std::string video = record_layout::Root();
    std::string list;
    for (int i = 0; i < n; i++) {
        const std::string day = DayName(i / kPerDay), name = RecordingName(i % kPerDay);
        if (i % kPerDay == 0)
            std::filesystem::create_directories(video + "/" + day);
        std::ofstream(video + "/" + day + "/" + name) << "x";
        list += record_layout::MadeEntry(day, name) + "\n";
    }
    // Deleted lines 5 % more than those listed on the card (and than the
    // 64 KB a compaction waits for): one of the round's first passes
    // compacts, also when the first pass's walk over them takes long.
    const int deleted = std::max(n, 2048) * 21 / 20;
    WriteListWithDeletedFront(deleted, list);
    const std::string today = video + "/" + DayName(n / kPerDay + 1);
    std::filesystem::create_directories(today);

    struct Handover {
        Clock::time_point from, to;
    };
    std::atomic<bool> stop{false};
    std::mutex recorderMu; // held by a hand-over; by the bench to set the next round's list
    std::vector<Handover> handovers;
    std::thread recorder([&] {
        for (int s = 0; !stop; s++) {
            {
                std::lock_guard<std::mutex> lk(recorderMu);
                const int minute = s % kPerDay;
                record_layout::RecName open{minute / 60 * 10000 + minute % 60 * 100, 0, 0};
                const std::string from = today + "/" + record_layout::RecordingName(open);
                std::ofstream(from) << "segment";
                record_layout::RecName done = open;
                done.end = open.start + 1;
                const auto t0 = Clock::now();
                const std::string to = record_layout::MoveToFreeName(from, today, done, 8 * 3600);
                handovers.push_back({t0, Clock::now()});
                if (to.empty())
                    unlink(from.c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct Compaction {
        Clock::time_point from, to;
    };
    std::vector<double> passes;
    std::vector<Compaction> compactions;
    const int perRound = std::max(1, g_passes / kRounds);
    for (int p = 0; p < g_passes; p++) {
        if (p > 0 && p % perRound == 0) {
            std::lock_guard<std::mutex> lk(recorderMu);
            std::ifstream in(record_layout::MadeOrderPath());
            WriteListWithDeletedFront(deleted, std::string(std::istreambuf_iterator<char>(in), {}));
        }
        const ino_t was = ListInode();
        const auto t0 = Clock::now();
        if (Record_DelRecordFile() != 1)
            break;
        const auto t1 = Clock::now();
        passes.push_back(Ms(t1 - t0));
        if (ListInode() != was)
            compactions.push_back({t0, t1});
    }
    stop = true;
    recorder.join();
    if (passes.size() != size_t(g_passes) || handovers.empty() ||
        compactions.size() < size_t(std::min(kRounds, g_passes)))
        return false;
    fig->firstPassMs = passes.front();
    fig->passMaxMs = *std::max_element(passes.begin(), passes.end());
    std::sort(passes.begin(), passes.end());
    fig->passMedianMs = passes[passes.size() / 2];
    fig->handovers = int(handovers.size());
    fig->compactions = int(compactions.size());
    for (const Handover &h : handovers) {
        const double ms = Ms(h.to - h.from);
        fig->handoverMaxMs = std::max(fig->handoverMaxMs, ms);
        if (std::any_of(compactions.begin(), compactions.end(),
                        [&](const Compaction &c) { return h.from < c.to && h.to > c.from; })) {
            fig->handoversInCompacting++;
            fig->handoverMaxInCompactingMs = std::max(fig->handoverMaxInCompactingMs, ms);
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    g_passes = int(BenchCommandLine(argc, argv,
                                    "The oldest-first deletion on full cards of 1,000, 10,000 and 100,000 recordings: "
                                    "PASSES (200) passes a card,\neach deleting one recording, and the longest wait "
                                    "of the segment hand-over's naming meanwhile. Last line:\n"
                                    "  record_delete_pass recordings=100000 pass_ms=<n> ... "
                                    "handover_max_wait_ms=<n> ...",
                                    {{"PASSES", 200, 1, 1000000}})[0]);
    FILE *out = FiguresOutput(); // the deletion's console lines to standard error
    if (out == nullptr)
        return 1;
    std::vector<std::pair<int, Figures>> results;
    for (int n : {1000, 10000, 100000}) {
        Figures f;
        if (!Run(n, &f)) {
            fprintf(stderr, "run of %d recordings failed (a pass deleted nothing, or a round compacted nothing)\n", n);
            return 1;
        }
        results.emplace_back(n, f);
    }
    fprintf(out,
            "%d passes a card in %d rounds, each deleting one recording, a list compacted in each round; the "
            "hand-over names a segment every 5 ms meanwhile\n",
            g_passes, kRounds);
    for (auto &[n, f] : results)
        fprintf(out,
                "record_delete_pass recordings=%d pass_ms=%.2f pass_max_ms=%.2f first_pass_ms=%.2f "
                "handovers=%d handover_max_wait_ms=%.2f compactions=%d compacting_pass_handovers=%d "
                "compacting_pass_handover_max_wait_ms=%.2f\n",
                n, f.passMedianMs, f.passMaxMs, f.firstPassMs, f.handovers, f.handoverMaxMs, f.compactions,
                f.handoversInCompacting, f.handoverMaxInCompactingMs);
    fclose(out);
    return 0;
}
