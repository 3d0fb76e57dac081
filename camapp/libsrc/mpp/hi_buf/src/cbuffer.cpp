#include "cbuffer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "app_log.h"

namespace {

constexpr uint32_t kIFrameCapacity = 11;
constexpr uint32_t kDataAlign = 512;
constexpr tagBUF_STREAM_ATTR_S kDefaultAttr = {0, 704, 576, {25, 512, 25}, 1};
const uint8_t kZeros[8] = {};

} // namespace

CBuffer::CBuffer()
{
    m_stStreamAttr = kDefaultAttr;
    for (auto &attr : m_astReaderAttr)
        attr = kDefaultAttr;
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
    m_u32BlockSize = blockSize;
    m_u32BlockNum = blockCount;
    m_u32TotalSize = (uint32_t)total;
    u32WritePos = 0;
    u32WriteCycle = 0;
    m_u64Dirty.store(0, std::memory_order_relaxed);
    m_u32Created = 1;
    return 0;
}

int CBuffer::BUF_Destroy()
{
    if (!m_u32Created) {
        printf("BUF_Destroy Buffer not create!\n");
        return VS_BUF_ERR_NOT_CREATED;
    }
    BUF_Lock();
    if (m_u32ReaderNum > 0) {
        BUF_Unlock();
        printf("BUF_Destroy Buffer in use\n");
        return -1;
    }
    free(m_pstBlockInfo);
    free(m_pu8Data);
    m_pstBlockInfo = nullptr;
    m_pu8Data = nullptr;
    DeinitIFrameManager();
    m_u32Created = 0;
    BUF_Unlock();
    return 0;
}

int CBuffer::BUF_Lock()
{
    return pthread_mutex_lock(&m_mutex);
}

int CBuffer::BUF_Unlock()
{
    return pthread_mutex_unlock(&m_mutex);
}

// ---- key-frame index ------------------------------------------------------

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

