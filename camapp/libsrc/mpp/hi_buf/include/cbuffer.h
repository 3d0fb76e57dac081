// CBuffer: one stream ring buffer. A fixed area of equal blocks into which the
// writers append self-describing records (video, audio, filler) and from which
// up to eight readers take whole records in place, each at its own position.
// A small index keeps per block the key-frame records written into it and a
// ring of the newest eleven key-frame positions.
//
// Methods return 0 or an error code (VsBufError, or -1, -3, -4, 1) and print a
// console line for each refused call. Writing and the reader operations that
// move or test positions expect the caller to hold the lock (BUF_Lock).
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "hi_buf.h"
#include "scoped_lock.h"

// The newest key-frame positions (ring offsets of their headers) with the
// writer cycle of each.
struct hiIFRAME_MNG_S {
    uint32_t u32Capacity;
    uint32_t u32Count;
    uint32_t u32Head; // index of the oldest entry
    uint32_t *pu32Pos;
    uint32_t *pu32Cycle;
};

// Result of a position lookup.
struct tagREADPTR_INFO_S {
    uint8_t *pu8Addr;
    uint32_t u32Pos;
    uint32_t u32TotalSize;
    VsBlockInfo stBlockInfo; // filled by policies 1 and 4 only
};

class CBuffer {
public:
    CBuffer();
    ~CBuffer();
    CBuffer(const CBuffer &) = delete;
    CBuffer &operator=(const CBuffer &) = delete;

    int BUF_Create(uint32_t blockSize, uint32_t blockCount);
    int BUF_Destroy();
    int BUF_Lock();
    int BUF_Unlock();

    // Writing (lock held).
    int BUF_Write(const uint8_t *src, uint32_t len, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime);
    int BUF_WriteVideoData(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type,
                           tagVS_DATETIME_S *dateTime, int channel, uint64_t pts);
    int BUF_WriteAudioData(const uint8_t *data, uint32_t len, int channel, uint64_t pts);
    uint8_t *BUF_GetWriteMemPos(uint32_t need);

    // Readers.
    int BUF_AddReader(int *readerId);
    int BUF_DelReader(int readerId);
    int BUF_GetReadPtrPos(int readerId, tagPOSITION_POLICY_E policy, int n, tagREADPTR_INFO_S *info);
    int BUF_CanRead(int readerId, uint32_t need);
    int BUF_SetReadPtrPos(int readerId, uint32_t advance);
    int BUF_GetReadPtrLeftNum(int readerId, uint32_t *left);
    int BUF_CheckReaderPacketNo(int readerId, HI_BOOL video, uint32_t packetNo);

    // Frames handed out without the lock: BUF_HoldFrame (lock held) notes the
    // record at pos in the reader's cycle; BUF_FrameIntact (no lock) tells
    // whether the writer has touched any of its bytes since.
    int BUF_HoldFrame(int readerId, uint32_t pos);
    bool BUF_FrameIntact(int readerId) const;

    int BUF_SetStreamAttr(const tagBUF_STREAM_ATTR_S *attr);
    int BUF_GetStreamAttr(tagBUF_STREAM_ATTR_S *attr);
    int BUF_GetReaderStreamAttr(int readerId, tagBUF_STREAM_ATTR_S *attr);
    uint32_t BUF_GetBufPhyAddr() const { return m_u32PhyAddr; }
    uint8_t *BUF_GetBufAddr() const { return m_pu8Data; }
    uint32_t BUF_GetBufSize() const { return m_u32TotalSize; }

    // Positions and index, for the facade and for tests (lock held).
    uint32_t WritePos() const { return u32WritePos; }
    uint32_t WriteCycle() const { return u32WriteCycle; }
    uint32_t ReadPos(int readerId) const { return m_au32ReadPos[readerId]; }
    uint32_t ReadCycle(int readerId) const { return m_au32ReadCycle[readerId]; }
    const hiIFRAME_MNG_S &IFrameRing() const { return m_stIFrame; }
    const VsBlockInfo &BlockInfo(uint32_t block) const { return m_pstBlockInfo[block]; }

private:
    int InitIFrameManager(uint32_t capacity);
    void DeinitIFrameManager();
    int SetIFrameManager(uint32_t len, HI_BOOL keyFrame);
    int SetBlockInfo(HI_BOOL keyFrame, uint32_t pos, uint32_t len, tagVS_DATETIME_S *dateTime);
    int GetLastWriteNIFramPos(uint32_t n, const hiIFRAME_MNG_S &ring, uint32_t *pos, uint32_t *cycle);

    bool ValidReader(int readerId) const;
    void MoveReaderToWriter(int readerId);
    int MoveByIFrames(int readerId, int n);
    uint32_t BlockEnd(uint32_t pos) const { return (pos / m_u32BlockSize + 1) * m_u32BlockSize; }
    int WriteFiller();
    int SkipRingTail();
    int MakeRoom(uint32_t len);
    void WriteRecordBody(const uint8_t *data, uint32_t len);
    void MarkDirty(uint32_t end);
    uint64_t Linear(uint32_t cycle, uint32_t pos) const
    {
        return (uint64_t)cycle * m_u32TotalSize + pos;
    }

    uint32_t m_u32BlockSize = 0;
    uint32_t m_u32BlockNum = 0;
    uint32_t m_u32Created = 0;
    uint32_t m_u32ReaderNum = 0;
    int32_t m_s32VideoSeq = 0;
    int32_t m_s32AudioSeq = 0;
    uint32_t m_au32LastVideoPacket[VS_BUF_MAX_READERS] = {};
    uint32_t m_au32LastAudioPacket[VS_BUF_MAX_READERS] = {};
    uint8_t *m_pu8Data = nullptr;
    uint32_t m_u32PhyAddr = 0;
    uint32_t m_u32TotalSize = 0;
    VsBlockInfo *m_pstBlockInfo = nullptr;
    uint32_t u32WritePos = 0;
    uint32_t u32WriteCycle = 0;
    uint32_t m_au32ReadPos[VS_BUF_MAX_READERS] = {};
    uint32_t m_au32ReadCycle[VS_BUF_MAX_READERS] = {};
    uint32_t m_au32ReaderUsed[VS_BUF_MAX_READERS] = {};
    hiIFRAME_MNG_S m_stIFrame = {};
    tagBUF_STREAM_ATTR_S m_stStreamAttr;
    tagBUF_STREAM_ATTR_S m_astReaderAttr[VS_BUF_MAX_READERS];
    pthread_mutex_t m_mutex;

    // Linear offset (cycle x size + position) up to which the writer has begun
    // to write; published before the bytes are written.
    std::atomic<uint64_t> m_u64Dirty{0};
    // Linear offset of the record last handed to each reader.
    uint64_t m_au64HeldFrame[VS_BUF_MAX_READERS] = {};
};

// ScopedLock<CBuffer> holds a buffer's lock for one scope.
template <> struct ScopedLockOps<CBuffer> {
    static void Lock(CBuffer *b) { b->BUF_Lock(); }
    static void Unlock(CBuffer *b) { b->BUF_Unlock(); }
};
