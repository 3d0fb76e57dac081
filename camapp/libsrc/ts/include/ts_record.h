// Cloud alarm-clip recorder: while cloud recording is on, the main stream is
// written as MPEG-2 TS segments (one GOP of about 2 s each, video with AAC
// audio) into a ring of six files "/data/cloud/alarm/hls/ts0.ts".."ts5.ts".
// An alarm (Ts_SetRecStart) opens a clip; each segment closed within the
// clip, and up to two closed just before it, are described in CloudFileInfo
// records and put into the upload queue (cloud_file_queue.h).
#pragma once
#include <atomic>
#include <cstdint>

// The frame source: 0 with a frame (type 0 key frame, 1 other video frame,
// 3 G.711 A-law audio; timestamp in ms; the data stays valid until the next
// call), non-zero when there is none yet.
using TsGetFrameFn = int (*)(uint8_t **data, uint32_t *len, int *type, uint64_t *ptsMs);
using TsExecCmdFn = int (*)(const char *cmd, const char *pattern, int *found);

// The start-up block of TsRec_Init.
struct TsRecInitParam {
    int *cloudEnable;     // the system configuration's CloudEnable
    int spare1;
    int videoCodec;       // 265 H.265, 96 H.264
    int minusOne;         // -1
    int spare2;
    TsGetFrameFn getFrame;
    TsExecCmdFn execCmd;
};

// Starts the recording thread "Ts_record_thread": 0 started (also for a null
// block or callback, which is logged and starts nothing), 1 already running,
// -1 the thread could not be created.
int TsRec_Init(const TsRecInitParam *param);
// Stops the recording thread, closing the open segment: 0, -1 when none runs.
int TsRec_Exit();
// 1 while the thread waits, its segment closed and its numbering back at
// ts0, for the clock to be set or cloud recording to be switched on; 0 while
// it records, and when no thread runs.
int TsRec_Paused();

// The recorder's attributes.
struct TsRecAttr {
    int codec;    // the video codec recorded: 265 H.265, 96 H.264
    int clipTime; // s, the clip time given by the last alarm (30 before any)
};
// Sets the video codec to record: 265 stays H.265, anything else is H.264
// (96). Made before the recording thread starts (TsRec_Init).
void Set_TsRecAttr(int codec);
// Copies the attributes: 0, -1 for null.
int Get_TsRecAttr(TsRecAttr *attr);

// Raised (1) whenever the recorder wants its next segment to begin soon: at
// an alarm (Ts_RecStart), when a segment is due and when recording stops.
// Nothing in this program reads it: the frame source
// (Orv_TsGetOneFrame) makes its own key-frame requests.
extern std::atomic<int> g_reqIDRFlag;

// An alarm: opens a clip (Set_RecTsM3u8) and hands the alarm picture to the
// uploader. 0, -1 when no clip could be opened.
int Ts_SetRecStart(int clipSeconds, const void *jpeg, int length);
// Notes an alarm's clip time (seconds) and raises g_reqIDRFlag: returns
// clipSeconds. Ts_SetRecStart calls it for each clip it opens.
int Ts_RecStart(int clipSeconds);
// Opens a clip now: 0; -1 the clock is not set, -2 a clip is open already,
// -3 cloud recording is off.
int Set_RecTsM3u8();
// The open clip's id (its start, epoch seconds), 0 when none.
int Get_RecTsM3u8();

// True UTC milliseconds since the epoch: the clip ids are reported to the
// cloud as its start times.
int64_t TsGetTimeMilliSec();
// 1 when the clock is set (local year 2000 or later).
int Ts_CheckTimeAlive();
