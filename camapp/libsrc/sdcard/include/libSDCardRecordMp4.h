// SD-card MP4 recorder: records one encoder stream with its A-law audio into
// MP4 segments on the card, continuously or in alarm segments, deletes the
// oldest recordings when the card runs low, and (PlayBack_*) finds and reads
// the recordings back.
//
// Layout: "/mnt/sdcard/video/YYYYMMDD/HHMMSS-hhmmss-TTTT.mp4", local times
// of its first frame's capture (the frame's time stamp on the camera's
// clock) and of the end of the time its frames span, so that where the
// frames run on one segment's end is the next one's start; hhmmss is 000000
// while the segment is written; TTTT 0000 continuous, 0001 alarm, as the segment was opened
// whatever the record type is at its close. No recording is ever
// replaced: one whose name another already has (the clock was set back over
// recorded times) takes the next free number of the same parity (0002, 0004,
// ... continuous; 0003, ... alarm). Day folders and names are matched
// exactly; other entries on the card are left alone.
//
// Segments follow each other without gap or repeat: a segment that holds
// its own length of frames (or reaches the day's end, or the clock is set)
// ends just before the next key frame, which starts the next segment in
// continuous mode. In alarm mode the next alarm's recording begins at that
// key frame when it is asked for within 10 s and the stream buffer still
// holds the frames after it, so that a long alarm's recordings abut. A
// recording that follows none (after a start, a stop, a later alarm, a
// pause) begins at the first key frame from the newest one in the
// stream buffer on whose moment's audio the recorder read, with that audio:
// no silence stands for audio missing at its start. A segment whose writer died (power
// loss, kill) is indexed up to its last whole frame and named by its length
// the next time the card is ready; one whose writes fail (card full, card
// gone) is closed with what it holds. A card that runs low (19 MB or less
// free) pauses recording: the open segment ends with the frames it has, and
// the next, once there is room, begins as a recording that follows none
// (above), named by its first frame's capture time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CalendarTime.h"
#include "libSDCardManage.h"
#include "libmp4mux.h"

// The recorder's start-up block.
struct RecordInitParam {
    uint32_t recordEnable;     // initial record flag
    uint32_t recordMode;       // 0 off, 1 continuous, 2 alarm
    uint32_t normalSegSec;     // continuous segment length (600)
    uint32_t alarmSegSec;      // alarm segment length (30)
    uint32_t one;              // 1, not used
    uint32_t spare1;
    uint32_t autoDeleteMB; // free space below which the oldest go; at least 300
    uint32_t keyInterval;  // not used
    uint32_t audioSampleRate;
    uint32_t audioBits; // not used
    uint32_t audioChannels;
    uint32_t audioSix; // 6, not used
    uint32_t audio128; // 128, not used
    uint32_t videoHeight;
    uint32_t videoWidth;
    uint32_t videoFramerate;
    char codec[8];             // "H264" or "H265"
    uint32_t streamType;       // 0 main, 1 second stream
    uint32_t spare2;
};

using RecordAddReaderFn = int (*)(int stream, void **handle);
using RecordGetFrameFn = int (*)(void *handle, int policy, int n, uint8_t **data, uint32_t *len, int *type,
                                 uint64_t *pts);
using RecordDelReaderFn = int (*)(void *handle);
using RecordCardFormatFn = int (*)(void *arg, int len);
using RecordCardInfoFn = int (*)(SDCardInfo *out);

// Callbacks, stored before Record_ParamInit; both return 1. The reader add and
// frame read are MID_STREAM_Add_Reader and MID_STREAM_Copy_OneFrame (the
// frame's bytes must stay as read until the next read: a card write may wait
// while the ring's writer comes round); the recorder releases its reader with
// MID_STREAM_Del_Reader.
int Record_SetCallBackMPP(RecordAddReaderFn addReader, RecordGetFrameFn getFrame, SDCardExecCmdFn execCmd);
int Record_SetCallBackSDCard(RecordCardFormatFn cardFormat, RecordCardInfoFn cardInfo);
// Replaces MID_STREAM_Del_Reader (for a frame source other than the rings).
void Record_SetCallBackDelReader(RecordDelReaderFn delReader);
// Copies the block, adds the stream reader and starts the deletion thread
// "Record_AudoDelRecordFileThread" and the record thread
// "Reccord_SDCardRecordhread" (names cut to 15 bytes). 1, or 0 when the
// deletion thread cannot be started (the record thread is then not started).
int Record_ParamInit(const RecordInitParam *param);
// Sets the record flag unless the record type is 0; 1.
int Record_StartRecord();
// Clears the record flag; the open segment is closed and named at once, and
// the recorder reads no frame after this call returns (it waits up to 3 s
// for the record thread to carry the stop out, so it may precede a reboot). 1.
int Record_StopRecord();
// 1 continuous (and start), 2 alarm (a running continuous segment ends;
// recording then waits for an alarm), 0 off; other values change nothing. 0.
int Record_SetRecordType(int type);
int Record_GetRecordFlag();
// Ends the record and deletion threads and waits for them (for tests and
// shut-down; the deletion thread ends within a second, the record thread
// within its current pause); 1.
int Record_RecordCloseObj();
int Record_TestFunction();
// Deletes the oldest recording by the order the recordings were made, which
// the card keeps beside them (its names come from a clock that can be set
// back): those made before the order was kept first, by day and start time,
// then those it lists. An empty day folder met in date order among the
// former goes instead. Spares the segment being written, its folder and the
// recording last opened for playback: 1 when something was removed, -1
// otherwise. The deletion thread calls it every 10 s while free space is
// below the threshold.
int Record_DelRecordFile();

