// CBuffer: one stream ring buffer. A fixed area of equal blocks into which the
// writers append self-describing records (video, audio, filler) and from which
// up to eight readers take whole records in place, each at its own position.
// A small index keeps per block the key-frame records written into it and a
// ring of the newest eleven key-frame positions.
//
// Methods return 0 or an error code (VsBufError, or -1, -3, -4, 1) and print a
// console line for each refused call, never while holding the lock.
//
// Concurrency. The lock guards the index, the writer's position and the
// attributes; methods take it themselves, for short steps only. A writer
// makes room for a record under the lock (key frames in the bytes about to be
// overwritten leave the index, and the dirty mark covers them), copies the
// payload outside it and commits the record under it: header written, record
// indexed, and the write position and cycle published as one atomic word.
// Most records need none of that: below the writer's free end (SetFreeEnd)
// they change no index and are covered by the dirty mark already, and are
// written and published without the lock. Writers are one at a time: the
// video and audio threads hold the writers' turn across each record
// (BUF_WriterTurn). A reader's position belongs to the one thread that reads
// through that slot; reading the next record needs only the published word
// and the dirty mark, so a reader takes the lock only to be placed by the
// key-frame index.
#pragma once
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <bit>
#include <cstring>

#include "hi_buf.h"
#include "writer_turn.h"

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
    // The buffer's lock, for callers outside the class; the methods below take
    // it themselves and must not be called while it is held.
    int BUF_Lock();
    int BUF_Unlock();

    // Writing; one writer at a time. The record writes are inline (below):
    // they run for every record.
    WriterTurn *BUF_WriterTurn() { return &m_writerTurn; }
    int BUF_Write(const uint8_t *src, uint32_t len, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime);
    // With data null the payload is in place already, copied to
    // BUF_GetWriteMemPos(len + 32) + 32.
    inline int BUF_WriteVideoData(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type,
                                  tagVS_DATETIME_S *dateTime, int channel, uint64_t pts);
    inline int BUF_WriteAudioData(const uint8_t *data, uint32_t len, int channel, uint64_t pts);
    inline uint8_t *BUF_GetWriteMemPos(uint32_t need);
    // The short way of BUF_WriteVideoData with data null: a frame other than
    // a key frame, in place where BUF_GetWriteMemPos made room below the free
    // end, gets its header and is published. false: nothing done.
    inline bool BUF_CommitInPlace(tagVS_FRAME_TYPE_E type, uint32_t len, int channel, uint64_t pts);

    // Readers.
    int BUF_AddReader(int *readerId);
    int BUF_DelReader(int readerId);
    int BUF_GetReadPtrPos(int readerId, tagPOSITION_POLICY_E policy, int n, tagREADPTR_INFO_S *info);
    int BUF_CanRead(int readerId, uint32_t need);
    int BUF_SetReadPtrPos(int readerId, uint32_t advance);
    int BUF_GetReadPtrLeftNum(int readerId, uint32_t *left);
    int BUF_CheckReaderPacketNo(int readerId, HI_BOOL video, uint32_t packetNo);

    // Bytes read in place: BUF_HoldFrame notes the record at pos in the
    // reader's cycle; BUF_FrameIntact tells whether the writer has begun to
    // overwrite any of its bytes since (check after using them).
    int BUF_HoldFrame(int readerId, uint32_t pos);
    bool BUF_FrameIntact(int readerId) const;
    // A reader the writer overtook (lapped, or a frame it handed out
    // overwritten before use) waits for a key frame: the read passes over
    // other video frames until one comes, so no decoder is handed a frame
    // whose references it never got. Placing the reader by a policy ends the
    // wait; so does handing it a key frame.
    void BUF_MoveLappedReader(int readerId);
    void BUF_SetKeyWait(int readerId, bool on);
    bool BUF_KeyWait(int readerId) const { return ValidReader(readerId) && m_astReader[readerId].bKeyWait; }

    int BUF_SetStreamAttr(const tagBUF_STREAM_ATTR_S *attr);
    int BUF_GetStreamAttr(tagBUF_STREAM_ATTR_S *attr);
    int BUF_GetReaderStreamAttr(int readerId, tagBUF_STREAM_ATTR_S *attr);
    uint32_t BUF_GetBufPhyAddr() const { return m_u32PhyAddr; }
    uint8_t *BUF_GetBufAddr() const { return m_pu8Data; }
    uint32_t BUF_GetBufSize() const { return m_u32TotalSize; }

    // The published write position and cycle; a reader's own position.
    uint32_t WritePos() const { return (uint32_t)Committed(); }
    uint32_t WriteCycle() const { return (uint32_t)(Committed() >> 32); }
    uint32_t ReadPos(int readerId) const { return m_astReader[readerId].u32Pos; }
    uint32_t ReadCycle(int readerId) const { return m_astReader[readerId].u32Cycle; }
    // The index, for tests (no writer running).
    const hiIFRAME_MNG_S &IFrameRing() const { return m_stIFrame; }
    const VsBlockInfo &BlockInfo(uint32_t block) const { return m_pstBlockInfo[block]; }

