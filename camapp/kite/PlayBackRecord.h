// Remote playback of the SD-card recordings: search by time window, the day
// folders, and one playback per viewer session. A playback runs on a thread
// of its own with a second AV server on a free channel of the session; it
// plays the recordings of one day (the camera zone's) in the order of their
// true starts, each frame at the time its recorded sample says, and is
// paused, resumed, moved and stopped from the command channel that started
// it.
//
// Times on the wire are UTC (RemoteTimeDay); recordings are named in the
// local time of the zone in force when each was made, and the recording
// search gives each one's true start.
#pragma once
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "CalendarTime.h"
#include "kite_server.h"
#include "libSDCardRecordMp4.h"

constexpr int kPlaybackSessions = 10; // session ids 0..9
constexpr int kSearchPacketSize = 828;
constexpr int kSearchPacketEntries = 50;
constexpr int kDayListReplySize = 1008;

enum PlaybackState : int8_t { PLAYST_IDLE = 0, PLAYST_STOP = 1, PLAYST_PLAY = 2, PLAYST_PAUSE = 3 };

// Playback control commands (0x31A).
enum PlaybackCommand : uint32_t { PLAYBACK_CMD_PAUSE = 0, PLAYBACK_CMD_STOP = 1, PLAYBACK_CMD_START = 16 };
// Playback replies (0x31B): three 32-bit words, the first of them.
enum PlaybackReply : uint32_t {
    PLAYBACK_STARTED = 16,
    PLAYBACK_PAUSED = 0,
    PLAYBACK_OPEN_FAILED = 1,
    PLAYBACK_END = 7
};

// One playback per P2P session. The handlers and the playback thread share
// it under lock; the thread waits on wake (pause, pacing) so a stop, pause
// or seek takes effect at once.
struct PlaybackSession {
    std::mutex lock;
    std::condition_variable wake;
    int8_t state = PLAYST_IDLE;
    uint8_t channel = 0;   // KCL channel of the playback AV server
    bool run = false;      // the thread may go on
    int cmdAvIndex = -1;   // AV channel that started the playback; -1 once it ended
    int sid = -1;          // P2P session
    int avIndex = -1;      // playback AV server while open
    bool starting = false; // the thread waits for the viewer on the playback channel
    bool holdsFile = false;
    int length = 0;        // s, the open recording's
    int jump = 0;          // s into the file the next open starts at
    bool openFile = false; // the thread opens files[fileIndex] next
    bool seekOpen = false; // that open starts at the first key frame at or after jump (else at or before)
    int64_t start = 0;     // UTC start of the playback
    int type = -1;         // type of the listed recording asked for; -1 not said
    int nth = 0;           // its order among those of that type and start
    int fileIndex = 0;
    std::vector<RecordDayFile> files; // the day's recordings
    std::thread thread;
};

// The sessions, indexed by the P2P session id.
extern PlaybackSession *const PlayBackInfoManage;

// Stops every playback and sets the table back to no sessions (command
// channel and session id -1).
void AppPlayBack_Init();
// The command channel avIndex went away: every playback it started is told
// to stop (its thread ends on its own).
void AppPlayBack_Disconnect(int avIndex);
// The length in seconds of the recording the session *sid plays, -1 for no
// such session.
int AppPlayBack_GetRecordFileTimeLen(const int *sid);

// ---- the five commands ------------------------------------------------------
// 0x33A: replies 0x33B with 12 zero bytes; the send result.
int Orv_GetRecordFileTimeLen(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// 0x318: AppPlayBack_SearchRecordFile for the caller's session.
int Orv_GetRecordFileInfo(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// 0xB019: replies 0xB020 with the day folders; 1, or -1 without a reply when
// the card's folder cannot be read.
int Orv_GetRecordFileNaMe(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// 0x31A: AppPlayBack_Control; 0.
int Orv_PlayBackControl(int avIndex, const void *request, int length, int command, KiteSessionClient *client);
// 0x33C: moves the playback to the position (seconds from its start, signed
// 32-bit at offset 12) and replies 0x33D with 4 zero bytes.
int Orv_PlayBackProgress(int avIndex, const void *request, int length, int command, KiteSessionClient *client);

// ---- playback operations ------------------------------------------------------
// Searches the window of a 0x318 request and sends the result packets (828
// bytes each, 50 entries at most, UTC times): 1 when packets were sent, 0
// otherwise (no card folder: no reply; nothing found or a time out of range:
// one 28-byte zero reply).
int AppPlayBack_SearchRecordFile(int sid, int avIndex, const void *request);
// Start (16), pause/resume (0) or stop (1) of a 0x31A request: 0, 3 (start
// reply not sent), 4 (nothing to pause), 5 (pause reply not sent). A start
// plays from the time at offset 12; the 12 bytes from there may hold a whole
// listed entry as the search sent it (time, type, status 1, order), and then
// the recording of that type and order among those that start at that time
// is taken before another.
int AppPlayBack_Control(int avIndex, const void *request, KiteSessionClient *client);
// Moves the playback started from avIndex: 0, or 2 when no recording of the
// day covers or follows the position.
int AppPlayBack_SetProgress(int progress, int avIndex);

// ---- steps, shared with the tests -------------------------------------------------
// The finished recordings that start on the day (in the camera's zone) of
// the UTC time `at`; -1 when the card's folder cannot be read.
int AppPlayBack_ScanFileList(int64_t at, std::vector<RecordDayFile> *files);
// The mean length in microseconds of an open recording's video samples,
// measured from its fifth sample on over 2 s of video (or up to its last
// sample): 0 when it has fewer than five samples or a sample's length cannot
// be read.
uint64_t GetVideoFrameDuration(Mp4MuxHandle *h);
// Seconds from start to end (HHMMSS), past midnight as in the list.
int AppPlayBack_FileNameToSec(int start, int end);
// Index of the recording to play from `target` (UTC): one that starts then
// (of type `type` before others, the nth of that type, or the last when
// fewer; type -1: any, the first listed), else the one that holds it, [start,
// end), the latest to start of several (*jump: the seconds into it), else
// the first one that starts after it; -1 when there is none. *jump is 0 but
// in the second case.
int AppPlayBack_FindFile(const std::vector<RecordDayFile> &files, int64_t target, int type, int nth, int *jump);
// The search reply packets for n entries (n > 0). An entry's reserved bytes
// carry its order among the listed recordings of its start second and type
// (16-bit; 0 but after the clock was set back).
std::vector<std::array<uint8_t, kSearchPacketSize>> AppPlayBack_SearchPackets(const RecordFileItem *items, int n);
// The day-folder reply: "YYYYMMDD:" per folder in date order, at most 111;
// -1 when the card's folder cannot be read, else the folders listed.
int AppPlayBack_DayList(uint8_t (&reply)[kDayListReplySize]);
// A wire date-time (8 bytes) as a CalendarTime; false when it names no real
// time (month 13, 31 February, hour 24...).
bool AppPlayBack_WireTime(const uint8_t *wire, CalendarTime *out);
