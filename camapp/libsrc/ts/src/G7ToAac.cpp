#include "G7ToAac.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <spandsp/telephony.h>
// telephony.h first: it defines what g726.h's declarations use.
#include <spandsp/g726.h>

#include "aac_encoder_api.h"
#include "app_log.h"
#include "g711.h"
#include "root_path.h"

namespace {

constexpr int kFifoSize = 0x20000;
constexpr int kChunkBytes = 160;
// A raw AAC frame holds at most 6144 bits per channel.
constexpr int kMaxRawBytesPerChannel = 768;
// Input times off the sample count by more than this start a new time line
// (frames were lost); smaller differences are the capture's jitter.
constexpr int64_t kResyncMs = 250;

#ifdef AV_PROFILE_MPEG2_AAC_LOW
constexpr int kProfileMpeg2Lc = AV_PROFILE_MPEG2_AAC_LOW;
#else
constexpr int kProfileMpeg2Lc = FF_PROFILE_MPEG2_AAC_LOW;
#endif

// sampling_frequency_index of the ADTS header; -1 for other rates.
int FrequencyIndex(int rate)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    for (int i = 0; i < int(sizeof kRates / sizeof kRates[0]); i++)
        if (kRates[i] == rate)
            return i;
    return -1;
}

// Bits per G.726 code: rate codes 2..5 are 16..40 kbit/s at 8000 codes a
// second; any other code is 16 kbit/s.
int G726CodeBits(uint8_t rateCode) { return rateCode >= 2 && rateCode <= 5 ? rateCode : 2; }

// ADTS fixed and variable header, no CRC: MPEG-2 (ID 1), layer 0, profile 1
// (Low Complexity), full buffer (0x7FF, variable rate), one raw data block.
void WriteAdtsHeader(uint8_t *p, int freqIndex, int channels, int frameLen)
{
    p[0] = 0xFF;
    p[1] = 0xF9; // syncword end, ID 1, layer 00, protection_absent 1
    p[2] = uint8_t((1 << 6) | (freqIndex << 2) | ((channels >> 2) & 1));
    p[3] = uint8_t(((channels & 3) << 6) | ((frameLen >> 11) & 3));
    p[4] = uint8_t(frameLen >> 3);
    p[5] = uint8_t(((frameLen & 7) << 5) | 0x1F);
    p[6] = 0xFC;
}

} // namespace

// ---- Decoders ---------------------------------------------------------------

int DecodeToPcmBase::Init(const InAudioInfo &)
{
    frameSize_ = kChunkBytes;
    return 0;
}

int DecodeToPcmBase::Decode(uint8_t *out, int *outSize, const uint8_t *in, int len)
{
    return g711_expand(out, outSize, in, len, [this](uint8_t code) { return DecodeOneChar(code); });
}

int16_t G711AToPcm::DecodeOneChar(uint8_t code) { return alaw2linear(code); }
int16_t G711UToPcm::DecodeOneChar(uint8_t code) { return ulaw2linear(code); }

void G726ToPcm::StateFree::operator()(g726_state_s *s) const { g726_free(s); }

int G726ToPcm::Init(const InAudioInfo &info)
{
    frameSize_ = kChunkBytes;
    bits_ = G726CodeBits(info.g726Rate);
    // spandsp's "left" packing is the most significant bit first; its bit
    // accumulator keeps a split code's first bits until the next call.
    state_.reset(g726_init(nullptr, bits_ * 8000, G726_ENCODING_LINEAR, G726_PACKING_LEFT));
    if (state_ == nullptr)
        return -1;
    samples_.assign(size_t(MaxSamples(frameSize_)), 0);
    return 0;
}

int G726ToPcm::Decode(uint8_t *out, int *outSize, const uint8_t *in, int len)
{
    if (out == nullptr || outSize == nullptr || in == nullptr || len < 0)
        return -1;
    if (*outSize < 2 * MaxSamples(len))
        return -2;
    int bytes = 0;
    // Chunk by chunk through the sample buffer: out need not be aligned for
    // 16-bit samples.
    for (int off = 0; off < len; off += frameSize_) {
        int n = g726_decode(state_.get(), samples_.data(), in + off, std::min(frameSize_, len - off));
        memcpy(out + bytes, samples_.data(), size_t(n) * 2);
        bytes += 2 * n;
    }
    *outSize = bytes;
    return bytes;
}

// ---- AAC encoder ------------------------------------------------------------

