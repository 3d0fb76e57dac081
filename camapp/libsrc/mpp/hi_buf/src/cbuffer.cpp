#include "cbuffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "app_log.h"
#include "scoped_lock.h"

#if defined(__SANITIZE_THREAD__)
#define CBUFFER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CBUFFER_TSAN 1
#endif
#endif

#ifdef CBUFFER_TSAN
// ThreadSanitizer's annotation for memory whose races the program detects
// itself.
extern "C" void AnnotateBenignRaceSized(const char *file, int line, const volatile void *mem, long size,
                                        const char *description);
#endif

namespace {

constexpr uint32_t kIFrameCapacity = 11;
constexpr uint32_t kDataAlign = 512;
constexpr tagBUF_STREAM_ATTR_S kDefaultAttr = {0, 704, 576, {25, 512, 25}, 1};
constexpr int64_t kLapLogIntervalMs = 1000;
constexpr uint32_t kMaxDirtyChunk = 64 * 1024;

using Lock = ScopedLock<pthread_mutex_t>;

int64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

CBuffer::CBuffer()
{
    m_stStreamAttr = kDefaultAttr;
    m_u32AudioTag.store(kDefaultAttr.u32AudioTag, std::memory_order_relaxed);
    for (auto &slot : m_astReader)
        slot.stAttr = kDefaultAttr;
    pthread_mutex_init(&m_mutex, nullptr);
}

CBuffer::~CBuffer()
{
    if (m_u32Created) {
        free(m_pu8Data);
        free(m_pstBlockInfo);
        DeinitIFrameManager();
    }
    pthread_mutex_destroy(&m_mutex);
}

int CBuffer::BUF_Create(uint32_t blockSize, uint32_t blockCount)
{
    if (m_u32Created) {
        printf("BUF_Create Buffer have been created!\n");
        return VS_BUF_ERR_EXIST;
    }
    uint64_t total = (uint64_t)blockSize * blockCount;
    if (total == 0 || total > 0x7FFFFFFF) {
        printf("BUF_Create Stream buffer create failed(-1)!\n");
        return -1;
    }
    size_t alloc = (total + kDataAlign - 1) / kDataAlign * kDataAlign;
    m_pu8Data = static_cast<uint8_t *>(aligned_alloc(kDataAlign, alloc));
    m_pstBlockInfo = static_cast<VsBlockInfo *>(calloc(blockCount, sizeof(VsBlockInfo)));
    if (!m_pu8Data || !m_pstBlockInfo || InitIFrameManager(kIFrameCapacity) != 0) {
        printf("BUF_Create Stream buffer create failed(-1)!\n");
        free(m_pu8Data);
        free(m_pstBlockInfo);
        DeinitIFrameManager();
        m_pu8Data = nullptr;
        m_pstBlockInfo = nullptr;
        return -1;
    }
    memset(m_pu8Data, 0, alloc);
#ifdef CBUFFER_TSAN
    // Readers read records in place while the writer may come round to them;
    // the dirty mark tells them afterwards whether it did.
    AnnotateBenignRaceSized(__FILE__, __LINE__, m_pu8Data, (long)alloc, "stream ring bytes");
#endif
    m_u32BlockSize = blockSize;
    m_u32BlockNum = blockCount;
    m_u32TotalSize = (uint32_t)total;
    m_u32DirtyChunk = std::max<uint32_t>(8, std::min(kMaxDirtyChunk, m_u32TotalSize / 32) / 8 * 8);
    m_u32WriteBlockEnd = 0;
    SetWritePos(0);
    u32WriteCycle = 0;
    m_u32Reserved = 0;
    m_u64Dirty.store(0, std::memory_order_relaxed);
    m_u64Committed.store(0, std::memory_order_release);
    m_u32Created = 1;
    return 0;
}

int CBuffer::BUF_Destroy()
{
    if (!m_u32Created) {
        printf("BUF_Destroy Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    {
        Lock lock(&m_mutex);
        if (m_u32ReaderNum == 0) {
            // No record takes the short way into the freed area.
            m_u32FreeEnd = 0;
            free(m_pstBlockInfo);
            free(m_pu8Data);
            m_pstBlockInfo = nullptr;
            m_pu8Data = nullptr;
            DeinitIFrameManager();
            m_u32Created = 0;
            return 0;
        }
    }
    printf("BUF_Destroy Buffer in use\n");
    return -1;
}

int CBuffer::BUF_Lock()
{
    return pthread_mutex_lock(&m_mutex);
}

int CBuffer::BUF_Unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

// ---- key-frame index (lock held) ------------------------------------------

int CBuffer::InitIFrameManager(uint32_t capacity)
{
    m_stIFrame.pu32Pos = static_cast<uint32_t *>(calloc(capacity, sizeof(uint32_t)));
    m_stIFrame.pu32Cycle = static_cast<uint32_t *>(calloc(capacity, sizeof(uint32_t)));
    if (!m_stIFrame.pu32Pos || !m_stIFrame.pu32Cycle) {
        DeinitIFrameManager();
        return -1;
    }
    m_stIFrame.u32Capacity = capacity;
    m_stIFrame.u32Count = 0;
    m_stIFrame.u32Head = 0;
    return 0;
}

void CBuffer::DeinitIFrameManager()
{
    free(m_stIFrame.pu32Pos);
    free(m_stIFrame.pu32Cycle);
    m_stIFrame = {};
}

// Whether pos lies in the zone a write of len bytes at the write position
// overwrites, which runs to the end of the last block the write reaches.
bool CBuffer::InOverwriteZone(uint32_t pos, uint32_t len) const
{
    uint32_t end = u32WritePos + len;
    if (end > m_u32TotalSize)
        return pos >= u32WritePos || pos < BlockEnd(end - m_u32TotalSize - 1);
    return pos >= u32WritePos && pos < (end <= m_u32WriteBlockEnd ? m_u32WriteBlockEnd : BlockEnd(end - 1));
}

// The key-frame ring's upkeep before a write of len bytes at the write
// position: key frames whose records it is about to overwrite leave the
// ring. A key frame the write brings enters it only at the commit
// (AddIFrame), once its bytes are in place for a reader to jump to.
void CBuffer::SetIFrameManager(uint32_t len)
{
    hiIFRAME_MNG_S &ring = m_stIFrame;
    while (ring.u32Count > 0 && InOverwriteZone(ring.pu32Pos[ring.u32Head], len)) {
        uint32_t held = m_pstBlockInfo[ring.pu32Pos[ring.u32Head] / m_u32BlockSize].u32IFrameNum;
        if (held == 0) {
            ring.u32Count = 0;
            break;
        }
        if (ring.u32Count >= held) {
            ring.u32Count -= held;
            ring.u32Head = (ring.u32Head + held) % ring.u32Capacity;
            continue;
        }
        ring.u32Count = 0;
        for (uint32_t b = 0; b < m_u32BlockNum; b++) {
            m_pstBlockInfo[b].u32IFrameNum = 0;
            m_pstBlockInfo[b].astIFrame[0].u32Offset = VS_BLOCK_END_MARK;
        }
        break;
    }
    if (ring.u32Count == 0)
        ring.u32Head = 0;
}

// The key frame at the write position enters the ring, replacing the oldest
// entry when the ring is full.
void CBuffer::AddIFrame()
{
    hiIFRAME_MNG_S &ring = m_stIFrame;
    uint32_t slot;
    if (ring.u32Count < ring.u32Capacity) {
        slot = (ring.u32Head + ring.u32Count) % ring.u32Capacity;
        ring.u32Count++;
    } else {
        slot = ring.u32Head;
        ring.u32Head = (ring.u32Head + 1) % ring.u32Capacity;
    }
    ring.pu32Pos[slot] = u32WritePos;
    ring.pu32Cycle[slot] = u32WriteCycle;
}

bool CBuffer::BlockListFull(uint32_t pos) const
{
    const VsBlockInfo &info = m_pstBlockInfo[pos / m_u32BlockSize];
    return info.u32Cycle == u32WriteCycle && info.u32IFrameNum >= VS_BLOCK_MAX_IFRAMES;
}

int CBuffer::SetBlockInfo(HI_BOOL keyFrame, uint32_t pos, uint32_t len, tagVS_DATETIME_S *dateTime)
{
    if (m_u32BlockSize == 0)
        return -1;
    uint32_t b = pos / m_u32BlockSize;
    VsBlockInfo &info = m_pstBlockInfo[b];
    if (info.u32Cycle != u32WriteCycle) {
        info.u32IFrameNum = 0;
        SetWriteNum(info, 0);
        info.u32Cycle = u32WriteCycle;
    }
    SetWriteNum(info, WriteNumOf(info) + 1);
    if (keyFrame && dateTime) {
        if (info.u32IFrameNum >= VS_BLOCK_MAX_IFRAMES)
            return -1;
        VsBlockIFrame &entry = info.astIFrame[info.u32IFrameNum++];
        entry.u32Offset = pos % m_u32BlockSize;
        entry.stAttr = m_stStreamAttr;
    }
    if (info.u32IFrameNum < VS_BLOCK_MAX_IFRAMES)
        info.astIFrame[info.u32IFrameNum].u32Offset = VS_BLOCK_END_MARK;
    uint32_t last = (pos + len - 1) / m_u32BlockSize;
    for (uint32_t next = b + 1; next <= last && next < m_u32BlockNum; next++) {
        VsBlockInfo &reached = m_pstBlockInfo[next];
        reached.u32Cycle = u32WriteCycle;
        reached.u32IFrameNum = 0;
        SetWriteNum(reached, 0);
        reached.astIFrame[0].u32Offset = VS_BLOCK_END_MARK;
    }
    return 0;
}

int CBuffer::GetLastWriteNIFramPos(uint32_t n, const hiIFRAME_MNG_S &ring, uint32_t *pos,
                                   uint32_t *cycle)
{
    if (ring.u32Count == 0)
        return -1;
    uint32_t back = std::min(n, ring.u32Count - 1);
    uint32_t idx = (ring.u32Head + ring.u32Count - 1 - back) % ring.u32Capacity;
    *pos = ring.pu32Pos[idx];
    *cycle = ring.pu32Cycle[idx];
    return 0;
}

// ---- writing --------------------------------------------------------------

// Lock held. Before len bytes at the write position change. The mark goes to
// the end of the chunk holding their end (not past the ring's end), so it
// moves about once a chunk; frames within a chunk ahead of the writer count
// as overwritten a little early.
void CBuffer::MarkDirty(uint32_t len)
{
    uint64_t end = Linear(u32WriteCycle, u32WritePos) + len;
    if (end <= m_u64Dirty.load(std::memory_order_relaxed))
        return;
    uint64_t pos = (uint64_t)u32WritePos + len;
    if (pos <= m_u32TotalSize) {
        uint64_t chunkEnd = (pos + m_u32DirtyChunk - 1) / m_u32DirtyChunk * m_u32DirtyChunk;
        end = Linear(u32WriteCycle, 0) + std::min<uint64_t>(chunkEnd, m_u32TotalSize);
    }
    m_u64Dirty.store(end, std::memory_order_relaxed);
    // Readers that see any of the new bytes must also see the new mark.
    std::atomic_thread_fence(std::memory_order_release);
}

// Lock held. Before len bytes at the write position change: key frames there
// leave the index, and readers holding any of the bytes find them dirty.
void CBuffer::BeginWrite(uint32_t len)
{
    SetIFrameManager(len);
    MarkDirty(len);
}

// Lock held. The len bytes at the write position are in place: one index
// pass over them (a key frame with a date-time enters the key-frame ring and
// its block's list) and the writer moves past them, wrapping at the ring's
// end. -1 when the key frame's block list is full: nothing changes.
int CBuffer::Commit(uint32_t len, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime)
{
    bool indexed = keyFrame && dateTime;
    if (indexed && BlockListFull(u32WritePos))
        return -1;
    if (indexed)
        AddIFrame();
    for (uint32_t left = len; left > 0;) {
        uint32_t piece = std::min(left, m_u32TotalSize - u32WritePos);
        SetBlockInfo(indexed ? HI_TRUE : HI_FALSE, u32WritePos, piece, dateTime);
        uint32_t pos = u32WritePos + piece;
        if (pos >= m_u32TotalSize) {
            pos = 0;
            u32WriteCycle++;
            // A ring of one block stays in it.
            m_u32FreeEnd = 0;
        }
        SetWritePos(pos);
        left -= piece;
        indexed = false;
    }
    m_u32Reserved = 0;
    return 0;
}

// The block of the write position is looked up again only when the position
// leaves it: a division per record showed among the writer's costliest
// instructions.
void CBuffer::SetWritePos(uint32_t pos)
{
    u32WritePos = pos;
    if (pos < m_u32WriteBlockEnd && pos >= m_u32WriteBlockEnd - m_u32BlockSize)
        return;
    const uint32_t block = pos / m_u32BlockSize;
    m_u32WriteBlockEnd = (block + 1) * m_u32BlockSize;
    m_pstWriteBlock = &m_pstBlockInfo[block];
    m_u32FreeEnd = 0;
}

// Records ending at or below the free end need neither the lock nor a look
// at the index or the dirty mark: their block was entered in this cycle (so
// the key frames last cycle left in the rest of it are out of the index
// already, dropped when the writer reached the block), the dirty mark covers
// them, and a header still fits after them before the ring's end.
void CBuffer::SetFreeEnd()
{
    if (m_pstWriteBlock->u32Cycle != u32WriteCycle) {
        m_u32FreeEnd = 0;
        return;
    }
    const uint64_t cycleStart = Linear(u32WriteCycle, 0);
    const uint64_t dirty = m_u64Dirty.load(std::memory_order_relaxed);
    const uint64_t marked = dirty > cycleStart ? dirty - cycleStart : 0;
    m_u32FreeEnd = (uint32_t)std::min<uint64_t>({m_u32WriteBlockEnd, marked, m_u32TotalSize - VS_VIDEO_HEADER_SIZE});
}

int CBuffer::BUF_Write(const uint8_t *src, uint32_t len, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime)
{
    if (!m_u32Created) {
        printf("BUF_Write Buffer not create\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    // Longer than the ring, an append would overwrite itself.
    if (len == 0 || len > m_u32TotalSize) {
        printf("BUF_Write Invalid para\n");
        return VS_BUF_ERR_PARAM;
    }
    if (keyFrame && !dateTime) {
        printf("BUF_Write Invalid I-frame time.\n");
        keyFrame = HI_FALSE;
    }
    // The writer's turn is held: no one else changes the block lists, so the
    // test still holds at the commit. Under the lock only the index and the
    // marks change; the bytes are copied outside it, as they have left the
    // index and are marked dirty.
    bool full;
    {
        Lock lock(&m_mutex);
        full = keyFrame && BlockListFull(u32WritePos);
        if (!full)
            BeginWrite(len);
    }
    if (full) {
        printf("BUF_Write SetBlockInfo failed.\n");
        return -3;
    }
    if (src) {
        uint32_t first = std::min(len, m_u32TotalSize - u32WritePos);
        memcpy(m_pu8Data + u32WritePos, src, first);
        memcpy(m_pu8Data, src + first, len - first);
    }
    Lock lock(&m_mutex);
    Commit(len, keyFrame, dateTime);
    Publish();
    return 0;
}

// Lock held. The rest of the ring becomes one filler record and the writer
// wraps.
void CBuffer::WriteFiller()
{
    uint32_t left = m_u32TotalSize - u32WritePos;
    BeginWrite(left);
    VsDummyHeader dummy = {};
    memcpy(dummy.achMagic, "00dcdumy", 8);
    dummy.u32Skip = left - VS_DUMMY_HEADER_SIZE;
    memcpy(m_pu8Data + u32WritePos, &dummy, sizeof(dummy));
    Commit(left, HI_FALSE, nullptr);
    Publish();
}

// Lock held. A tail shorter than a header holds no record: the writer wraps.
void CBuffer::SkipRingTail()
{
    uint32_t left = m_u32TotalSize - u32WritePos;
    if (u32WritePos == 0 || left >= VS_VIDEO_HEADER_SIZE)
        return;
    BeginWrite(left);
    Commit(left, HI_FALSE, nullptr);
}

// The writer's turn held. Room for size bytes at the write position. Most
// often the bytes lie below the free end and nothing needs doing; otherwise
// MakeRoom does what they need.
inline int CBuffer::Reserve(uint32_t size, bool wrapShortTail)
{
    if (!Free(size))
        return MakeRoom(size, wrapShortTail);
    m_u32Reserved = size;
    return 0;
}

// Room for size bytes past the free end. Most often this changes nothing that
// readers look up under the lock (the bytes fit before the ring's end and hold
// no indexed key frame) and only the dirty mark moves; otherwise, under the
// lock, the rest of the ring becomes a filler record (or, shorter than one, is
// skipped when wrapShortTail) and the key frames in the zone leave the index.
// 1 when fewer bytes than a filler are left and wrapShortTail is false.
int CBuffer::MakeRoom(uint32_t size, bool wrapShortTail)
{
    const hiIFRAME_MNG_S &ring = m_stIFrame;
    bool fits = u32WritePos + size <= m_u32TotalSize;
    if (!fits || (ring.u32Count > 0 && InOverwriteZone(ring.pu32Pos[ring.u32Head], size))) {
        Lock lock(&m_mutex);
        if (!fits) {
            if (m_u32TotalSize - u32WritePos >= VS_DUMMY_HEADER_SIZE) {
                WriteFiller();
            } else if (wrapShortTail) {
                SkipRingTail();
                Publish();
            } else {
                return 1;
            }
        }
        SetIFrameManager(size);
    }
    MarkDirty(size);
    SetFreeEnd();
    m_u32Reserved = size;
    return 0;
}

// One record, on the writer's turn, the checked way (BUF_WriteVideoData and
// BUF_WriteAudioData take the short way when they can): room made (under the
// lock only when that changes the index), the header and padding written,
// the payload copied (with data null it is in place already), and the record
// published. The commit takes the lock when the record changes the index (a
// key frame, a block entered); any other record only counts in its block's
// write count and moves the published position.
int CBuffer::WriteRecord(const RecordHead &head, const uint8_t *data, uint32_t len, tagVS_DATETIME_S *dateTime)
{
    const uint32_t headerSize = head.audio ? VS_AUDIO_HEADER_SIZE : VS_VIDEO_HEADER_SIZE;
    const uint32_t size = headerSize + (uint32_t)Padded(len);
    const HI_BOOL keyFrame = !head.audio && head.type == VS_FRAME_I;
    if (keyFrame && !dateTime)
        printf("BUF_Write Invalid I-frame time.\n");
    // A zero-copy frame's bytes are already where BUF_GetWriteMemPos made room.
    if ((data || m_u32Reserved < size) && Reserve(size, false) != 0) {
        APP_LOG_ERROR("left buffer small then head\n");
        return 1;
    }
    uint8_t *at = m_pu8Data + u32WritePos;
    if (head.audio)
        PutAudioHeader(at, head.channel, len, head.pts);
    else
        PutVideoHeader(at, head.channel, keyFrame, len, head.pts);
    PutPadding(at + headerSize + len, size - headerSize - len);
    if (data && len > 0)
        memcpy(at + headerSize, data, len);
    if (!(keyFrame && dateTime) && Free(size)) {
        m_u32Reserved = 0;
        Advance(size);
        return 0;
    }
    return CommitIndexed(size, keyFrame, dateTime);
}

// The commit of a record that changes the index (a key frame, a block
// entered) or ends past the free end: under the lock.
int CBuffer::CommitIndexed(uint32_t size, HI_BOOL keyFrame, tagVS_DATETIME_S *dateTime)
{
    int ret;
    {
        Lock lock(&m_mutex);
        ret = Commit(size, keyFrame, dateTime);
        if (ret == 0) {
            SkipRingTail();
            Publish();
        }
    }
    SetFreeEnd();
    if (ret != 0) {
        printf("BUF_Write SetBlockInfo failed.\n");
        return -3;
    }
    return 0;
}

int CBuffer::WriteVideoChecked(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type, tagVS_DATETIME_S *dateTime,
                               int channel, uint64_t pts)
{
    if (!m_u32Created) {
        printf("BUF_WriteVideoData Buffer not create\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (type != VS_FRAME_I && type != VS_FRAME_P) {
        printf("Wrong Frame type: %d, must be I or P.\n", type);
        return VS_BUF_ERR_PARAM;
    }
    // The record must fit the ring or the filler loop would never end.
    if ((uint64_t)len + VS_VIDEO_HEADER_SIZE > m_u32TotalSize) {
        printf("BUF_WriteVideoData frame too large: %u\n", len);
        return VS_BUF_ERR_PARAM;
    }
    return WriteRecord({false, channel, type, pts}, data, len, dateTime);
}

int CBuffer::WriteAudioChecked(const uint8_t *data, uint32_t len, int channel, uint64_t pts)
{
    if (!m_u32Created) {
        printf("BUF_WriteAudioData Buffer not create\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    // The header holds a 16-bit length; a longer frame would misplace every reader.
    if (len > 0xFFFF || (uint64_t)len + VS_VIDEO_HEADER_SIZE > m_u32TotalSize) {
        printf("BUF_WriteAudioData frame too large: %u\n", len);
        return VS_BUF_ERR_PARAM;
    }
    return WriteRecord({true, channel, VS_FRAME_AUDIO, pts}, data, len, nullptr);
}

uint8_t *CBuffer::GetWriteMemPosChecked(uint32_t need)
{
    // Room for the padding too, so that the record ends before the ring does.
    if (!m_u32Created || Padded(need) > m_u32TotalSize) {
        printf("BUF_GetWriteMemPos Invalid para %u\n", need);
        return nullptr;
    }
    Reserve((uint32_t)Padded(need), true);
    // The caller copies the frame in before the header is written.
    return m_pu8Data + u32WritePos;
}

// ---- readers --------------------------------------------------------------

bool CBuffer::ValidReader(int readerId) const
{
    return readerId >= 0 && readerId < VS_BUF_MAX_READERS && m_astReader[readerId].u32Used;
}

void CBuffer::MoveReaderToWriter(int readerId, uint64_t committed)
{
    ReaderSlot &slot = m_astReader[readerId];
    slot.u32Pos = (uint32_t)committed;
    slot.u32Cycle = (uint32_t)(committed >> 32);
    slot.u64Seen = committed;
}

// The writer came round to the reader's bytes: it resumes at the writer,
// which is most often inside a group of frames.
void CBuffer::Overtaken(int readerId, uint64_t committed)
{
    MoveReaderToWriter(readerId, committed);
    m_astReader[readerId].bKeyWait = true;
}

void CBuffer::BUF_MoveLappedReader(int readerId)
{
    if (ValidReader(readerId))
        Overtaken(readerId, Committed());
}

void CBuffer::BUF_SetKeyWait(int readerId, bool on)
{
    if (ValidReader(readerId))
        m_astReader[readerId].bKeyWait = on;
}

// Bytes readable (at most need) at pos in cycle with the writer at
// committed; -3 when the reader is ahead of the writer in its cycle, -4 when
// the writer has come round to the reader's bytes.
int CBuffer::Readable(uint64_t committed, uint32_t pos, uint32_t cycle, uint32_t need) const
{
    uint32_t writePos = (uint32_t)committed;
    uint32_t writeCycle = (uint32_t)(committed >> 32);
    if (cycle == writeCycle)
        return pos > writePos ? -3 : (int)std::min(writePos - pos, need);
    // One cycle behind, only the part the writer has not reached again holds
    // that cycle's bytes; below the writer they are already overwritten.
    if (cycle + 1 == writeCycle && pos >= writePos)
        return (int)std::min(m_u32TotalSize - pos, need);
    return -4;
}

int CBuffer::BUF_AddReader(int *readerId)
{
    if (!m_u32Created) {
        printf("BUF_AddReader Buffer not create!\n");
        if (readerId)
            *readerId = -1;
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!readerId) {
        printf("BUF_AddReader NULL ptr!\n");
        return VS_BUF_ERR_PARAM;
    }
    int id = 0;
    {
        Lock lock(&m_mutex);
        while (id < VS_BUF_MAX_READERS && m_astReader[id].u32Used)
            id++;
        if (id < VS_BUF_MAX_READERS) {
            m_astReader[id].u32Used = 1;
            m_u32ReaderNum++;
        }
    }
    if (id == VS_BUF_MAX_READERS) {
        printf("BUF_AddReader already max readers!\n");
        *readerId = -1;
        return VS_BUF_ERR_MAX_READERS;
    }
    *readerId = id;
    return 0;
}

int CBuffer::BUF_DelReader(int readerId)
{
    if (!m_u32Created) {
        printf("BUF_DelReader Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!ValidReader(readerId)) {
        printf("BUF_DelReader Invalid reader id!\n");
        return VS_BUF_ERR_PARAM;
    }
    {
        Lock lock(&m_mutex);
        if (m_u32ReaderNum > 0) {
            m_u32ReaderNum--;
            ReaderSlot &slot = m_astReader[readerId];
            slot.u32Pos = 0;
            slot.u32Cycle = 0;
            slot.u32Used = 0;
            slot.u32LastVideoPacket = 0;
            slot.u32LastAudioPacket = 0;
            slot.u64HeldFrame = 0;
            slot.u64Seen = 0;
            slot.bKeyWait = false;
            return 0;
        }
    }
    printf("BUF_DelReader No readers yet!\n");
    return -1;
}

// Lock held. Moves the reader by n key frames (n > 0 older, n < 0 newer), to
// the start of the block where the count is reached, with the writer at
// committed. Blocks of the previous cycle are walked no lower than the second
// block after the writer's, which the writer reaches next. *line receives the
// console line to print (with n) once the lock is released.
int CBuffer::MoveByIFrames(int readerId, int n, uint64_t committed, const char **line)
{
    if (n == 0)
        return 0;
    uint32_t &pos = m_astReader[readerId].u32Pos;
    uint32_t &cycle = m_astReader[readerId].u32Cycle;
    const uint32_t writePos = (uint32_t)committed;
    const uint32_t writeCycle = (uint32_t)(committed >> 32);
    uint32_t readBlock = pos / m_u32BlockSize;
    uint32_t writeBlock = writePos / m_u32BlockSize;
    uint32_t lowest = writeBlock + 2;
    uint32_t want = n > 0 ? (uint32_t)n : (uint32_t)(-(int64_t)n);
    uint32_t sum = 0;
    // Adds block b's key frames when it was written in cycle c; moves there
    // once the count is reached.
    auto visit = [&](uint32_t b, uint32_t c) {
        const VsBlockInfo &info = m_pstBlockInfo[b];
        if (info.u32Cycle == c)
            sum += info.u32IFrameNum;
        if (sum < want)
            return false;
        pos = b * m_u32BlockSize;
        cycle = c;
        return true;
    };
    auto fail = [&](const char *text) {
        *line = text;
        Overtaken(readerId, committed);
        return -1;
    };
    auto notFound = [&](const char *text) {
        *line = text;
        return -1;
    };
    bool sameCycle = cycle == writeCycle;
    bool oneBehind = cycle + 1 == writeCycle;
    if (n > 0) {
        if (sameCycle) {
            if (pos > writePos)
                return fail("BUF_GetReadPtrPos Readptr over writeptr!\n");
            uint32_t c = cycle;
            for (int64_t b = readBlock; b >= 0; b--)
                if (visit((uint32_t)b, c))
                    return 0;
            for (int64_t b = (int64_t)m_u32BlockNum - 1; b >= (int64_t)lowest; b--)
                if (visit((uint32_t)b, c - 1))
                    return 0;
            return notFound("BUF_GetReadPtrPos nofind N, s32N:%d\n");
        }
        if (oneBehind) {
            if (pos <= writePos)
                return fail("BUF_GetReadPtrPos2 Readptr over writeptr!!!\n");
            uint32_t c = cycle;
            for (int64_t b = readBlock; b >= (int64_t)lowest; b--)
                if (visit((uint32_t)b, c))
                    return 0;
            return notFound("BUF_GetReadPtrPos2 nofind N, s32N:%d\n");
        }
        return fail("BUF_GetReadPtrPos Invalid cycle!\n");
    }
    if (sameCycle) {
        if (pos > writePos)
            return fail("BUF_GetReadPtrPos3 Readptr NewData over writeptr!\n");
        uint32_t c = cycle;
        for (uint32_t b = readBlock; b < writeBlock; b++)
            if (visit(b, c))
                return 0;
        return notFound("BUF_GetReadPtrPos3 nofind N, s32N:%d\n");
    }
    if (oneBehind) {
        if (pos <= writePos)
            return fail("BUF_GetReadPtrPos5 NewData Readptr over writeptr!!!\n");
        uint32_t c = cycle;
        for (uint32_t b = readBlock; b < m_u32BlockNum; b++)
            if (visit(b, c))
                return 0;
        for (uint32_t b = 0; b < writeBlock; b++)
            if (visit(b, c + 1))
                return 0;
        return notFound("BUF_GetReadPtrPos5 nofind N, s32N:%d\n");
    }
    return fail("BUF_GetReadPtrPos New Data Invalid cycle!\n");
}

int CBuffer::BUF_GetReadPtrPos(int readerId, tagPOSITION_POLICY_E policy, int n, tagREADPTR_INFO_S *info)
{
    if ((unsigned)policy >= POSITION_POLICY_BUTT || !info || m_u32BlockSize == 0) {
        printf("BUF_GetReadPtrPos Invalid para!\n");
        return VS_BUF_ERR_PARAM;
    }
    if (!m_u32Created) {
        printf("BUF_GetReadPtrPos Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!ValidReader(readerId)) {
        printf("BUF_GetReadPtrPos Invalid para!\n");
        return VS_BUF_ERR_PARAM;
    }
    memset(info, 0, sizeof(*info));
    ReaderSlot &slot = m_astReader[readerId];
    switch (policy) {
    case POSITION_POLICY_WRITER:
        MoveReaderToWriter(readerId, Committed());
        break;
    case POSITION_POLICY_WRITER_BLOCK: {
        if (n != 0) {
            printf("BUF_GetReadPtrPos Not support yet!\n");
            return -1;
        }
        uint64_t committed = Committed();
        MoveReaderToWriter(readerId, committed);
        slot.u32Pos = slot.u32Pos / m_u32BlockSize * m_u32BlockSize;
        break;
    }
    case POSITION_POLICY_LAST_IFRAME:
    case POSITION_POLICY_IFRAME_N: {
        // The key-frame index: under the lock, the line printed after it.
        const char *line = nullptr;
        int ret = 0;
        {
            Lock lock(&m_mutex);
            // The index may place the reader in a newer cycle than its copy
            // of the writer's position, which must never be behind the
            // reader: checked against an older copy, the advance onto the
            // key frame would put the reader back into an older cycle, where
            // its reads pass the writer into last lap's bytes (or look
            // lapped). Loaded under the lock, the copy covers every key
            // frame in the index.
            const uint64_t committed = Committed();
            slot.u64Seen = committed;
            if (policy == POSITION_POLICY_LAST_IFRAME) {
                uint32_t pos, cycle;
                ret = GetLastWriteNIFramPos(n < 0 ? 0 : (uint32_t)n, m_stIFrame, &pos, &cycle);
                if (ret == 0) {
                    slot.u32Pos = pos / m_u32BlockSize * m_u32BlockSize;
                    slot.u32Cycle = cycle;
                }
            } else {
                ret = MoveByIFrames(readerId, n, committed, &line);
            }
            if (ret == 0) {
                const VsBlockInfo &block = m_pstBlockInfo[slot.u32Pos / m_u32BlockSize];
                VsBlockInfo &copy = info->stBlockInfo;
                copy.u32Cycle = block.u32Cycle;
                copy.u32IFrameNum = block.u32IFrameNum;
                copy.u32WriteNum = WriteNumOf(block);
                memcpy(copy.astIFrame, block.astIFrame, sizeof(copy.astIFrame));
                if (block.u32IFrameNum > 0)
                    slot.stAttr = block.astIFrame[0].stAttr;
            }
        }
        if (line)
            printf(line, n);
        if (ret != 0)
            return ret;
        break;
    }
    default:
        break;
    }
    // Placed where the caller asked: no longer waiting for a key frame.
    if (policy != POSITION_POLICY_CURRENT && (policy != POSITION_POLICY_IFRAME_N || n != 0))
        slot.bKeyWait = false;
    info->pu8Addr = m_pu8Data + slot.u32Pos;
    info->u32Pos = slot.u32Pos;
    info->u32TotalSize = m_u32TotalSize;
    return 0;
}

// The lap line, at most once a second per buffer: a reader that cannot keep
// up would otherwise log at every poll.
void CBuffer::LogLap(int readerId, uint64_t committed, uint32_t pos, uint32_t cycle)
{
    int64_t now = NowMs();
    int64_t last = m_s64LastLapLogMs.load(std::memory_order_relaxed);
    if (now - last < kLapLogIntervalMs ||
        !m_s64LastLapLogMs.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    APP_LOG_INFO("BUF_CanRead Invalid position 2! s32ReaderId %d u32WritePos:%d, u32WriteCycle:%d, "
                 "m_au32ReadPos[%d]:%d, m_au32ReadCycle[%d]:%d\n",
                 readerId, (uint32_t)committed, (uint32_t)(committed >> 32), readerId, pos, readerId, cycle);
}

int CBuffer::BUF_CanRead(int readerId, uint32_t need)
{
    if (!ValidReader(readerId)) {
        printf("BUF_CanRead Invalid reader id:%d,%d!\n", readerId,
               readerId >= 0 && readerId < VS_BUF_MAX_READERS ? m_astReader[readerId].u32Used : 0);
        return VS_BUF_ERR_PARAM;
    }
    ReaderSlot &slot = m_astReader[readerId];
    // The copy of the writer's position this reader loaded last only grows
    // stale, which can only hide bytes: enough bytes by it are there.
    int readable = Readable(slot.u64Seen, slot.u32Pos, slot.u32Cycle, need);
    if (readable >= 0 && (uint32_t)readable >= need)
        return readable;
    uint64_t committed = Committed();
    slot.u64Seen = committed;
    readable = Readable(committed, slot.u32Pos, slot.u32Cycle, need);
    if (readable == -3) {
        printf("BUF_CanRead Readptr over writeptr!\n");
    } else if (readable == -4) {
        LogLap(readerId, committed, slot.u32Pos, slot.u32Cycle);
        Overtaken(readerId, committed);
    }
    return readable;
}

int CBuffer::BUF_SetReadPtrPos(int readerId, uint32_t advance)
{
    if (!m_u32Created) {
        printf("BUF_SetReadPtrPos Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!ValidReader(readerId)) {
        printf("BUF_SetReadPtrPos Invalid reader id!\n");
        return VS_BUF_ERR_PARAM;
    }
    uint32_t &pos = m_astReader[readerId].u32Pos;
    uint32_t &cycle = m_astReader[readerId].u32Cycle;
    uint64_t next = (uint64_t)pos + advance;
    if (next >= m_u32TotalSize) {
        next -= m_u32TotalSize;
        cycle++;
    }
    pos = (uint32_t)next;
    // By the writer's position as the reader last loaded it, which is never
    // behind the reader.
    uint64_t seen = m_astReader[readerId].u64Seen;
    uint32_t writeCycle = (uint32_t)(seen >> 32);
    if (writeCycle - cycle > 10)
        cycle = pos >= (uint32_t)seen ? writeCycle - 1 : writeCycle;
    return 0;
}

int CBuffer::BUF_GetReadPtrLeftNum(int readerId, uint32_t *left)
{
    if (!m_u32Created) {
        printf("BUF_GetReadPtrLeftNum Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!ValidReader(readerId) || !left) {
        printf("BUF_GetReadPtrLeftNum Invalid reader id!\n");
        return VS_BUF_ERR_PARAM;
    }
    *left = 0;
    uint64_t committed = Committed();
    uint32_t writePos = (uint32_t)committed;
    uint32_t writeCycle = (uint32_t)(committed >> 32);
    uint32_t pos = m_astReader[readerId].u32Pos;
    uint32_t cycle = m_astReader[readerId].u32Cycle;
    if (cycle == writeCycle) {
        if (pos > writePos) {
            printf("BUF_GetReadPtrLeftNum Readptr over writeptr!\n");
            return -1;
        }
        *left = writePos - pos;
        return 0;
    }
    if (cycle + 1 == writeCycle && pos >= writePos) {
        *left = writePos + m_u32TotalSize - pos;
        return 0;
    }
    printf("BUF_GetReadPtrLeftNum Invalid cycle!\n");
    return -1;
}

int CBuffer::BUF_CheckReaderPacketNo(int readerId, HI_BOOL video, uint32_t packetNo)
{
    if (readerId < 0 || readerId >= VS_BUF_MAX_READERS)
        return 0;
    ReaderSlot &slot = m_astReader[readerId];
    uint32_t &last = video ? slot.u32LastVideoPacket : slot.u32LastAudioPacket;
    if (last != 0 && packetNo != last + 1)
        APP_LOG_INFO(video ? "VSBUF Lost  Video Packet ReaderId %d CurPacketNo %d Shoud Be %d\n"
                           : "VSBUF Lost  Audio Packet ReaderId %d CurPacketNo %d Shoud Be %d\n",
                     readerId, packetNo, last + 1);
    last = packetNo;
    return 0;
}

int CBuffer::BUF_HoldFrame(int readerId, uint32_t pos)
{
    if (!ValidReader(readerId))
        return VS_BUF_ERR_PARAM;
    m_astReader[readerId].u64HeldFrame = Linear(m_astReader[readerId].u32Cycle, pos);
    return 0;
}

bool CBuffer::BUF_FrameIntact(int readerId) const
{
    if (readerId < 0 || readerId >= VS_BUF_MAX_READERS)
        return false;
    // Pairs with the writer's fence: bytes read before this point were not
    // yet overwritten if the mark has not reached them.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t dirty = m_u64Dirty.load(std::memory_order_relaxed);
    return dirty <= m_astReader[readerId].u64HeldFrame + m_u32TotalSize;
}

// ---- attributes -----------------------------------------------------------

int CBuffer::BUF_SetStreamAttr(const tagBUF_STREAM_ATTR_S *attr)
{
    if (!attr) {
        printf("BUF_SetStreamAttr para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    Lock lock(&m_mutex);
    m_stStreamAttr = *attr;
    m_u32AudioTag.store(attr->u32AudioTag, std::memory_order_relaxed);
    return 0;
}

int CBuffer::BUF_GetStreamAttr(tagBUF_STREAM_ATTR_S *attr)
{
    if (!attr) {
        printf("BUF_GetStreamAttr para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    Lock lock(&m_mutex);
    *attr = m_stStreamAttr;
    return 0;
}

int CBuffer::BUF_GetReaderStreamAttr(int readerId, tagBUF_STREAM_ATTR_S *attr)
{
    if (!m_u32Created) {
        printf("BUF_GetReaderStreamAttr Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    if (!ValidReader(readerId)) {
        printf("BUF_GetReaderStreamAttr Invalid reader id!\n");
        return VS_BUF_ERR_PARAM;
    }
    if (!attr) {
        printf("BUF_GetReaderStreamAttr para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    Lock lock(&m_mutex);
    *attr = m_astReader[readerId].stAttr;
    return 0;
}