int CBuffer::SetIFrameManager(uint32_t len, HI_BOOL keyFrame)
{
    if (m_u32BlockSize == 0)
        return -1;
    hiIFRAME_MNG_S &ring = m_stIFrame;
    if (ring.u32Count == 0 && !keyFrame) {
        ring.u32Head = 0;
        return 0;
    }
    // The zone the write is about to overwrite, extended to the end of the
    // last block it reaches: key frames there lose their index.
    uint32_t end = u32WritePos + len;
    bool wraps = end > m_u32TotalSize;
    uint32_t zoneEnd = wraps ? m_u32TotalSize : BlockEnd(end - 1);
    uint32_t wrapEnd = wraps ? BlockEnd(end - m_u32TotalSize - 1) : 0;
    auto inZone = [&](uint32_t pos) {
        return (pos >= u32WritePos && pos < zoneEnd) || pos < wrapEnd;
    };
    while (ring.u32Count > 0 && inZone(ring.pu32Pos[ring.u32Head])) {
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
        for (uint32_t b = 0; b < m_u32BlockNum; b++)
            m_pstBlockInfo[b].u32IFrameNum = 0;
        break;
    }
    if (ring.u32Count == 0)
        ring.u32Head = 0;
    if (keyFrame) {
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
    return 0;
}

int CBuffer::SetBlockInfo(HI_BOOL keyFrame, uint32_t pos, uint32_t len, tagVS_DATETIME_S *dateTime)
{
    if (m_u32BlockSize == 0)
        return -1;
    uint32_t b = pos / m_u32BlockSize;
    VsBlockInfo &info = m_pstBlockInfo[b];
    if (info.u32Cycle != u32WriteCycle) {
        info.u32IFrameNum = 0;
        info.u32WriteNum = 0;
        info.u32Cycle = u32WriteCycle;
    }
    info.u32WriteNum++;
    if (keyFrame && dateTime) {
        if (info.u32IFrameNum >= VS_BLOCK_MAX_IFRAMES)
            return -1;
        VsBlockIFrame &entry = info.astIFrame[info.u32IFrameNum++];
        entry.u32Offset = pos % m_u32BlockSize;
        entry.stAttr = m_stStreamAttr;
    } else if (info.u32IFrameNum < VS_BLOCK_MAX_IFRAMES) {
        info.astIFrame[info.u32IFrameNum].u32Offset = VS_BLOCK_END_MARK;
    }
    uint32_t last = (pos + len - 1) / m_u32BlockSize;
    for (uint32_t next = b + 1; next <= last && next < m_u32BlockNum; next++) {
        VsBlockInfo &reached = m_pstBlockInfo[next];
        reached.u32Cycle = u32WriteCycle;
        reached.u32IFrameNum = 0;
        reached.u32WriteNum = 0;
        reached.astIFrame[0].u32Offset = VS_BLOCK_END_MARK;
    }
    return 0;
}

int CBuffer::GetLastWriteNIFramPos(uint32_t n, const hiIFRAME_MNG_S &ring, uint32_t *pos,
                                   uint32_t *cycle)
{
    if (m_u32BlockSize == 0 || ring.u32Capacity == 0) {
        APP_LOG_ERROR("%s %d BlockSize %d u32ExpectNumber %d\n", __func__, __LINE__, m_u32BlockSize,
                      n);
        return -1;
    }
    if (ring.u32Count == 0)
        return -1;
    uint32_t back = std::min(n, ring.u32Count - 1);
    uint32_t idx = (ring.u32Head + ring.u32Count - 1 - back) % ring.u32Capacity;
    *pos = ring.pu32Pos[idx];
    *cycle = ring.pu32Cycle[idx];
    return 0;
}

// ---- writing --------------------------------------------------------------

void CBuffer::MarkDirty(uint32_t end)
{
    uint64_t dirty = Linear(u32WriteCycle, end);
    if (dirty > m_u64Dirty.load(std::memory_order_relaxed)) {
        m_u64Dirty.store(dirty, std::memory_order_relaxed);
        // Readers that see any of the new bytes must also see the new mark.
        std::atomic_thread_fence(std::memory_order_release);
    }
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
    // Only an indexed key frame can fail (its block's list is full); the
    // index is then restored exactly, entries included.
    uint32_t savedPos[kIFrameCapacity], savedCycle[kIFrameCapacity];
    hiIFRAME_MNG_S saved = m_stIFrame;
    bool indexed = keyFrame;
    if (indexed) {
        memcpy(savedPos, m_stIFrame.pu32Pos, saved.u32Capacity * sizeof(uint32_t));
        memcpy(savedCycle, m_stIFrame.pu32Cycle, saved.u32Capacity * sizeof(uint32_t));
    }
    SetIFrameManager(len, keyFrame);

    uint32_t left = len;
    while (left > 0) {
        uint32_t piece = std::min(left, m_u32TotalSize - u32WritePos);
        if (SetBlockInfo(keyFrame, u32WritePos, piece, dateTime) != 0) {
            printf("BUF_Write SetBlockInfo failed.\n");
            m_stIFrame = saved;
            if (indexed) {
                memcpy(m_stIFrame.pu32Pos, savedPos, saved.u32Capacity * sizeof(uint32_t));
                memcpy(m_stIFrame.pu32Cycle, savedCycle, saved.u32Capacity * sizeof(uint32_t));
            }
            return -3;
        }
        MarkDirty(u32WritePos + piece);
        if (src) {
            memcpy(m_pu8Data + u32WritePos, src, piece);
            src += piece;
        }
        u32WritePos += piece;
        if (u32WritePos >= m_u32TotalSize) {
            u32WritePos = 0;
            u32WriteCycle++;
        }
        left -= piece;
        keyFrame = HI_FALSE;
    }
    return 0;
}

// Fills the rest of the ring with a filler record and wraps the writer.
int CBuffer::WriteFiller()
{
    uint32_t left = m_u32TotalSize - u32WritePos;
    if (left < VS_DUMMY_HEADER_SIZE) {
        APP_LOG_ERROR("left buffer small then head\n");
        return 1;
    }
    VsDummyHeader dummy = {};
    memcpy(dummy.achMagic, "00dcdumy", 8);
    dummy.u32Skip = left - VS_DUMMY_HEADER_SIZE;
    int ret = BUF_Write(reinterpret_cast<const uint8_t *>(&dummy), sizeof(dummy), HI_FALSE, nullptr);
    if (ret == 0 && dummy.u32Skip > 0)
        ret = BUF_Write(nullptr, dummy.u32Skip, HI_FALSE, nullptr);
    return ret;
}

// A tail shorter than a header holds no record: wrap at once.
int CBuffer::SkipRingTail()
{
    uint32_t left = m_u32TotalSize - u32WritePos;
    if (u32WritePos == 0 || left >= VS_VIDEO_HEADER_SIZE)
        return 0;
    int ret = BUF_Write(nullptr, left, HI_FALSE, nullptr);
    if (ret != 0)
        printf("#### %s %d, err:%d\n", __func__, __LINE__, ret);
    return ret;
}

// A record that would run past the end of the ring starts after a filler.
int CBuffer::MakeRoom(uint32_t len)
{
    if (u32WritePos + len + VS_VIDEO_HEADER_SIZE > m_u32TotalSize)
        return WriteFiller();
    return 0;
}

// The payload after a record header, padded to 8 bytes.
void CBuffer::WriteRecordBody(const uint8_t *data, uint32_t len)
{
    if (len > 0)
        BUF_Write(data, len, HI_FALSE, nullptr);
    if (len % 8) {
        int ret = BUF_Write(kZeros, 8 - len % 8, HI_FALSE, nullptr);
        if (ret != 0)
            printf("#### %s %d, err:%d\n", __func__, __LINE__, ret);
    }
    SkipRingTail();
}

int CBuffer::BUF_WriteVideoData(const uint8_t *data, uint32_t len, tagVS_FRAME_TYPE_E type,
                                tagVS_DATETIME_S *dateTime, int channel, uint64_t pts)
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
    int ret = MakeRoom(len);
    if (ret != 0)
        return ret;
    VsVideoHeader hdr = {};
    hdr.chChannel = (char)('0' + channel);
    hdr.chType = type == VS_FRAME_I ? '0' : '1';
    memcpy(hdr.achTag, "dc", 2);
    memcpy(hdr.achCodec, "H264", 4);
    hdr.u32Len = len;
    hdr.u32Seq = (uint32_t)m_s32VideoSeq++;
    hdr.u64Pts = pts;
    ret = BUF_Write(reinterpret_cast<const uint8_t *>(&hdr), sizeof(hdr), type == VS_FRAME_I,
                        dateTime);
    if (ret != 0)
        return ret;
    WriteRecordBody(data, len);
    return 0;
}

