// The transcoder's classes: G.711 and G.726 decoders, the AAC encoder with
// its ADTS framing, the byte FIFO and the transcoder that joins them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct g726_state_s; // spandsp's G.726 decoder state

struct InAudioInfo {
    uint8_t codec = 1; // 0 G.711 u-law, 1 A-law, 3 G.726
    uint8_t channels = 1;
    int sampleRate = 8000;
    int bitsPerSample = 16;
    uint8_t g726Rate = 2; // 2..5: 16, 24, 32, 40 kbit/s; any other value 16
};

class IDecodeToPcm {
public:
    virtual ~IDecodeToPcm() = default;
    virtual int Init(const InAudioInfo &info) = 0;
    // Decodes len code bytes into out (*outSize: capacity in, bytes out):
    // the PCM bytes, -1 for null arguments, -2 when out is too small.
    virtual int Decode(uint8_t *out, int *outSize, const uint8_t *in, int len) = 0;
    // PCM bytes of one chunk, and the chunk's code bytes.
    virtual int PCMSize() = 0;
    virtual int G7FrameSize() = 0;
};

// One code byte -> one 16-bit sample.
class DecodeToPcmBase : public IDecodeToPcm {
public:
    int Init(const InAudioInfo &info) override;
    int Decode(uint8_t *out, int *outSize, const uint8_t *in, int len) override;
    int PCMSize() override { return 2 * frameSize_; }
    int G7FrameSize() override { return frameSize_; }

protected:
    virtual int16_t DecodeOneChar(uint8_t code) = 0;

private:
    int frameSize_ = 160;
};

class G711AToPcm : public DecodeToPcmBase {
protected:
    int16_t DecodeOneChar(uint8_t code) override;
};

class G711UToPcm : public DecodeToPcmBase {
protected:
    int16_t DecodeOneChar(uint8_t code) override;
};

// G.726 codes -> 16-bit samples, over spandsp's ITU decoder. Codes are
// packed most significant bit first, continuously across bytes: a code split
// between two bytes (24 and 40 kbit/s) is completed by the next byte, also
// when that byte comes with the next call.
class G726ToPcm : public IDecodeToPcm {
public:
    int Init(const InAudioInfo &info) override;
    // Needs room for the most samples len bytes can complete (-2 otherwise);
    // the PCM bytes: twice the samples.
    int Decode(uint8_t *out, int *outSize, const uint8_t *in, int len) override;
    // A chunk's bits in PCM bytes (2 x 1280 / bits per code, rounded down)
    // plus one: at 24 kbit/s a chunk that completes a held code gives 427
    // samples, 854 bytes.
    int PCMSize() override { return 2 * 8 * frameSize_ / bits_ + 1; }
    int G7FrameSize() override { return frameSize_; }

private:
    struct StateFree {
        void operator()(g726_state_s *s) const;
    };
    // Samples that len more bytes can complete, with a code's bits held.
    int64_t MaxSamples(int64_t len) const { return (8 * len + bits_ - 1) / bits_; }

    std::unique_ptr<g726_state_s, StateFree> state_;
    std::vector<int16_t> samples_; // one chunk's, before they go out as bytes
    int bits_ = 2;
    int frameSize_ = 160;
};

// libavcodec's AAC encoder (MPEG-2 AAC LC, TNS off) with our ADTS header.
class PcmToAac {
public:
    PcmToAac() = default;
    PcmToAac(const PcmToAac &) = delete;
    PcmToAac &operator=(const PcmToAac &) = delete;
    ~PcmToAac();
    bool Init(const InAudioInfo &info);
    // 16-bit samples of one frame, all channels.
    int InputSamples() const { return frameSamples_ * channels_; }
    // Largest ADTS frame one Encode can write.
    int MaxOutputBytes() const;
    // Encodes one frame of interleaved samples; the ADTS frames that came out
    // go to out (at most cap bytes, which must be MaxOutputBytes()); *pts is
    // the first one's sample position. Bytes written, -1 on error.
    int Encode(const int16_t *pcm, uint8_t *out, int cap, int64_t *pts);

private:
    int Drain(uint8_t *out, int cap, int64_t *pts);

    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int channels_ = 1;
    int frameSamples_ = 1024;
    int freqIndex_ = 0;
    int64_t nextPts_ = 0;
};

// Byte FIFO of fixed size.
class audio_buffer {
public:
    explicit audio_buffer(int size) : data_(size_t(size)) {}
    // len, 0 for len <= 0, -1 when it does not fit (nothing stored).
    int write_data(const uint8_t *data, int len);
    // len when that many bytes are held (removed from the front), else 0.
    int get_data(uint8_t *dst, int len);
    // Filling in place: the free space behind the held bytes (its size in
    // *room when given), then update_data_len with the bytes put there: len,
    // or -1 (nothing changes) for a negative len or one beyond the free space.
    uint8_t *get_writable_ptr(int *room);
    int update_data_len(int len);
    int size() const { return fill_; }

private:
    std::vector<uint8_t> data_;
    int fill_ = 0;
};

class G7ToAac {
public:
    G7ToAac();
    virtual ~G7ToAac();
    bool init(const InAudioInfo &info);
    int aac_encode(const uint8_t *in, int len, int64_t inPtsMs, uint8_t *out, int cap, int *outLen,
                   int64_t *outPtsMs);
    // Room that the AAC frames completed by len more input bytes can need.
    int MaxOutputFor(int len) const;

private:
    bool CreateDecodePcm();
    bool CreateEncodeAac();
    bool CreateBuffer();
    // Queues the input and turns every whole chunk of it into PCM, handing
    // each completed PCM frame to the encoder: the AAC bytes written to out
    // (0 while no frame is complete; *outPtsMs the first one's time), -1 on a
    // decode or encode error. Stops early, leaving chunks queued, when a
    // frame's output would not fit into cap.
    int aac_encode_obj(const uint8_t *in, int len, uint8_t *out, int cap, int64_t *outPtsMs);

    InAudioInfo info_;
    std::unique_ptr<IDecodeToPcm> decoder_;
    std::unique_ptr<PcmToAac> encoder_;
    audio_buffer fifo_;
    std::vector<uint8_t> pcmFrame_; // one encoder frame of PCM
    std::vector<uint8_t> decoded_;  // one decoded chunk
    std::vector<uint8_t> chunk_;    // one chunk of codes
    int pcmFill_ = 0;
    int codeBits_ = 8;           // per sample in the input: 8 for G.711
    int64_t decodedSamples_ = 0; // per channel, since the start
    // The audio's time line: sample position baseSample_ was at baseMs_.
    bool timed_ = false;
    int64_t baseSample_ = 0;
    int64_t baseMs_ = 0;
};
