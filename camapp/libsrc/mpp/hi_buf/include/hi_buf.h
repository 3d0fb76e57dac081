// Stream ring buffers: one per encoder stream, written by the video and audio
// capture threads, read in place by up to eight readers each.
//
// Two layers of plain C functions over CBuffer (cbuffer.h):
//   VS_BUF_*     buffers addressed by channel + stream, reader records and the
//                frame-reading protocol;
//   MID_STREAM_* the reader facade every consumer uses.
//
// Frames are handed out as pointers into the ring, with no lock held. They stay
// valid until the writer comes round the ring to them again, so a consumer
// sends or copies a frame before it reads the next one, and then asks
// MID_STREAM_Check_OneFrame whether the writer overwrote it meanwhile.
// MID_STREAM_Copy_OneFrame does both for consumers that write or send a
// frame at their own pace (card, network).
//
// A reader the writer overtook (lapped, or a frame handed to it overwritten
// before the check after use) resumes at the writer's position, and its video
// at the next key frame: the other video frames before it are passed over,
// as they lack their references; audio frames still come. A placement by a
// policy other than 0 ends that wait.
#pragma once
#include <stdint.h>

struct VideoCfg;

#ifdef __cplusplus
extern "C" {
#endif

typedef int HI_BOOL;
#define HI_FALSE 0
#define HI_TRUE 1

// Result codes (returned in an int). The class's -1, -3, -4 and 1 pass through.
typedef enum VsBufError {
    VS_BUF_OK = 0,
    VS_BUF_ERR_READ = 0x10000003,          // position lookup or advance failed
    VS_BUF_ERR_PARAM = 0x10000005,         // bad parameter
    VS_BUF_ERR_NOT_CREATED = 0x10000007,   // the buffer is not created
    VS_BUF_ERR_CREATE = 0x10000009,        // creating the buffer failed
    VS_BUF_ERR_EXIST = 0x1000000A,         // the buffer exists already
    VS_BUF_ERR_MAX_READERS = 0x1000000F,   // eight readers registered already
    VS_BUF_ERR_NO_FRAME = 0x10000010,      // no complete frame yet, try again
    VS_BUF_ERR_FRAME_LAPPED = 0x10000011,  // the frame handed out was overwritten
} VsBufError;

// Read-position policies.
typedef enum tagPOSITION_POLICY_E {
    POSITION_POLICY_CURRENT = 0,      // stay at the reader's position (next record)
    POSITION_POLICY_IFRAME_N = 1,     // move by n key frames: n > 0 older, n < 0 newer
    POSITION_POLICY_WRITER = 2,       // jump to the writer's position
    POSITION_POLICY_WRITER_BLOCK = 3, // jump to the start of the writer's block (n = 0)
    POSITION_POLICY_LAST_IFRAME = 4,  // jump to the n-th newest key frame (0 = newest)
    POSITION_POLICY_BUTT = 5,
} tagPOSITION_POLICY_E;

// Frame types: 0 key frame, 1 other video frame, 3 audio.
typedef enum tagVS_FRAME_TYPE_E {
    VS_FRAME_I = 0,
    VS_FRAME_P = 1,
    VS_FRAME_AUDIO = 3,
} tagVS_FRAME_TYPE_E;

typedef enum tagVS_STREAM_TYPE_E {
    VS_STREAM_MAIN = 0,
    VS_STREAM_SECOND = 1,
    VS_STREAM_THIRD = 2,
} tagVS_STREAM_TYPE_E;

#define VS_BUF_MAX_BUFFERS 6
#define VS_BUF_MAX_READERS 8

// Date-time handed with a frame; the buffer only tests whether one is given
// (a key frame without one is stored but not indexed).
typedef struct tagVS_DATETIME_S {
    int32_t year, month, day, hour, minute, second, millisecond;
} tagVS_DATETIME_S;

// Stream attribute: word 0, width, height, three uninterpreted words, and a
// last word whose digit goes into byte 1 of every audio record header.
typedef struct tagBUF_STREAM_ATTR_S {
    uint32_t u32Word0;
    uint32_t u32Width;
    uint32_t u32Height;
    uint32_t au32Spare[3];
    uint32_t u32AudioTag;
} tagBUF_STREAM_ATTR_S;

// Records in the ring. Every record starts at a multiple of 8; payloads are
// padded with zeros to a multiple of 8; fields are little-endian.
#define VS_VIDEO_HEADER_SIZE 32
#define VS_AUDIO_HEADER_SIZE 24
#define VS_DUMMY_HEADER_SIZE 32

// "0dcH264" (key frame) or "1dcH264" (other frame) in bytes 1..7, for every codec.
typedef struct VsVideoHeader {
    char chChannel;   // '0' + channel
    char chType;      // '0' key frame, '1' other frame
    char achTag[2];   // "dc"
    char achCodec[4]; // "H264"
    uint32_t u32Len;
    uint32_t u32Seq;
    uint64_t u64Pts;
    uint64_t u64Reserved;
} VsVideoHeader;

typedef struct VsAudioHeader {
    char chChannel;   // '0' + channel
    char chAttr;      // '0' + last word of the stream attribute
    char achTag[2];   // "wb"
    uint16_t u16Len;
    uint16_t u16Len2;
    uint32_t u32Seq;
    uint32_t u32Reserved;
    uint64_t u64Pts;
} VsAudioHeader;

// Fills the end of the ring when the next record does not fit there.
typedef struct VsDummyHeader {
    char achMagic[8]; // "00dcdumy"
    uint32_t u32Skip; // bytes skipped after this header up to the end of the ring
    uint8_t au8Reserved[20];
} VsDummyHeader;

// Per block: its key-frame records.
#define VS_BLOCK_MAX_IFRAMES 128
#define VS_BLOCK_END_MARK 0xFFFFFFFFu
typedef struct VsBlockIFrame {
    uint32_t u32Offset; // offset of a key-frame header in the block, or the end mark
    tagBUF_STREAM_ATTR_S stAttr;
} VsBlockIFrame;

typedef struct VsBlockInfo {
    uint32_t u32Cycle;    // writer cycle in which the block was last written into
    uint32_t u32IFrameNum;
    uint32_t u32WriteNum; // writes (records, raw appends) started in the block in this cycle
    VsBlockIFrame astIFrame[VS_BLOCK_MAX_IFRAMES];
} VsBlockInfo;

// A reader handle points at one of these; it stays valid for the process's life.
typedef struct VsReaderInfo {
    int32_t s32Index;  // buffer index (channel + stream)
    int32_t s32Reader; // reader slot 0..7
    uint32_t u32Width;
    uint32_t u32Height;
} VsReaderInfo;

// ---- Set-up ---------------------------------------------------------------
// Rings per enabled stream: main 4 x 819200, second 4 x 131072, third 12 x 131072.
int MID_STREAM_Init(struct VideoCfg *video);
int MID_STREAM_UNInit(void);
int MID_SDK_STREAM_GetBuf_BlockInfo(int stream, uint32_t *blockNum, uint32_t *blockSize);

int VS_BUF_Init(void);
int VS_BUF_Exit(void);
int VS_BUF_Create(int chn, int stream, uint32_t blockSize, uint32_t blockCount);
int VS_BUF_Destroy(int chn, int stream);

// ---- Writers --------------------------------------------------------------
// type 3 appends an audio record, any other type a video record.
int VS_BUF_WriteFrame(int chn, int stream, int type, const uint8_t *data, int len, uint64_t pts,
                      tagVS_DATETIME_S *dateTime);
// Zero-copy video write: returns where the len frame bytes go and keeps the
// writer's turn (other writers wait, readers do not) until
// VS_BUF_ReleaseWriteMemPos writes the header and publishes the frame.
uint8_t *VS_BUF_GetWriteMemPos(int chn, int stream, int len);
int VS_BUF_ReleaseWriteMemPos(int chn, int stream, int type, int len, uint64_t pts,
                              tagVS_DATETIME_S *dateTime);
// The buffer's lock (its index and writer position); no other VS_BUF_ call
// on that buffer may be made while it is held.
int BUF_Lock(int chn, int stream);
int BUF_UnLock(int chn, int stream);
int BUF_Write(int chn, int stream, const uint8_t *data, uint32_t len, HI_BOOL keyFrame,
              tagVS_DATETIME_S *dateTime);

// ---- Readers --------------------------------------------------------------
int VS_BUF_AddReader(int chn, int stream, void **handle);
int VS_BUF_DelReader(void *handle);
int VS_BUF_CanRead(void *handle, uint32_t need);
// Reads one frame in place. Optional outputs (offset, pts, seq, width, height)
// may be null. wait 0 answers VS_BUF_ERR_NO_FRAME when no whole frame is there.
int VS_BUF_GetFramePtr(void *handle, int policy, int n, int *type, uint8_t **data,
                       uint32_t *offset, uint32_t *len, uint64_t *pts, uint32_t *seq,
                       uint32_t *width, uint32_t *height, int wait);
// Copying variant: *len holds dst's capacity on entry and the frame length on
// return; VS_BUF_ERR_FRAME_LAPPED when the writer overwrote the frame while it
// was copied (dst then holds torn bytes).
int VS_BUF_GetFrame(void *handle, int policy, int n, int *type, void *dst, uint32_t *len,
                    uint64_t *pts, uint32_t *seq, int wait);
int VS_BUF_GetNextFrameType(void *handle, int policy, int n, int *type, int wait);
// 0 while the last frame VS_BUF_GetFramePtr handed to this reader is intact,
// VS_BUF_ERR_FRAME_LAPPED once the writer has begun overwriting it. Lock-free.
int VS_BUF_CheckFramePtr(void *handle);

int VS_BUF_CheckReaderPacketNo(void *handle, HI_BOOL video, uint32_t packetNo);
int VS_BUF_GetReadPtrLeftNum(void *handle, uint32_t *left);
int VS_BUF_GetReaderStreamAttr(void *handle, tagBUF_STREAM_ATTR_S *attr);
int VS_BUF_SetStreamAttr(int chn, int stream, const tagBUF_STREAM_ATTR_S *attr);
int VS_BUF_GetStreamAttr(int chn, int stream, tagBUF_STREAM_ATTR_S *attr);
int VS_BUF_GetStreamAttrByReaderId(void *handle, tagBUF_STREAM_ATTR_S *attr);
uint32_t VS_BUF_GetBufPhyAddr(int chn, int stream);
uint32_t VS_BUF_GetBufSize(int chn, int stream);
int VS_BUF_GetBufIndex(void *handle);

// ---- Reader facade --------------------------------------------------------
// stream: 0 main, 1 second, 2 third.
int MID_STREAM_Add_Reader(int stream, void **handle);
int MID_STREAM_Del_Reader(void *handle);
// Polls every 3.3 ms until a whole frame is there. type: 0 key frame, 1 other
// video frame, 3 audio; pts in ms; *data points into the ring (no copy).
int MID_STREAM_Get_OneFrame(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len,
                            int *type, uint64_t *pts);
// Also gives the frame's sequence number (video and audio count apart): a
// reader the ring moved (lapped, resynchronised) shows as a step other than 1.
int MID_STREAM_Get_OneFrame_Seq(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                                uint64_t *pts, uint32_t *seq);
int MID_STREAM_Get_OneFrame_PreN(void *handle, int policy, int n, uint8_t **data, uint32_t *len,
                                 int *type, uint64_t *pts);
// The next frame, taken whole: take gets the frame's bytes in the ring and
// copies them out; once it returns the frame is checked, and a frame the
// writer began to overwrite meanwhile (what take copied may be torn) is
// dropped and the next one handed to take, the reader's video then resuming
// at the next key frame (seq shows the step). 0 with the outputs of the last
// frame taken, or the read's error code; VS_BUF_ERR_PARAM for a null take.
typedef void (*MidStreamTakeFn)(void *arg, const uint8_t *data, uint32_t len);
int MID_STREAM_Take_OneFrame(void *handle, int policy, MidStreamTakeFn take, void *arg, uint32_t *len, int *type,
                             uint64_t *pts, uint32_t *seq);
// MID_STREAM_Get_OneFrame(_Seq), but through MID_STREAM_Take_OneFrame:
// *data points to a copy of the frame that no writer touches, valid until the
// calling thread's next MID_STREAM_Copy_OneFrame* call.
int MID_STREAM_Copy_OneFrame(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                             uint64_t *pts);
int MID_STREAM_Copy_OneFrame_Seq(void *handle, int policy, int ignored, uint8_t **data, uint32_t *len, int *type,
                                 uint64_t *pts, uint32_t *seq);
int MID_STREAM_Get_Next_FrameType(void *handle, int *type);
// Call after using the frame of the last MID_STREAM_Get_OneFrame: 0 when it
// was intact all along, VS_BUF_ERR_FRAME_LAPPED when the writer overwrote it
// meanwhile (what was built from its bytes may be torn: drop it).
int MID_STREAM_Check_OneFrame(void *handle);

#ifdef __cplusplus
}
#endif
