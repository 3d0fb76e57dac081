// The recording search on a card of 1,000, 10,000 and 100,000 recordings
// (1-min segments, 1,440 to a day folder, all listed in the order made, the
// whole days of the first half named at GMT-5, then after a day without
// recordings the rest at GMT+8): the time of a search as
// the phone app makes it (count, then list) over the last 3 minutes and over
// the last day, and of the list of a day a playback plays from. The first
// search of a start reads the list of the order made whole; every later one
// reads only what the card's day folders of its window hold: the goal is a
// search that costs the same on a card of any size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "bench_spawn.h"
#include "libSDCardRecordMp4.h"
#include "record_layout.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kPerDay = 1440;
constexpr int kSearches = 50;
constexpr int kWest = -5 * 3600, kEast = 8 * 3600;

// Day folder i: consecutive days from 2025-01-01 (days of 28 to keep the
// dates simple).
int Day(int i) { return (2025 + i / 336) * 10000 + (1 + i / 28 % 12) * 100 + 1 + i % 28; }

int64_t UtcOfDayMinute(int day, int minute, int zone)
{
    return record_layout::UtcOfName(day, minute / 60 * 10000 + minute % 60 * 100, zone);
}

RemoteTimeDay Wire(int64_t utc)
{
    const time_t t = time_t(utc);
    tm u{};
    gmtime_r(&t, &u);
    return RemoteTimeDay{uint16_t(u.tm_year + 1900), uint8_t(u.tm_mon + 1), uint8_t(u.tm_mday), 0,
                         uint8_t(u.tm_hour),         uint8_t(u.tm_min),     uint8_t(u.tm_sec)};
}

// One search as the phone app's command makes it; -> the entries listed.
int Search(int64_t from, int64_t to, std::vector<RecordFileItem> *items)
{
    const int count = PlayBack_GetRecordFileNum(Wire(from), Wire(to));
    items->assign(size_t(std::max(count, 1)), RecordFileItem{});
    return PlayBack_GetRecordFileList(items->data(), count);
}

struct Figures {
    double firstMs = 0, searchMs = 0, daySearchMs = 0, playDayMs = 0;
    int listed = 0, dayListed = 0;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool Run(int n, Figures *fig)
{
    const BenchDir root("bench-record-search");
    if (root.Path().empty())
        return false;
    setenv("CAMAPP_ROOT", root.Path().c_str(), 1);
    const std::string video = record_layout::Root();
    std::string list;
    int lastDay = 0;
    const int west = n / 2 / kPerDay * kPerDay;
    for (int i = 0; i < n; i++) {
        const int zone = i < west ? kWest : kEast;
        if (i == 0 || i == west)
            list += record_layout::MadeZoneLine(zone) + "\n";
        const int minute = i % kPerDay, dayIndex = i / kPerDay + (west > 0 && i >= west ? 1 : 0);
        char day[16];
        snprintf(day, sizeof day, "%08d", Day(dayIndex));
        record_layout::RecName r{minute / 60 * 10000 + minute % 60 * 100, minute / 60 * 10000 + minute % 60 * 100 + 59,
                                 0};
        const std::string name = record_layout::RecordingName(r);
        if (minute == 0)
            std::filesystem::create_directories(video + "/" + day);
        std::ofstream(video + "/" + day + "/" + name) << "x";
        list += record_layout::MadeEntry(day, name) + "\n";
        lastDay = Day(dayIndex);
    }
    std::ofstream(record_layout::MadeOrderPath()) << list;
    const int lastMinute = (n - 1) % kPerDay;
    const int64_t newest = UtcOfDayMinute(lastDay, lastMinute, kEast);
    std::vector<RecordFileItem> items;
    auto t0 = Clock::now();
    fig->listed = Search(newest - 179, newest, &items);
    fig->firstMs = Ms(Clock::now() - t0);
    std::vector<double> recent, days, plays;
    for (int s = 0; s < kSearches; s++) {
        t0 = Clock::now();
        const int listed = Search(newest - 179, newest, &items);
        recent.push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        fig->dayListed = Search(newest - 86399, newest, &items);
        days.push_back(Ms(Clock::now() - t0));
        std::vector<RecordDayFile> files;
        t0 = Clock::now();
        PlayBack_ListFiles(newest - 86399, newest + 1, &files);
        plays.push_back(Ms(Clock::now() - t0));
        if (listed != fig->listed || files.size() != size_t(fig->dayListed))
            return false;
    }
    fig->searchMs = Median(recent);
    fig->daySearchMs = Median(days);
    fig->playDayMs = Median(plays);
    return fig->listed == 3;
}

} // namespace

int main(int argc, char **argv)
{
    BenchCommandLine(argc, argv,
                     "The recording search on cards of 1,000, 10,000 and 100,000 recordings made in two zones: the\n"
                     "phone app's search over the last 3 minutes and over the last day, and a playback's day. Last "
                     "line:\n  record_search recordings=100000 first_search_ms=<n> search_3min_ms=<n> ...");
    FILE *out = FiguresOutput(); // the search's console lines to standard error
    if (out == nullptr)
        return 1;
    fprintf(out, "%d searches a card after the first, each the count and the list of a window\n", kSearches);
    for (int n : {1000, 10000, 100000}) {
        Figures f;
        const bool ran = Run(n, &f);
        if (ran)
            fprintf(out,
                    "record_search recordings=%d first_search_ms=%.2f search_3min_ms=%.2f listed=%d "
                    "search_day_ms=%.2f day_listed=%d playback_day_ms=%.2f\n",
                    n, f.firstMs, f.searchMs, f.listed, f.daySearchMs, f.dayListed, f.playDayMs);
        fflush(out);
        if (!ran) {
            fprintf(stderr, "search of %d recordings failed (not the 3 recordings of the last 3 minutes)\n", n);
            return 1;
        }
    }
    fclose(out);
    return 0;
}