PcmToAac::~PcmToAac()
{
    // Drain the frames the encoder still holds (it warns about them otherwise).
    if (ctx_ != nullptr && avcodec_is_open(ctx_) && avcodec_send_frame(ctx_, nullptr) == 0)
        while (avcodec_receive_packet(ctx_, pkt_) == 0)
            av_packet_unref(pkt_);
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
}

bool PcmToAac::Init(const InAudioInfo &info)
{
    channels_ = info.channels;
    freqIndex_ = FrequencyIndex(info.sampleRate);
    if (info.bitsPerSample != 16 || channels_ < 1 || channels_ > 2 || freqIndex_ < 0) {
        APP_LOG_ERROR("aac encoder: unsupported input %d Hz, %d channels, %d bits", info.sampleRate, channels_,
                      info.bitsPerSample);
        return false;
    }
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    if (ctx_ == nullptr || frame_ == nullptr || pkt_ == nullptr)
        return false;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = info.sampleRate;
    av_channel_layout_default(&ctx_->ch_layout, channels_);
    ctx_->bit_rate = int64_t(kAacBitsPerSample) * info.sampleRate * channels_;
    ctx_->profile = kProfileMpeg2Lc; // no MPEG-4 tools (PNS, LTP): the ADTS header says MPEG-2
    ctx_->time_base = AVRational{1, info.sampleRate};
    av_opt_set_int(ctx_->priv_data, "aac_tns", 0, 0);
    av_opt_set_int(ctx_->priv_data, "aac_pns", 0, 0);
    int ret = avcodec_open2(ctx_, codec, nullptr);
    if (ret < 0) {
        APP_LOG_ERROR("aac encoder: open failed (%d)", ret);
        return false;
    }
    frameSamples_ = ctx_->frame_size > 0 ? ctx_->frame_size : kAacFrameSamples;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = frameSamples_;
    frame_->sample_rate = info.sampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
        return false;
    return true;
}

int PcmToAac::MaxOutputBytes() const { return kAdtsHeaderSize + kMaxRawBytesPerChannel * channels_; }

int PcmToAac::Encode(const int16_t *pcm, uint8_t *out, int cap, int64_t *pts)
{
    if (av_frame_make_writable(frame_) < 0)
        return -1;
    for (int c = 0; c < channels_; c++) {
        auto *plane = reinterpret_cast<float *>(frame_->data[c]);
        for (int i = 0; i < frameSamples_; i++)
            plane[i] = float(pcm[i * channels_ + c]) * (1.0f / 32768.0f);
    }
    frame_->pts = nextPts_;
    nextPts_ += frameSamples_;
    if (avcodec_send_frame(ctx_, frame_) < 0)
        return -1;
    return Drain(out, cap, pts);
}