// ---- Search and reading of recordings -------------------------------------
// Date and time as the remote commands carry them (8 bytes).
struct RemoteTimeDay {
    uint16_t year;
    uint8_t month, day, weekday, hour, minute, second;
};
static_assert(sizeof(RemoteTimeDay) == 8);

// One entry of a recording list (16 bytes).
struct RecordFileItem {
    uint16_t year; // the recording's true start (UTC)
    uint8_t month, day;
    uint8_t weekday; // not written here
    uint8_t hour, minute, second;
    uint8_t type;   // 0 continuous, 1 alarm
    uint8_t status; // 1
    uint8_t reserved[2];
    uint32_t duration; // s from start to end of the name; 599 when above 600
};
static_assert(sizeof(RecordFileItem) == 16);

// Most entries a list holds: what the recording-search reply can index
// (packet index 0..255, 50 entries a packet).
constexpr int kRecordListMax = 256 * 50;

// A recording's true start is its name's time (the day folder's date and
// the start) less the zone it was named in, which the order made keeps
// (record_layout.h); one being written is named in the zone in force now.
//
// Counts the finished and in-progress recordings whose true start lies in
// the window [start, end] (UTC; empty files left out), and keeps the window
// for the list call. -1 when "/mnt/sdcard/video" cannot be read.
int PlayBack_GetRecordFileNum(RemoteTimeDay start, RemoteTimeDay end);
// Lists the finished recordings of the window kept by the count call, in the
// order of their true starts (then day folder and name), writing at most
// capacity (and kRecordListMax) entries. Returns the number written, or -1
// when the root cannot be read. Callers size the array from the count just
// taken; recordings that appear in between are left out.
int PlayBack_GetRecordFileList(RecordFileItem *items, int capacity);
// The same two steps for one day folder (day YYYYMMDD, its path as the
// process opens it) within the window kept by the count call: the number of
// recordings, and the finished ones listed (at most capacity); -1 when the
// folder cannot be read.
int PlayBack_GetFileNum(int day, const char *folder);
int PlayBack_GetFileInfo(int day, const char *folder, RecordFileItem *items, int capacity);
// Seconds between two HHMMSS values (past midnight as in the list).
int PlayBack_FileNameToSec(int start, int end);

// Opens the recording that starts at exactly *when (local time; of several,
// the first made; an empty file is none): a new reader handle (free with PlayBack_CloseRecordFile
// then delete), null when no such recording exists or it cannot be read.
// *result (may be null) tells: 1 opened, 0 no recording of that start or
// unreadable, -1 day folder or root missing. Track ids are 0 when absent. The file is spared by the oldest-first
// deletion until another is opened.
Mp4MuxHandle *PlayBack_OpenRecordFile_MP4(const CalendarTime *when, MP4TrackId *videoTrack, MP4TrackId *audioTrack,
                                          int *result = nullptr);
// Opens path into a closed (or fresh) handle; 1, or 0 when it cannot be read.
int PlayBack_OpenRecordFileByName_MP4(Mp4MuxHandle *h, const char *path);
// Closes the file and resets the handle for the next open; 1.
int PlayBack_CloseRecordFile(Mp4MuxHandle *h);
// Video duration in whole seconds, frame rate (rounded), video and audio
// sample counts; 1, or 0 without a video track.
int PlayBack_GetRecordFileInfo_MP4(Mp4MuxHandle *h, int *seconds, int *frameRate, int *videoSamples, int *audioSamples);
// Audio sample sampleId (from 1) into buf of size bytes; its size, 0 on
// failure. *durationUs (may be null) receives the sample's duration.
int PlayBack_ReadRecordAudioData(Mp4MuxHandle *h, uint8_t *buf, int size, uint32_t sampleId,
                                 uint64_t *durationUs = nullptr);
// Video sample as Annex-B (MP4V2_MUX_ReadVideo): bytes in a new buffer.
int PlayBack_ReadRecordVideoData(Mp4MuxHandle *h, uint8_t **buf, uint64_t *durationUs, uint8_t *key, uint32_t sampleId);

// Reader steps kept for the module's interface; they do nothing (the
// playback opens by time and reads samples with the calls above): 0, 1, 1.
int PlayBack_OpenRecordFileByName();
int PlayBack_seek_by_time();
int PlayBack_ReadRecordData();

// Day folders of the card (YYYYMMDD) in date order; -1 when
// "/mnt/sdcard/video" cannot be read, else their count.
int PlayBack_ListDays(std::vector<int> *days);

// One finished recording.
struct RecordDayFile {
    int start; // HHMMSS of its name, in the zone it was named in
    int end;   // HHMMSS; earlier than start for one that ran past midnight
    int type;  // 0 continuous, 1 alarm
    std::string path;
    int64_t utc; // its true start (s since 1970)
};
// The finished recordings whose true start lies in [fromUtc, toUtc), in
// that order as the list gives them, none of them an empty file; -1 when
// the card's folder cannot be read (or the span is empty), else their count.
int PlayBack_ListFiles(int64_t fromUtc, int64_t toUtc, std::vector<RecordDayFile> *out);
// Opens a recording that PlayBack_ListFiles listed (several may share a
// start time), as PlayBack_OpenRecordFile_MP4 opens one: a new reader handle,
// null when it cannot be read; spared by the deletion until another is
// opened.
Mp4MuxHandle *PlayBack_OpenDayFile(const RecordDayFile &file);

// Sample of a track (video or audio of an open handle) that plays at offset
// microseconds from the file's start: the one whose time span holds it (the
// last one for an offset past the end). With sync, the last sync sample at
// or before that one instead (the first sample when there is none). Its
// start time (microseconds) goes to *startUs (may be null). 0 when the track
// has no samples or cannot be read.
uint32_t PlayBack_FindSample(Mp4MuxHandle *h, MP4TrackId track, uint64_t offsetUs, bool sync, uint64_t *startUs);
