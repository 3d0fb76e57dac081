#include "libmp4mux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_log.h"

namespace {

constexpr uint32_t kVideoTimescale = 90000;
// Samples reach the card in batches of up to this many bytes or this much
// of one track's time, not one write each. A kill loses the batch (as
// well as the frame held back for its duration): the time bound keeps that
// loss small whatever the bit rate.
constexpr uint32_t kBatchBytes = 256 * 1024;
constexpr uint32_t kBatchMs = 500;
// A gap in the frames' times longer than this is a step of the clock or a
// pause of the recorder, not lost audio frames or a frozen picture: no
// sample spans it.
constexpr uint64_t kMaxGapUs = 10000000;
// How far a file's first audio frame may come after its first video frame
// and still be the audio of that video. The recorder begins a recording at a
// key frame whose moment's audio it read, so its first audio frame is that
// moment's; later only where the video lagged the audio by more than the
// recorder waits for it (15 s; over 12 s seen on a host starved of CPU at
// full size).
constexpr uint64_t kMaxStartGapUs = 60000000;
constexpr uint8_t kALawSilence = 0xD5;

int NalType(int videoType, const Mp4MuxNal &n)
{
    if (n.len == 0)
        return -1;
    return videoType == MP4MUX_VIDEO_H265 ? (n.data[0] >> 1) & 0x3F : n.data[0] & 0x1F;
}

bool IsParamSet(int videoType, int type)
{
    return videoType == MP4MUX_VIDEO_H265 ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

// Adds the video track from the parameter sets of a key frame; false when
// the frame lacks one of them.
bool AddVideoTrack(Mp4MuxHandle *h, const std::vector<Mp4MuxNal> &nals)
{
    const int vt = h->param.videoType;
    const Mp4MuxNal *vps = nullptr, *sps = nullptr, *pps = nullptr;
    for (auto &n : nals) {
        int t = NalType(vt, n);
        if (vt == MP4MUX_VIDEO_H265) {
            if (t == 32 && !vps)
                vps = &n;
            else if (t == 33 && !sps)
                sps = &n;
            else if (t == 34 && !pps)
                pps = &n;
        } else if (t == 7 && !sps) {
            sps = &n;
        } else if (t == 8 && !pps) {
            pps = &n;
        }
    }
    if (!sps || !pps || (vt == MP4MUX_VIDEO_H265 && !vps) || sps->len < 4 || sps->len > 0xFFFF || pps->len > 0xFFFF ||
        (vps && vps->len > 0xFFFF))
        return false;
    // The header gives the size of the pictures the stream holds, which the
    // encoder may make other than the settings ask for; the caller's size
    // stands only for an SPS that cannot be read.
    uint16_t w = uint16_t(h->param.width), ht = uint16_t(h->param.height);
    MP4GetSpsPictureSize(vt == MP4MUX_VIDEO_H265, sps->data, sps->len, &w, &ht);
    if (vt == MP4MUX_VIDEO_H265) {
        h->videoTrack = MP4AddH265VideoTrack(h->file, kVideoTimescale, MP4_INVALID_DURATION, w, ht, 0, 0, 0, 3);
        if (h->videoTrack == MP4_INVALID_TRACK_ID)
            return false;
        MP4SetVideoProfileLevel(h->file, 0x7F);
        MP4AddH265VideoParameterSet(h->file, h->videoTrack, vps->data, uint16_t(vps->len));
        MP4AddH265SequenceParameterSet(h->file, h->videoTrack, sps->data, uint16_t(sps->len));
        MP4AddH265PictureParameterSet(h->file, h->videoTrack, pps->data, uint16_t(pps->len));
        h->paramSets.emplace_back(vps->data, vps->data + vps->len);
    } else {
        h->videoTrack = MP4AddH264VideoTrack(h->file, kVideoTimescale, MP4_INVALID_DURATION, w, ht, sps->data[1],
                                             sps->data[2], sps->data[3], 3);
        if (h->videoTrack == MP4_INVALID_TRACK_ID)
            return false;
        MP4SetVideoProfileLevel(h->file, 0x7F);
        MP4AddH264SequenceParameterSet(h->file, h->videoTrack, sps->data, uint16_t(sps->len));
        MP4AddH264PictureParameterSet(h->file, h->videoTrack, pps->data, uint16_t(pps->len));
    }
    h->paramSets.emplace_back(sps->data, sps->data + sps->len);
    h->paramSets.emplace_back(pps->data, pps->data + pps->len);
    return true;
}

bool KnownParamSet(const Mp4MuxHandle *h, const Mp4MuxNal &n)
{
    for (auto &p : h->paramSets)
        if (p.size() == n.len && memcmp(p.data(), n.data, n.len) == 0)
            return true;
    return false;
}

// Whether a NAL unit of a frame goes into its sample. A 1-byte NAL unit (end
// of sequence or stream) means nothing inside a recording, and its length
// field would read as a start code; the sample entry's parameter sets are
// not repeated.
bool Stored(const Mp4MuxHandle *h, const Mp4MuxNal &n)
{
    const int vt = h->param.videoType;
    return n.len >= 2 && !(IsParamSet(vt, NalType(vt, n)) && KnownParamSet(h, n));
}

// Stores the held-back frame with the given duration.
int FlushPending(Mp4MuxHandle *h, uint32_t duration)
{
    if (!h->havePending)
        return MP4MUX_OK;
    h->havePending = false;
    if (!MP4WriteReservedSample(h->file, duration, 0, h->pendingKey)) {
        APP_LOG_ERROR("MP4WriteSample failed: video sample %u", h->videoSamples + 1);
        h->failed = true;
        return MP4MUX_ERR_WRITE;
    }
    h->videoSamples++;
    return MP4MUX_OK;
}

uint32_t NominalDuration(const Mp4MuxHandle *h)
{
    if (h->lastDuration != 0)
        return h->lastDuration;
    return kVideoTimescale / uint32_t(h->param.frameRate > 0 ? h->param.frameRate : 25);
}

// The held-back frame lasts until the frame at ts (ms); when ts is not later
// (unknown, or a clock that stepped back) or lies past a gap, as long as the
// frame before it.
uint32_t PendingDurationUntil(const Mp4MuxHandle *h, uint64_t ts)
{
    if (ts > h->pendingTs && (ts - h->pendingTs) * 1000 <= kMaxGapUs)
        return uint32_t((ts - h->pendingTs) * kVideoTimescale / 1000);
    return NominalDuration(h);
}

void BuildPrefix(Mp4MuxHandle *h)
{
    h->prefixBuilt = true;
    h->prefix.clear();
    MP4ParamSets ps;
    const char *name = MP4GetTrackMediaDataName(h->file, h->videoTrack);
    bool h265 = name != nullptr && (strcmp(name, "hvc1") == 0 || strcmp(name, "hev1") == 0);
    bool ok = h265 ? MP4GetTrackH265SeqPictHeaders(h->file, h->videoTrack, &ps)
                   : MP4GetTrackH264SeqPictHeaders(h->file, h->videoTrack, &ps);
    if (!ok)
        return;
    static const uint8_t sc[4] = {0, 0, 0, 1};
    for (auto *list : {&ps.vps, &ps.sps, &ps.pps}) {
        for (auto &nal : *list) {
            h->prefix.insert(h->prefix.end(), sc, sc + 4);
            h->prefix.insert(h->prefix.end(), nal.begin(), nal.end());
        }
    }
}

// A 4-byte start code where a length field was expected: the rest of the
// sample is Annex-B (earlier firmware's forms). As a length it would be 1,
// which the writer never stores.
bool StartCodeAt(const uint8_t *s, uint32_t n, uint32_t p)
{
    return n - p >= 4 && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 0 && s[p + 3] == 1;
}

// Annex-B size of a stored sample, or -1 when it is malformed.
long AnnexBSize(const uint8_t *s, uint32_t n, uint32_t lenSize)
{
    uint64_t out = 0;
    uint32_t p = 0;
    while (p < n) {
        if (StartCodeAt(s, n, p))
            return long(out + (n - p)); // the rest is Annex-B already
        if (n - p < lenSize)
            return -1;
        uint32_t l = 0;
        for (uint32_t i = 0; i < lenSize; i++)
            l = l << 8 | s[p + i];
        if (l == 0 || l > n - p - lenSize)
            return -1;
        out += 4 + l;
        p += lenSize + l;
    }
    return long(out);
}

void ToAnnexB(const uint8_t *s, uint32_t n, uint32_t lenSize, uint8_t *out)
{
    uint32_t p = 0;
    while (p < n) {
        if (StartCodeAt(s, n, p)) {
            memcpy(out, s + p, n - p);
            return;
        }
        uint32_t l = 0;
        for (uint32_t i = 0; i < lenSize; i++)
            l = l << 8 | s[p + i];
        out[0] = 0, out[1] = 0, out[2] = 0, out[3] = 1;
        memcpy(out + 4, s + p + lenSize, l);
        out += 4 + l;
        p += lenSize + l;
    }
}

} // namespace

void Mp4Mux_SplitAnnexB(const uint8_t *data, uint32_t len, std::vector<Mp4MuxNal> *out) { AnnexBSplit(data, len, out); }

Mp4MuxHandle *MP4V2_MUX_CreateFile(const Mp4MuxParam *param)
{
    if (param == nullptr || param->path == nullptr)
        return nullptr;
    auto *h = new Mp4MuxHandle;
    h->param = *param;
    h->file = MP4CreateEx(param->path, 0, 1, 1);
    if (h->file == nullptr) {
        printf("[%s %d] open file fialed.\n", __func__, __LINE__);
        delete h;
        return nullptr;
    }
    MP4SetTimeScale(h->file, kVideoTimescale);
    if (param->creationUtc > 0)
        MP4SetCreationTime(h->file, uint64_t(param->creationUtc) + kMp4UnixEpoch);
    MP4SetWriteBatch(h->file, kBatchBytes, kBatchMs);
    const uint32_t rate = param->audioSampleRate > 0 ? uint32_t(param->audioSampleRate) : 8000;
    if (param->audioType == 0) {
        h->audioTrack = MP4AddALawAudioTrack(h->file, rate, 320);
        if (h->audioTrack != MP4_INVALID_TRACK_ID && param->audioChannels > 0)
            MP4SetTrackIntegerProperty(h->file, h->audioTrack, "mdia.minf.stbl.stsd.alaw.channels",
                                       param->audioChannels);
    } else if (param->audioType == 1) {
        // An AAC frame holds 1024 samples.
        h->audioTrack = MP4AddAudioTrack(h->file, rate, 1024, MP4_MPEG4_AUDIO_TYPE);
    } else {
        printf("[%s %d] Not support audio type:%d.\n", __func__, __LINE__, param->audioType);
    }
    if (h->audioTrack == MP4_INVALID_TRACK_ID) {
        printf("[%s %d] audio error\n\n", __func__, __LINE__);
        MP4Close(h->file);
        remove(param->path);
        delete h;
        return nullptr;
    }
    MP4SetAudioProfileLevel(h->file, 2);
    return h;
}

int MP4V2_MUX_WriteVideo(Mp4MuxHandle *h, const Mp4MuxFrame *frame)
{
    if (h == nullptr || frame == nullptr || frame->data == nullptr || frame->len < 0) {
        printf("[%s %d] Null Pointer!\n", __func__, __LINE__);
        return MP4MUX_ERR_NULL;
    }
    const int vt = h->param.videoType;
    if (vt != MP4MUX_VIDEO_H264 && vt != MP4MUX_VIDEO_H265)
        return MP4MUX_OK;
    if (h->failed)
        return MP4MUX_ERR_WRITE;
    std::vector<Mp4MuxNal> &nals = h->nals;
    nals.clear();
    Mp4Mux_SplitAnnexB(frame->data, uint32_t(frame->len), &nals);
    if (h->videoTrack == MP4_INVALID_TRACK_ID) {
        if (!frame->key || !AddVideoTrack(h, nals))
            return MP4MUX_OK; // nothing decodable before the first key frame
        h->videoStartUs = frame->ts * 1000;
    }
    // The previous frame lasts until this one.
    if (h->havePending) {
        uint32_t d = PendingDurationUntil(h, frame->ts);
        h->lastDuration = d;
        if (FlushPending(h, d) != MP4MUX_OK)
            return MP4MUX_ERR_WRITE;
    }
    // The sample is built as length-prefixed NAL units straight in the
    // file's write batch. (Its size fits: a stored NAL unit of at least 2
    // bytes came with a start code of at least 3.)
    uint32_t size = 0;
    for (auto &n : nals)
        size += Stored(h, n) ? 4 + n.len : 0;
    if (size == 0)
        return MP4MUX_OK;
    uint8_t *s = MP4ReserveSample(h->file, h->videoTrack, size);
    if (s == nullptr) {
        APP_LOG_ERROR("MP4ReserveSample failed: video sample %u", h->videoSamples + 1);
        h->failed = true;
        return MP4MUX_ERR_WRITE;
    }
    for (auto &n : nals) {
        if (!Stored(h, n))
            continue;
        s[0] = uint8_t(n.len >> 24), s[1] = uint8_t(n.len >> 16), s[2] = uint8_t(n.len >> 8), s[3] = uint8_t(n.len);
        memcpy(s + 4, n.data, n.len);
        s += 4 + n.len;
    }
    h->havePending = true;
    h->pendingKey = frame->key != 0;
    h->pendingTs = frame->ts;
    return MP4MUX_OK;
}

int MP4V2_MUX_WriteAudio(Mp4MuxHandle *h, const Mp4MuxFrame *frame)
{
    if (h == nullptr || frame == nullptr || frame->data == nullptr || frame->len <= 0) {
        printf("[%s %d] Null Pointer!\n", __func__, __LINE__);
        return MP4MUX_ERR_NULL;
    }
    if (h->failed)
        return MP4MUX_ERR_WRITE;
    auto write = [h](const uint8_t *data, uint32_t len, MP4Duration d) {
        if (!MP4WriteSample(h->file, h->audioTrack, data, len, d, 0, true)) {
            APP_LOG_ERROR("MP4WriteSample failed: audio sample %u", h->audioSamples + 1);
            h->failed = true;
            return false;
        }
        h->audioSamples++;
        return true;
    };
    if (h->param.audioType != 0 || h->param.audioSampleRate <= 0)
        return write(frame->data, uint32_t(frame->len), MP4_INVALID_DURATION) ? MP4MUX_OK : MP4MUX_ERR_WRITE;
    // A-law: one byte per sample and channel, whatever the frame's length.
    const uint32_t samples = uint32_t(frame->len) / uint32_t(h->param.audioChannels > 0 ? h->param.audioChannels : 1);
    const uint64_t frameUs = uint64_t(samples) * 1000000 / uint64_t(h->param.audioSampleRate);
    const uint64_t startUs = frame->ts * 1000;
    // Frames the microphone lost leave a gap in the times, which back-to-back
    // samples would close up: the rest of the file's audio would play that
    // much ahead of its video. A recording's start has such a gap only where
    // its key frame's video came more than the recorder's wait (15 s) behind
    // its audio, which the recorder then no longer held: it begins with the
    // audio read after. (Audio and video frames start apart by up to a frame:
    // before the first one only whole frames are filled.)
    const bool after = h->audioSamples > 0, first = !after && h->videoTrack != MP4_INVALID_TRACK_ID;
    const uint64_t dueUs = after ? h->audioEndUs : h->videoStartUs;
    if ((after || first) && frameUs > 0 && startUs > dueUs && startUs - dueUs <= (after ? kMaxGapUs : kMaxStartGapUs)) {
        const std::vector<uint8_t> silence(size_t(frame->len), kALawSilence);
        for (uint64_t n = (startUs - dueUs + (after ? frameUs / 2 : 0)) / frameUs; n > 0; n--)
            if (!write(silence.data(), uint32_t(silence.size()), samples))
                return MP4MUX_ERR_WRITE;
    }
    if (!write(frame->data, uint32_t(frame->len), samples))
        return MP4MUX_ERR_WRITE;
    h->audioEndUs = startUs + frameUs;
    return MP4MUX_OK;
}

void MP4V2_MUX_SetNextFrameTs(Mp4MuxHandle *h, uint64_t ts)
{
    if (h != nullptr)
        h->nextTs = ts;
}

int MP4V2_MUX_CloseFile(Mp4MuxHandle *h)
{
    if (h == nullptr) {
        printf("[%s %d] Null Pointer!\n", __func__, __LINE__);
        return MP4MUX_ERR_NULL;
    }
    int ret = MP4MUX_OK;
    if (h->file == nullptr) {
        printf("[%s %d] Not create.\n", __func__, __LINE__);
    } else {
        if (!h->failed)
            FlushPending(h, PendingDurationUntil(h, h->nextTs));
        if (!MP4Close(h->file))
            ret = MP4MUX_ERR_WRITE;
    }
    delete h;
    return ret;
}

int MP4V2_MUX_ReadVideo(Mp4MuxHandle *h, uint8_t **buf, uint64_t *duration, uint8_t *key, uint32_t sampleId)
{
    if (h == nullptr) {
        printf("[%s %d] Null Pointer!\n", __func__, __LINE__);
        return -1;
    }
    if (buf == nullptr || *buf != nullptr || h->file == nullptr)
        return 0;
    if (!h->prefixBuilt)
        BuildPrefix(h);
    uint8_t *sample = nullptr;
    uint32_t size = 0;
    MP4Duration d = 0;
    bool sync = false;
    if (!MP4ReadSample(h->file, h->videoTrack, sampleId, &sample, &size, nullptr, &d, nullptr, &sync)) {
        printf("[ %s Line:%d MP4ReadSample fail]\n", __func__, __LINE__);
        return 0;
    }
    uint32_t lenSize = MP4GetTrackNalLengthSize(h->file, h->videoTrack);
    if (lenSize == 0)
        lenSize = 4;
    long body = AnnexBSize(sample, size, lenSize);
    size_t pre = sync ? h->prefix.size() : 0;
    // An empty sample is no access unit; the count must fit the int result.
    if (body <= 0 || pre + size_t(body) > 0x7FFFFFFF) {
        free(sample);
        return 0;
    }
    uint8_t *out = (uint8_t *)malloc(pre + size_t(body));
    if (out == nullptr) {
        if (body >= 0)
            printf("[ERROR] [ data == NULL  len %ld ]\n", long(pre) + body);
        free(sample);
        return 0;
    }
    if (pre != 0) // a file without parameter sets has no prefix to copy
        memcpy(out, h->prefix.data(), pre);
    ToAnnexB(sample, size, lenSize, out + pre);
    free(sample);
    uint32_t ts = MP4GetTrackTimeScale(h->file, h->videoTrack);
    if (duration)
        *duration = ts ? d * 1000000 / ts : 0;
    if (key)
        *key = sync ? 1 : 0;
    *buf = out;
    return int(pre + size_t(body));
}