int CBuffer::BUF_WriteAudioData(const uint8_t *data, uint32_t len, int channel, uint64_t pts)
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
    int ret = MakeRoom(len);
    if (ret != 0)
        return ret;
    VsAudioHeader hdr = {};
    hdr.chChannel = (char)('0' + channel);
    hdr.chAttr = (char)('0' + m_stStreamAttr.u32AudioTag);
    memcpy(hdr.achTag, "wb", 2);
    hdr.u16Len = (uint16_t)len;
    hdr.u16Len2 = (uint16_t)len;
    hdr.u32Seq = (uint32_t)m_s32AudioSeq++;
    hdr.u64Pts = pts;
    ret = BUF_Write(reinterpret_cast<const uint8_t *>(&hdr), sizeof(hdr), HI_FALSE, nullptr);
    if (ret != 0)
        return ret;
    WriteRecordBody(data, len);
    return 0;
}

uint8_t *CBuffer::BUF_GetWriteMemPos(uint32_t need)
{
    if (!m_u32Created || need > m_u32TotalSize) {
        printf("BUF_GetWriteMemPos Invalid para %u\n", need);
        return nullptr;
    }
    while (u32WritePos + need > m_u32TotalSize) {
        int ret = m_u32TotalSize - u32WritePos >= VS_DUMMY_HEADER_SIZE
                      ? WriteFiller()
                      : BUF_Write(nullptr, m_u32TotalSize - u32WritePos, HI_FALSE, nullptr);
        if (ret != 0)
            return nullptr;
    }
    // The caller copies the frame in before the header is written.
    MarkDirty(u32WritePos + need);
    return m_pu8Data + u32WritePos;
}

// ---- readers --------------------------------------------------------------

bool CBuffer::ValidReader(int readerId) const
{
    return readerId >= 0 && readerId < VS_BUF_MAX_READERS && m_au32ReaderUsed[readerId];
}

void CBuffer::MoveReaderToWriter(int readerId)
{
    m_au32ReadPos[readerId] = u32WritePos;
    m_au32ReadCycle[readerId] = u32WriteCycle;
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
    BUF_Lock();
    int id = 0;
    while (id < VS_BUF_MAX_READERS && m_au32ReaderUsed[id])
        id++;
    if (id == VS_BUF_MAX_READERS) {
        BUF_Unlock();
        printf("BUF_AddReader already max readers!\n");
        *readerId = -1;
        return VS_BUF_ERR_MAX_READERS;
    }
    m_au32ReaderUsed[id] = 1;
    m_u32ReaderNum++;
    BUF_Unlock();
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
    BUF_Lock();
    if (m_u32ReaderNum == 0) {
        BUF_Unlock();
        printf("BUF_DelReader No readers yet!\n");
        return -1;
    }
    m_u32ReaderNum--;
    m_au32ReadPos[readerId] = 0;
    m_au32ReadCycle[readerId] = 0;
    m_au32ReaderUsed[readerId] = 0;
    m_au32LastVideoPacket[readerId] = 0;
    m_au32LastAudioPacket[readerId] = 0;
    m_au64HeldFrame[readerId] = 0;
    BUF_Unlock();
    return 0;
}