private:
    // Everything of one reader slot, on a cache line of its own.
    struct alignas(64) ReaderSlot {
        uint32_t u32Pos = 0;   // offset of the next read
        uint32_t u32Cycle = 0; // the writer cycle that position belongs to
        uint32_t u32Used = 0;
        uint32_t u32LastVideoPacket = 0;
        uint32_t u32LastAudioPacket = 0;
        uint64_t u64HeldFrame = 0; // linear offset of the record last handed out
        // The published write position as this reader last loaded it: the
        // word is loaded again only when this copy shows too few bytes, so
        // a reader working through a backlog leaves the writer's line alone.
        uint64_t u64Seen = 0;
        bool bKeyWait = false; // overtaken: video resumes at a key frame
        tagBUF_STREAM_ATTR_S stAttr;
    };

    int InitIFrameManager(uint32_t capacity);
    void DeinitIFrameManager();
    bool InOverwriteZone(uint32_t pos, uint32_t len) const;
    void SetIFrameManager(uint32_t len);
    void AddIFrame();
    int SetBlockInfo(HI_BOOL keyFrame, uint32_t pos, uint32_t len, tagVS_DATETIME_S *dateTime);
    bool BlockListFull(uint32_t pos) const;
    int GetLastWriteNIFramPos(uint32_t n, const hiIFRAME_MNG_S &ring, uint32_t *pos, uint32_t *cycle);

    // What a record's header says besides its length and sequence number.
    struct RecordHead {
        bool audio;
        int channel;
        int type; // tagVS_FRAME_TYPE_E
        uint64_t pts;
    };
    static uint64_t Padded(uint64_t len) { return (len + 7) / 8 * 8; }
    // A block's write count changes without the lock (one writer at a time)
    // and is read under it by readers copying the block's record.
    static void SetWriteNum(VsBlockInfo &info, uint32_t n)
    {
        std::atomic_ref<uint32_t>(info.u32WriteNum).store(n, std::memory_order_relaxed);
    }
    static uint32_t WriteNumOf(const VsBlockInfo &info)
    {
        return std::atomic_ref<const uint32_t>(info.u32WriteNum).load(std::memory_order_relaxed);
    }
    void BeginWrite(uint32_t len);
    int Commit(uint32_t len, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime);
    void SetWritePos(uint32_t pos);
    void SetFreeEnd();
    bool Free(uint64_t size) const { return u32WritePos + size <= m_u32FreeEnd; }
    inline void PutVideoHeader(uint8_t *at, int channel, bool keyFrame, uint32_t len, uint64_t pts);
    inline void PutAudioHeader(uint8_t *at, int channel, uint32_t len, uint64_t pts);
    static void PutPadding(uint8_t *at, uint32_t pad)
    {
        if (pad > 0)
            memset(at, 0, pad);
    }
    inline void Advance(uint32_t size);
    inline void Publish();
    void WriteFiller();
    void SkipRingTail();
    int Reserve(uint32_t size, bool wrapShortTail);
    int MakeRoom(uint32_t size, bool wrapShortTail);
    int WriteRecord(const RecordHead &head, const uint8_t *data, uint32_t len, tagVS_DATETIME_S *dateTime);
    int CommitIndexed(uint32_t size, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime);
    // The checked ways of the inline writes, for what they leave.
    int WriteVideoChecked(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type, tagVS_DATETIME_S *dateTime,
                          int channel, uint64_t pts);
    int WriteAudioChecked(const uint8_t *data, uint32_t len, int channel, uint64_t pts);
    uint8_t *GetWriteMemPosChecked(uint32_t need);
    void MarkDirty(uint32_t len);

    bool ValidReader(int readerId) const;
    void MoveReaderToWriter(int readerId, uint64_t committed);
    void Overtaken(int readerId, uint64_t committed);
    int Readable(uint64_t committed, uint32_t pos, uint32_t cycle, uint32_t need) const;
    int MoveByIFrames(int readerId, int n, uint64_t committed, const char **line);
    void LogLap(int readerId, uint64_t committed, uint32_t pos, uint32_t cycle);
    uint32_t BlockEnd(uint32_t pos) const { return (pos / m_u32BlockSize + 1) * m_u32BlockSize; }
    uint64_t Committed() const { return m_u64Committed.load(std::memory_order_acquire); }
    uint64_t Linear(uint32_t cycle, uint32_t pos) const
    {
        return (uint64_t)cycle * m_u32TotalSize + pos;
    }

    // Set when the ring is made; read by readers on every poll, so nothing
    // the writer changes per record shares their cache line.
    uint32_t m_u32BlockSize = 0;
    uint32_t m_u32BlockNum = 0;
    uint32_t m_u32Created = 0;
    uint8_t *m_pu8Data = nullptr;
    uint32_t m_u32PhyAddr = 0;
    uint32_t m_u32TotalSize = 0;
    VsBlockInfo *m_pstBlockInfo = nullptr;
    uint32_t m_u32DirtyChunk = 8;

    // Changed by adding and removing readers, settings and lap lines only.
    uint32_t m_u32ReaderNum = 0;
    tagBUF_STREAM_ATTR_S m_stStreamAttr;
    std::atomic<uint32_t> m_u32AudioTag{0}; // its last word, for audio headers
    std::atomic<int64_t> m_s64LastLapLogMs{INT64_MIN / 2};
    alignas(64) pthread_mutex_t m_mutex;

    // The writer's own, changed with every record. Its position and cycle:
    // readers use the published copy m_u64Committed.
    alignas(64) uint32_t u32WritePos = 0;
    uint32_t u32WriteCycle = 0;
    // The end of the block holding the write position, and its entry.
    uint32_t m_u32WriteBlockEnd = 0;
    VsBlockInfo *m_pstWriteBlock = nullptr;
    // Records ending at or below it take the short way (SetFreeEnd); 0 when
    // the writer has not looked since it last left a block.
    uint32_t m_u32FreeEnd = 0;
    // Bytes made room for at the write position by BUF_GetWriteMemPos.
    uint32_t m_u32Reserved = 0;
    int32_t m_s32VideoSeq = 0;
    int32_t m_s32AudioSeq = 0;
    hiIFRAME_MNG_S m_stIFrame = {};
    WriterTurn m_writerTurn;

    // Committed: write cycle << 32 | write position, published after each
    // record's bytes, read by readers that have run out of bytes. Dirty:
    // linear offset (cycle x size + position) up to which the writer may have
    // begun to write, published before the bytes, moved a chunk at a time
    // (m_u32DirtyChunk) so that readers checking frames rarely lose the line.
    alignas(64) std::atomic<uint64_t> m_u64Committed{0};
    alignas(64) std::atomic<uint64_t> m_u64Dirty{0};

    alignas(64) ReaderSlot m_astReader[VS_BUF_MAX_READERS];
};

