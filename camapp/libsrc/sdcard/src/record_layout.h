// The recordings' layout on the card, shared by the recorder, its deletion
// and the search: "/mnt/sdcard/video/YYYYMMDD/HHMMSS-hhmmss-TTTT.mp4" (local
// times; end 000000 while the segment is written; TTTT 0000 continuous, 0001
// alarm). A clock set back can make a name again that a recording already
// has: the later recording takes the next number of the same parity (0002,
// 0004, ... continuous; 0003, ... alarm), so TTTT is type + 2 x copy. Names
// are matched exactly: anything else on the card is left alone.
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
    int type = 0;  // 0 continuous, 1 alarm
    int copy = 0;  // n: the n-th later recording of the same name
};
// "HHMMSS-hhmmss-TTTT.mp4" with valid times; false otherwise.
bool ParseRecording(const std::string &name, RecName *out);
std::string RecordingName(const RecName &r);
// Gives the file at from the name of recording r in folder dir, with the
// first copy number (from 0) whose name is free. Never replaces a file, also
// when another writer takes a name meanwhile, nor where the file system
// cannot refuse to replace in a rename. -> the new path, or "" (errno set)
// when the file could not be moved.
std::string MoveToFreeName(const std::string &from, const std::string &dir, RecName r);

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