int PcmToAac::Drain(uint8_t *out, int cap, int64_t *pts)
{
    int written = 0;
    for (;;) {
        int ret = avcodec_receive_packet(ctx_, pkt_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return written;
        if (ret < 0)
            return -1;
        int frameLen = kAdtsHeaderSize + pkt_->size;
        if (frameLen > cap - written || frameLen > 0x1FFF) {
            // Cannot happen with the room the caller checked; the frame is lost.
            APP_LOG_ERROR("aac encoder: frame of %d bytes dropped, %d bytes of room", frameLen, cap - written);
            av_packet_unref(pkt_);
            continue;
        }
        if (written == 0)
            *pts = pkt_->pts;
        WriteAdtsHeader(out + written, freqIndex_, channels_, frameLen);
        memcpy(out + written + kAdtsHeaderSize, pkt_->data, size_t(pkt_->size));
        written += frameLen;
        av_packet_unref(pkt_);
    }
}

// ---- FIFO -------------------------------------------------------------------

int audio_buffer::write_data(const uint8_t *data, int len)
{
    if (len <= 0)
        return 0;
    if (len > int(data_.size()) - fill_)
        return -1;
    memcpy(data_.data() + fill_, data, size_t(len));
    fill_ += len;
    return len;
}

uint8_t *audio_buffer::get_writable_ptr(int *room)
{
    if (room != nullptr)
        *room = int(data_.size()) - fill_;
    return data_.data() + fill_;
}

int audio_buffer::update_data_len(int len)
{
    if (len < 0 || len > int(data_.size()) - fill_)
        return -1;
    fill_ += len;
    return len;
}

int audio_buffer::get_data(uint8_t *dst, int len)
{
    if (len <= 0 || len > fill_)
        return 0;
    memcpy(dst, data_.data(), size_t(len));
    memmove(data_.data(), data_.data() + len, size_t(fill_ - len));
    fill_ -= len;
    return len;
}

// ---- Transcoder -------------------------------------------------------------

G7ToAac::G7ToAac() : fifo_(kFifoSize) {}

G7ToAac::~G7ToAac() = default;

bool G7ToAac::init(const InAudioInfo &info)
{
    info_ = info;
    return CreateDecodePcm() && CreateEncodeAac() && CreateBuffer();
}

bool G7ToAac::CreateDecodePcm()
{
    switch (info_.codec) {
    case 0:
        decoder_ = std::make_unique<G711UToPcm>();
        break;
    case 3:
        decoder_ = std::make_unique<G726ToPcm>();
        codeBits_ = G726CodeBits(info_.g726Rate);
        break;
    default:
        decoder_ = std::make_unique<G711AToPcm>();
        break;
    }
    return decoder_->Init(info_) == 0;
}

bool G7ToAac::CreateEncodeAac()
{
    encoder_ = std::make_unique<PcmToAac>();
    return encoder_->Init(info_);
}

bool G7ToAac::CreateBuffer()
{
    pcmFrame_.assign(size_t(encoder_->InputSamples()) * 2, 0);
    decoded_.assign(size_t(decoder_->PCMSize()), 0);
    chunk_.assign(size_t(decoder_->G7FrameSize()), 0);
    pcmFill_ = 0;
    // A chunk's PCM must fit one frame, so each chunk completes at most one.
    return decoded_.size() <= pcmFrame_.size();
}

int G7ToAac::MaxOutputFor(int len) const
{
    int64_t chunks = (int64_t(fifo_.size()) + (len > 0 ? len : 0)) / int64_t(chunk_.size());
    int64_t pcm = pcmFill_ + chunks * int64_t(decoded_.size());
    int64_t frames = pcm / int64_t(pcmFrame_.size()) + 1;
    int64_t room = frames * encoder_->MaxOutputBytes();
    return room > INT32_MAX ? INT32_MAX : int(room);
}

int G7ToAac::aac_encode(const uint8_t *in, int len, int64_t inPtsMs, uint8_t *out, int cap, int *outLen,
                        int64_t *outPtsMs)
{
    *outLen = 0;
    if (outPtsMs != nullptr)
        *outPtsMs = -1;
    const int channels = info_.channels;
    // Sample position (per channel) of the input's first sample, and the
    // time line that counts samples from a first input time.
    const int64_t anchor = decodedSamples_ + int64_t(fifo_.size()) * 8 / codeBits_ / channels;
    int64_t expectMs = baseMs_ + (anchor - baseSample_) * 1000 / info_.sampleRate;
    if (outPtsMs != nullptr && len > 0 && (!timed_ || std::abs(inPtsMs - expectMs) > kResyncMs)) {
        timed_ = true;
        baseSample_ = anchor;
        baseMs_ = inPtsMs;
    }
    const int written = aac_encode_obj(in, len, out, cap, outPtsMs);
    if (written < 0)
        return -1;
    *outLen = written;
    return written;
}

int G7ToAac::aac_encode_obj(const uint8_t *in, int len, uint8_t *out, int cap, int64_t *outPtsMs)
{
    if (in != nullptr && fifo_.write_data(in, len) < 0)
        APP_LOG_ERROR("aac transcoder: %d input bytes dropped, the queue is full", len);

    const int channels = info_.channels;
    const int chunkBytes = int(chunk_.size());
    const int frameBytes = int(pcmFrame_.size());
    int written = 0;
    while (fifo_.size() >= chunkBytes) {
        // A chunk that may complete a frame needs room for that frame's output.
        if (pcmFill_ + int(decoded_.size()) > frameBytes && cap - written < encoder_->MaxOutputBytes())
            break;
        fifo_.get_data(chunk_.data(), chunkBytes);
        int size = int(decoded_.size());
        int n = decoder_->Decode(decoded_.data(), &size, chunk_.data(), chunkBytes);
        if (n < 0)
            return -1;
        decodedSamples_ += n / (2 * channels);
        if (n <= frameBytes - pcmFill_) {
            memcpy(pcmFrame_.data() + pcmFill_, decoded_.data(), size_t(n));
            pcmFill_ += n;
            continue;
        }
        int fill = frameBytes - pcmFill_;
        memcpy(pcmFrame_.data() + pcmFill_, decoded_.data(), size_t(fill));
        int64_t pts = 0;
        int got = encoder_->Encode(reinterpret_cast<const int16_t *>(pcmFrame_.data()), out + written,
                                   cap - written, &pts);
        if (got < 0)
            return -1;
        if (got > 0 && written == 0 && outPtsMs != nullptr)
            *outPtsMs = baseMs_ + (pts - baseSample_) * 1000 / info_.sampleRate;
        written += got;
        memcpy(pcmFrame_.data(), decoded_.data() + fill, size_t(n - fill));
        pcmFill_ = n - fill;
    }
    return written;
}

// ---- C interface --------------------------------------------------------------

G7ToAac *Easy_AACEncoder_Init(uint16_t codecAndChannels, int sampleRate, int bitsPerSample, int g726Rate)
{
    InAudioInfo info;
    info.codec = uint8_t(codecAndChannels & 0xFF);
    info.channels = uint8_t(codecAndChannels >> 8);
    info.sampleRate = sampleRate;
    info.bitsPerSample = bitsPerSample;
    info.g726Rate = uint8_t(g726Rate);
    auto *h = new G7ToAac;
    if (!h->init(info)) {
        delete h;
        return nullptr;
    }
    return h;
}

int Easy_AACEncoder_EncodeEx(G7ToAac *h, const uint8_t *in, int len, int64_t inPtsMs, uint8_t *out, int cap,
                             int *outLen, int64_t *outPtsMs)
{
    int unused = 0;
    if (outLen == nullptr)
        outLen = &unused;
    *outLen = 0;
    if (h == nullptr || out == nullptr || cap < 0 || (in == nullptr && len > 0))
        return -1;
    return h->aac_encode(in, len, inPtsMs, out, cap, outLen, outPtsMs);
}

int Easy_AACEncoder_Encode(G7ToAac *h, const uint8_t *in, int len, uint8_t *out, int *outLen)
{
    if (h == nullptr)
        return -1;
    return Easy_AACEncoder_EncodeEx(h, in, len, 0, out, h->MaxOutputFor(len), outLen, nullptr);
}

void Easy_AACEncoder_Release(G7ToAac *h) { delete h; }

G7ToAac *Orv_EasyG711ToAcc_Init() { return Easy_AACEncoder_Init(257, 8000, 16, 0); }

int Orv_EasyG711ToAcc(G7ToAac *h, const uint8_t *in, int len, uint8_t *out, int *outLen)
{
    if (Easy_AACEncoder_Encode(h, in, len, out, outLen) < 0 && outLen != nullptr)
        *outLen = 0;
    return 0;
}

int TestG711ToAAC_standard()
{
    static std::atomic<bool> TTTTg711{false};
    if (TTTTg711.exchange(true))
        return 0;
    const auto began = std::chrono::steady_clock::now();
    printf("G711 easy aac 1 \n");
    using File = std::unique_ptr<FILE, int (*)(FILE *)>;
    const char *inName = "/app/input.g711a";
    const char *outName = "/app/Easyg711.aac";
    File in(fopen(RootPath(inName).c_str(), "rb"), fclose);
    if (!in) {
        printf("%s:[%d] open %s file failed\n", __func__, __LINE__, inName);
        return -1;
    }
    File out(fopen(RootPath(outName).c_str(), "wb"), fclose);
    if (!out) {
        printf("%s:[%d] open %s file failed\n", __func__, __LINE__, outName);
        return -1;
    }
    std::unique_ptr<G7ToAac, void (*)(G7ToAac *)> h(Orv_EasyG711ToAcc_Init(), Easy_AACEncoder_Release);
    if (!h)
        return -1;
    printf("G711 easy aac 2 \n");
    constexpr int kRead = 500;
    uint8_t codes[kRead];
    std::vector<uint8_t> aac(size_t(h->MaxOutputFor(kRead)));
    size_t n = 0;
    while ((n = fread(codes, 1, sizeof codes, in.get())) > 0) {
        int aacLen = 0;
        if (Easy_AACEncoder_Encode(h.get(), codes, int(n), aac.data(), &aacLen) > 0)
            fwrite(aac.data(), 1, size_t(aacLen), out.get());
    }
    printf("G711 easy aac 3 \n");
    out.reset();
    printf("G711 easy aac 4 \n");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    printf("%s:[%d] EasyAac changover succeed Tlen=%d !\n", __func__, __LINE__, int(seconds.count()));
    return 0;
}