// Moves the reader by n key frames (n > 0 older, n < 0 newer), to the start
// of the block where the count is reached. Blocks of the previous cycle are
// walked no lower than the second block after the writer's, which the
// writer reaches next.
int CBuffer::MoveByIFrames(int readerId, int n)
{
    if (n == 0)
        return 0;
    uint32_t &pos = m_au32ReadPos[readerId];
    uint32_t &cycle = m_au32ReadCycle[readerId];
    uint32_t readBlock = pos / m_u32BlockSize;
    uint32_t writeBlock = u32WritePos / m_u32BlockSize;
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
    auto fail = [&](const char *line) {
        printf("%s\n", line);
        MoveReaderToWriter(readerId);
        return -1;
    };
    bool sameCycle = cycle == u32WriteCycle;
    bool oneBehind = cycle + 1 == u32WriteCycle;
    if (n > 0) {
        if (sameCycle) {
            if (pos > u32WritePos)
                return fail("BUF_GetReadPtrPos Readptr over writeptr!");
            uint32_t c = cycle;
            for (int64_t b = readBlock; b >= 0; b--)
                if (visit((uint32_t)b, c))
                    return 0;
            for (int64_t b = (int64_t)m_u32BlockNum - 1; b >= (int64_t)lowest; b--)
                if (visit((uint32_t)b, c - 1))
                    return 0;
            printf("BUF_GetReadPtrPos nofind N, s32N:%d\n", n);
            return -1;
        }
        if (oneBehind) {
            if (pos <= u32WritePos)
                return fail("BUF_GetReadPtrPos2 Readptr over writeptr!!!");
            uint32_t c = cycle;
            for (int64_t b = readBlock; b >= (int64_t)lowest; b--)
                if (visit((uint32_t)b, c))
                    return 0;
            printf("BUF_GetReadPtrPos2 nofind N, s32N:%d\n", n);
            return -1;
        }
        return fail("BUF_GetReadPtrPos Invalid cycle!");
    }
    if (sameCycle) {
        if (pos > u32WritePos)
            return fail("BUF_GetReadPtrPos3 Readptr NewData over writeptr!");
        uint32_t c = cycle;
        for (uint32_t b = readBlock; b < writeBlock; b++)
            if (visit(b, c))
                return 0;
        printf("BUF_GetReadPtrPos3 nofind N, s32N:%d\n", n);
        return -1;
    }
    if (oneBehind) {
        if (pos <= u32WritePos)
            return fail("BUF_GetReadPtrPos5 NewData Readptr over writeptr!!!");
        uint32_t c = cycle;
        for (uint32_t b = readBlock; b < m_u32BlockNum; b++)
            if (visit(b, c))
                return 0;
        for (uint32_t b = 0; b < writeBlock; b++)
            if (visit(b, c + 1))
                return 0;
        printf("BUF_GetReadPtrPos5 nofind N, s32N:%d\n", n);
        return -1;
    }
    return fail("BUF_GetReadPtrPos New Data Invalid cycle!");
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
    switch (policy) {
    case POSITION_POLICY_CURRENT:
        break;
    case POSITION_POLICY_WRITER:
        MoveReaderToWriter(readerId);
        break;
    case POSITION_POLICY_WRITER_BLOCK:
        if (n != 0) {
            printf("BUF_GetReadPtrPos Not support yet!\n");
            return -1;
        }
        m_au32ReadPos[readerId] = u32WritePos / m_u32BlockSize * m_u32BlockSize;
        m_au32ReadCycle[readerId] = u32WriteCycle;
        break;
    case POSITION_POLICY_LAST_IFRAME: {
        uint32_t pos, cycle;
        if (GetLastWriteNIFramPos(n < 0 ? 0 : (uint32_t)n, m_stIFrame, &pos, &cycle) != 0)
            return -1;
        m_au32ReadPos[readerId] = pos / m_u32BlockSize * m_u32BlockSize;
        m_au32ReadCycle[readerId] = cycle;
        break;
    }
    case POSITION_POLICY_IFRAME_N: {
        int ret = MoveByIFrames(readerId, n);
        if (ret != 0)
            return ret;
        break;
    }
    default:
        break;
    }
    uint32_t pos = m_au32ReadPos[readerId];
    info->pu8Addr = m_pu8Data + pos;
    info->u32Pos = pos;
    info->u32TotalSize = m_u32TotalSize;
    if (policy == POSITION_POLICY_IFRAME_N || policy == POSITION_POLICY_LAST_IFRAME) {
        const VsBlockInfo &block = m_pstBlockInfo[pos / m_u32BlockSize];
        info->stBlockInfo = block;
        if (block.u32IFrameNum > 0)
            m_astReaderAttr[readerId] = block.astIFrame[0].stAttr;
    }
    return 0;
}

