// Creation of the stream rings at media bring-up, one per enabled encoder stream.
#include "Cfg_Video.h"
#include "app_log.h"
#include "hi_buf.h"
#include "mi_mbase.h"
#include "mi_mlink.h"
#include "mi_vbuf.h"

// Bring-up starts the MI modules and clears the buffer table, then gives each of streams 0 to 2
// that encodes video a ring and its picture size. Block counts and sizes come from a per-stream
// table, which the init code's own figures can override. Teardown runs in reverse, rings first.
int MID_SDK_STREAM_GetBuf_BlockInfo(int stream, uint32_t *blockNum, uint32_t *blockSize)
{
    switch (stream) {
    case 0:
        *blockNum = 8;
        *blockSize = 819200;
        break;
    case 1:
    case 2:
        *blockNum = 12;
        *blockSize = 131072;
        break;
    case 3:
    case 4:
        *blockNum = 2;
        *blockSize = 131072;
        break;
    default:
        *blockNum = 2;
        *blockSize = 819200;
        break;
    }
    return (int)*blockSize;
}

int MID_STREAM_Init(VideoCfg *video)
{
    EI_MI_MBASE_Init();
    EI_MI_VBUF_Init();
    EI_MI_MLINK_Init();
    // Nulls the table slots without destroying what they point to, so it must precede every
    // VS_BUF_Create.
    int ret = VS_BUF_Init();
    struct Ring {
        const VideoStreamInfo *info;
        uint32_t blockSize, blockNum; // 0: the SDK's answer
        const char *numLine, *sizeLine;
    };
    const Ring rings[] = {
        {&video->MainStream, 819200, 4, "u32BlockNum = %d\n", "u32BlockSize = %d\n"},
        {&video->SecondStream, 131072, 4, "u32BlockNum2 = %d\n", "u32BlockSize2 = %d\n"},
        {&video->ThirdStream, 0, 0, "u32BlockNum3 = %d\n", "u32BlockSize3 = %d\n"},
    };
    for (int stream = 0; stream < 3; stream++) {
        const Ring &ring = rings[stream];
        // Without a ring, VS_BUF_AddReader answers VS_BUF_ERR_NOT_CREATED for this stream.
        if (!ring.info->EncodeVideo)
            continue;
        uint32_t blockNum, blockSize;
        MID_SDK_STREAM_GetBuf_BlockInfo(stream, &blockNum, &blockSize);
        // Stream 0 thus gets 4 blocks of 819200, not 8; stream 2 has 0 here and keeps 12 of
        // 131072.
        if (ring.blockSize) {
            blockNum = ring.blockNum;
            blockSize = ring.blockSize;
        }
        APP_LOG_DEBUG(ring.numLine, blockNum);
        APP_LOG_DEBUG(ring.sizeLine, blockSize);
        ret = VS_BUF_Create(0, stream, blockSize, blockNum);
        // Set before readers join: VS_BUF_AddReader copies width and height into the reader's
        // record once.
        tagBUF_STREAM_ATTR_S attr = {0, ring.info->Width, ring.info->Height, {0, 0, 0}, 0};
        ret = VS_BUF_SetStreamAttr(0, stream, &attr);
    }
    return ret;
}

int MID_STREAM_UNInit(void)
{
    // A stream that was skipped at init has a null slot, which VS_BUF_Destroy passes over,
    // returning 0.
    for (int stream = 0; stream < 3; stream++)
        VS_BUF_Destroy(0, stream);
    VS_BUF_Exit();
    EI_MI_MLINK_Exit();
    EI_MI_VBUF_Exit();
    EI_MI_MBASE_Exit();
    return 0;
}
