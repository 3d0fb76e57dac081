// The recordings' layout on the card, shared by the recorder, its deletion
// and the search: "/mnt/sdcard/video/YYYYMMDD/HHMMSS-hhmmss-TTTT.mp4" (local
// times; end 000000 while the segment is written; TTTT 0000 continuous, 0001
// alarm). Names are matched exactly: anything else on the card is left alone.
#pragma once
#include <string>
#include <vector>

namespace record_layout {

// Sandboxed "/mnt/sdcard/video".
std::string Root();

// "YYYYMMDD" with a plausible date -> its number; false otherwise.
bool ParseDay(const std::string &name, int *day);

struct RecName {
    int start = 0; // HHMMSS
    int end = 0;   // HHMMSS, 0 while written
    int type = 0;
};
// "HHMMSS-hhmmss-TTTT.mp4" with valid times; false otherwise.
bool ParseRecording(const std::string &name, RecName *out);
std::string RecordingName(int start, int end, int type);

struct DayFolder {
    int day;
    std::string name;
};
// Day folders below root in date order (empty when root cannot be read;
// *ok false then).
std::vector<DayFolder> SortedDays(const std::string &root, bool *ok = nullptr);

struct Recording {
    RecName rec;
    std::string name;
};
// Recordings of a day folder by start time (then name); *ok false when the
// folder cannot be read.
std::vector<Recording> SortedRecordings(const std::string &dir, bool *ok = nullptr);

// Seconds from start to end (HHMMSS); an end earlier than the start in hour 0
// ran past midnight.
int FileNameToSec(int start, int end);

// Notes the recording last opened for playback (its file name): the
// oldest-first deletion spares it.
void NotePlaybackFile(const std::string &name);

} // namespace record_layout