int CBuffer::BUF_CanRead(int readerId, uint32_t need)
{
    if (!ValidReader(readerId)) {
        printf("BUF_CanRead Invalid reader id:%d,%d!\n", readerId,
               readerId >= 0 && readerId < VS_BUF_MAX_READERS ? m_au32ReaderUsed[readerId] : 0);
        return VS_BUF_ERR_PARAM;
    }
    uint32_t pos = m_au32ReadPos[readerId];
    uint32_t cycle = m_au32ReadCycle[readerId];
    if (cycle == u32WriteCycle) {
        if (pos > u32WritePos) {
            printf("BUF_CanRead Readptr over writeptr!\n");
            return -3;
        }
        return (int)std::min(u32WritePos - pos, need);
    }
    // One cycle behind, only the part the writer has not reached again holds
    // that cycle's bytes; below the writer they are already overwritten.
    if (cycle + 1 == u32WriteCycle && pos >= u32WritePos)
        return (int)std::min(m_u32TotalSize - pos, need);
    APP_LOG_INFO("BUF_CanRead Invalid position 2! s32ReaderId %d u32WritePos:%d, u32WriteCycle:%d, "
                 "m_au32ReadPos[%d]:%d, m_au32ReadCycle[%d]:%d\n",
                 readerId, u32WritePos, u32WriteCycle, readerId, pos, readerId, cycle);
    MoveReaderToWriter(readerId);
    return -4;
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
    uint32_t &pos = m_au32ReadPos[readerId];
    uint32_t &cycle = m_au32ReadCycle[readerId];
    uint64_t next = (uint64_t)pos + advance;
    if (next >= m_u32TotalSize) {
        next -= m_u32TotalSize;
        cycle++;
    }
    pos = (uint32_t)next;
    if (u32WriteCycle - cycle > 10)
        cycle = pos >= u32WritePos ? u32WriteCycle - 1 : u32WriteCycle;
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
    uint32_t pos = m_au32ReadPos[readerId];
    uint32_t cycle = m_au32ReadCycle[readerId];
    if (cycle == u32WriteCycle) {
        if (pos > u32WritePos) {
            printf("BUF_GetReadPtrLeftNum Readptr over writeptr!\n");
            return -1;
        }
        *left = u32WritePos - pos;
        return 0;
    }
    if (cycle + 1 == u32WriteCycle && pos >= u32WritePos) {
        *left = u32WritePos + m_u32TotalSize - pos;
        return 0;
    }
    printf("BUF_GetReadPtrLeftNum Invalid cycle!\n");
    return -1;
}

int CBuffer::BUF_CheckReaderPacketNo(int readerId, HI_BOOL video, uint32_t packetNo)
{
    if (readerId < 0 || readerId >= VS_BUF_MAX_READERS)
        return 0;
    uint32_t &last = video ? m_au32LastVideoPacket[readerId] : m_au32LastAudioPacket[readerId];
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
    m_au64HeldFrame[readerId] = Linear(m_au32ReadCycle[readerId], pos);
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
    return dirty <= m_au64HeldFrame[readerId] + m_u32TotalSize;
}

// ---- attributes -----------------------------------------------------------

int CBuffer::BUF_SetStreamAttr(const tagBUF_STREAM_ATTR_S *attr)
{
    if (!attr) {
        printf("BUF_SetStreamAttr para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
    m_stStreamAttr = *attr;
    return 0;
}

int CBuffer::BUF_GetStreamAttr(tagBUF_STREAM_ATTR_S *attr)
{
    if (!attr) {
        printf("BUF_GetStreamAttr para erro!\n");
        return VS_BUF_ERR_PARAM;
    }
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
    *attr = m_astReaderAttr[readerId];
    return 0;
}