// ---- The writer's short way -------------------------------------------------
// After a frame's copy the CPU runs the writer's own instructions and stores
// one after another, so each call, saved register and store counts: a record
// below the free end that changes no index (an audio frame, a zero-copy frame
// other than a key frame) is written here, in the caller, with the header in
// whole words. Everything else takes the checked way in cbuffer.cpp.

static_assert(std::endian::native == std::endian::little, "record headers are written as little-endian words");

// One word of a header, stored from a register: a header built on the stack
// and copied would be read back in wide loads, which the CPU cannot forward
// from the narrow stores that built it and waits for until every store
// before them (the frame's bytes) has left the store buffer.
inline void PutHeaderWord(uint8_t *at, uint64_t word) { memcpy(at, &word, sizeof(word)); }

inline void CBuffer::PutVideoHeader(uint8_t *at, int channel, bool keyFrame, uint32_t len, uint64_t pts)
{
    uint64_t tag;
    memcpy(&tag, "\0\0dcH264", 8);
    PutHeaderWord(at, tag | (uint8_t)('0' + channel) | (uint64_t)(uint8_t)(keyFrame ? '0' : '1') << 8);
    PutHeaderWord(at + 8, len | (uint64_t)(uint32_t)m_s32VideoSeq++ << 32);
    PutHeaderWord(at + 16, pts);
    PutHeaderWord(at + 24, 0);
}

