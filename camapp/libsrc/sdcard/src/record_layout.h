// The recordings' layout on the card, shared by the recorder, its deletion
// and the search: "/mnt/sdcard/video/YYYYMMDD/HHMMSS-hhmmss-TTTT.mp4" (local
// times; end 000000 while the segment is written; TTTT 0000 continuous, 0001
// alarm). A clock set back can make a name again that a recording already
// has: the later recording takes the next number of the same parity (0002,
// 0004, ... continuous; 0003, ... alarm), so TTTT is type + 2 x copy. Names
// are matched exactly: anything else on the card is left alone.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// first copy number (from 0) whose name is free, and adds it to the order
// made (below) with zone, the zone (seconds east of UTC) its name's times
// are in. Never replaces a file, also when another writer takes a name
// meanwhile, nor where the file system cannot refuse to replace in a rename.
// -> the new path, or "" (errno set) when the file could not be moved.
std::string MoveToFreeName(const std::string &from, const std::string &dir, RecName r, int zone);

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
    long long size = 0; // bytes; 0 for the placeholder of a name being given
};
// Recordings of a day folder by start time (then name); *ok false when the
// folder cannot be read.
std::vector<Recording> SortedRecordings(const std::string &dir, bool *ok = nullptr);

// The order in which the recordings were made, kept on the card beside their
// folder in "/mnt/sdcard/.video_order" (sandboxed; the folder holds only
// recordings): a line "YYYYMMDD/HHMMSS-hhmmss-TTTT.mp4" for each recording as
// it gets its final name (MoveToFreeName). The names come from
// the clock, which can be set back (a wrong set, bad NTP, a lost real-time
// clock): only this order tells which recording is the oldest. A recording it
// does not list was made before it was kept (or elsewhere), or its line was
// lost (a power cut mid-append): it goes before the listed ones only when its
// name is older than the oldest listed recording's, so that a lost line never
// makes a new recording go first. A last line a power cut left unfinished is
// ended before the list is used or added to; where it begins the entry of
// exactly one finished recording on the card that the list lacks, it is that
// recording's, the last made, and is completed in place.
//
// Names are in the local time of the camera's zone, which can change: the
// list also keeps the zone each recording was named in, as a line "zone
// +05:45" (hours and minutes east of UTC) before the first entry named in a
// zone other than the one the list last told, written in the same append.
// A recording's true time is its name's time less that zone. The list is
// read once and then where it grew, so that knowing a recording's zone
// costs the same on a card of any size.
std::string MadeOrderPath();
// Day folder name and recording name -> the entry.
std::string MadeEntry(const std::string &day, const std::string &name);
// The zone of an entry the list does not tell (recordings made before it
// kept zones).
constexpr int kNoZone = INT32_MIN;
// Zones reach no further from UTC (seconds).
constexpr int kMaxZoneEast = 14 * 3600;
// The zone line of zone east (seconds east of UTC, whole minutes).
std::string MadeZoneLine(int east);
// A zone line's zone; false for any other line (as MadeZoneLine writes it:
// "-00:00" and zones beyond 14 hours are none).
bool ParseMadeZoneLine(const std::string &line, int *east);
// The entries of a list's text in order; lines that are not an entry (a
// damaged or foreign file, a line a power cut left unfinished) are skipped.
// zones (may be null) gets each entry's zone: the last zone line before it,
// kNoZone before the first.
std::vector<std::string> ParseMadeOrder(const std::string &text, std::vector<int> *zones = nullptr);
// An entry's line: the entry and its end.
constexpr size_t kMadeLineBytes = 32;
// The last line of a list whose last bytes are tail (its last
// kMadeLineBytes, or all of it from its start when atStart). -> false when
// the line is whole (or the list empty). True when a power cut left it
// unfinished; *cut is then the part of it that may be completed: the bytes
// after the last line end when they name an entry's day folder and its '/'
// ("YYYYMMDD/", a plausible date) and are shorter than a line, else "" (a
// line end alone ends it).
bool CutLastLine(const std::string &tail, bool atStart, std::string *cut);
// Whether entry may be what the cut line cut (a CutLastLine result) began:
// the cut names a day folder and entry begins with all of it.
bool CutBegins(const std::string &cut, const std::string &entry);
// The date-time of an entry's name as day x 1000000 + start (HHMMSS).
int64_t MadeKey(const std::string &entry);
// An entry as one number, so that the deletion's copy of a list of 100,000
// takes a few MB: the day (18 bits, from January 1970 in months of 31 days),
// the start and end (17 bits each, seconds of the day) and the copy number
// (12 bits). False for an entry that does not fit (a day after 2674-09-08, a copy
// number above 4095): its recording then counts as one the list lacks.
bool PackMadeEntry(const std::string &entry, uint64_t *out);
// The entry that PackMadeEntry packed.
std::string UnpackMadeEntry(uint64_t packed);

// The deletion's side of the list. It is read once into memory and then
// only where it grew (a list changed on the card otherwise is read again),
// recordings are taken from its oldest end and the file is rewritten only
// when the lines of deleted recordings outgrow the rest: a deletion costs
// the same on a card of any size, and the list's lock, which the naming of
// each recording takes, is held for the list's own changes alone.

// The oldest listed recording still on the card (each name at its last
// place); false when there is none.
bool OldestMade(std::string *entry);
// Whether the list holds the entry (at a place not yet taken).
bool IsMade(const std::string &entry);
enum class MadeVisit { Skip, Took };
// Offers the listed recordings still on the card, oldest made first, to
// visit until it answers Took (it removed that recording, which leaves the
// list). -> whether one was taken.
bool TakeOldestMade(const std::function<MadeVisit(const std::string &entry)> &visit);
// The zones the recordings of entries were named in, in their order: each
// as the list tells it; for one the list does not tell (not listed, or
// listed before the list kept zones) the earliest zone the list tells, else
// otherwise.
std::vector<int> MadeZones(const std::vector<std::string> &entries, int otherwise);
// Reads the list when it was not read yet and ends a last line a power cut
// left unfinished: once the card is in use.
void CleanMadeOrder();
// The true UTC (seconds since 1970) of a time of a recording's name: day
// folder YYYYMMDD and HHMMSS in the zone east.
int64_t UtcOfName(int day, int hhmmss, int east);
// Seconds from start to end (HHMMSS); an end earlier than the start in hour 0
// ran past midnight.
int FileNameToSec(int start, int end);

// Notes the recording last opened for playback (its file name): the
// oldest-first deletion spares it.
void NotePlaybackFile(const std::string &name);

} // namespace record_layout