inline void CBuffer::PutAudioHeader(uint8_t *at, int channel, uint32_t len, uint64_t pts)
{
    uint32_t tag;
    memcpy(&tag, "\0\0wb", 4);
    PutHeaderWord(at, tag | (uint8_t)('0' + channel) |
                          (uint64_t)(uint8_t)('0' + m_u32AudioTag.load(std::memory_order_relaxed)) << 8 |
                          (uint64_t)(uint16_t)len << 32 | (uint64_t)(uint16_t)len << 48);
    PutHeaderWord(at + 8, (uint32_t)m_s32AudioSeq++);
    PutHeaderWord(at + 16, pts);
}

inline void CBuffer::Publish()
{
    // Loaded one at a time: the compiler would merge the two loads into one
    // wide load, which the CPU cannot forward from the two narrow stores just
    // made and waits for until every store before them (the record's bytes)
    // has left the store buffer.
    const uint32_t pos = std::atomic_ref<uint32_t>(u32WritePos).load(std::memory_order_relaxed);
    const uint32_t cycle = std::atomic_ref<uint32_t>(u32WriteCycle).load(std::memory_order_relaxed);
    m_u64Committed.store((uint64_t)cycle << 32 | pos, std::memory_order_release);
}

// A record of size bytes below the free end is in place: it counts in its
// block and is published. The block's key-frame list and end mark stay.
inline void CBuffer::Advance(uint32_t size)
{
    VsBlockInfo &info = *m_pstWriteBlock;
    SetWriteNum(info, WriteNumOf(info) + 1);
    u32WritePos += size;
    Publish();
}

inline uint8_t *CBuffer::BUF_GetWriteMemPos(uint32_t need)
{
    const uint64_t size = Padded(need);
    if (!Free(size))
        return GetWriteMemPosChecked(need);
    m_u32Reserved = (uint32_t)size;
    return m_pu8Data + u32WritePos;
}

inline bool CBuffer::BUF_CommitInPlace(tagVS_FRAME_TYPE_E type, uint32_t len, int channel, uint64_t pts)
{
    const uint64_t size = VS_VIDEO_HEADER_SIZE + Padded(len);
    if (type != VS_FRAME_P || m_u32Reserved < size || !Free(size))
        return false;
    uint8_t *at = m_pu8Data + u32WritePos;
    PutVideoHeader(at, channel, false, len, pts);
    PutPadding(at + VS_VIDEO_HEADER_SIZE + len, (uint32_t)size - VS_VIDEO_HEADER_SIZE - len);
    m_u32Reserved = 0;
    Advance((uint32_t)size);
    return true;
}

inline int CBuffer::BUF_WriteVideoData(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type,
                                       tagVS_DATETIME_S *dateTime, int channel, uint64_t pts)
{
    if (!data && BUF_CommitInPlace(type, len, channel, pts))
        return 0;
    return WriteVideoChecked(data, len, type, dateTime, channel, pts);
}

inline int CBuffer::BUF_WriteAudioData(const uint8_t *data, uint32_t len, int channel, uint64_t pts)
{
    const uint64_t size = VS_AUDIO_HEADER_SIZE + Padded(len);
    // The header holds a 16-bit length.
    if (!data || len > 0xFFFF || !Free(size))
        return WriteAudioChecked(data, len, channel, pts);
    uint8_t *at = m_pu8Data + u32WritePos;
    PutAudioHeader(at, channel, len, pts);
    PutPadding(at + VS_AUDIO_HEADER_SIZE + len, (uint32_t)size - VS_AUDIO_HEADER_SIZE - len);
    memcpy(at + VS_AUDIO_HEADER_SIZE, data, len);
    Advance((uint32_t)size);
    return 0;
}
