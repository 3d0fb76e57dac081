// Audio: the microphone is a tone or a looped WAV file paced in real time
// frame by frame; G.711 encoding and decoding through libavcodec; the speaker
// is a WAV file under the sandbox root that every played frame is appended to.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "host_media.h"
#include "internal.h"
#include "mi_audio.h"
#include "root_path.h"

using namespace hostmedia;

namespace {

// Runs the audio chain in software. An input device must be initialised, given attributes and
// enabled before a channel can be; each enabled input channel then has a capture thread filling a
// bounded queue that readers empty through EI_MI_AI_GetFrame. Encoding puts packets in a second
// bounded queue, while decoding has no queue and writes to the speaker within the sending call.
// Device and channel state is guarded by g_mutex, and g_cv wakes readers of both queues. Frames
// and packets handed out belong to the caller until the matching release call deletes them.
constexpr int kDevNum = 2, kChnNum = 2, kCodecChnNum = 4;

// G.711 through libavcodec's PCM codecs, one context each way.
class G711 {
public:
    // Opens a mono 16-bit codec at a nominal 8000 Hz. A failed open frees the context, which also
    // sets ctx_ to null, so callers must test ok() before Encode or Decode.
    G711(PAYLOAD_TYPE_E type, bool encode)
    {
        AVCodecID id = type == PT_G711U ? AV_CODEC_ID_PCM_MULAW : AV_CODEC_ID_PCM_ALAW;
        const AVCodec *codec = encode ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->sample_rate = 8000;
        ctx_->sample_fmt = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&ctx_->ch_layout, 1);
        if (avcodec_open2(ctx_, codec, nullptr) < 0)
            avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    // Frees raw libav pointers, so a copied G711 would free them twice; channels therefore hold it
    // through a unique_ptr.
    ~G711()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // Turns one block of 16-bit samples into G.711, one byte a sample: 160 samples give 160 bytes.
    // Returns false when libavcodec refuses the block, leaving out as it was.
    bool Encode(const int16_t *pcm, int samples, std::vector<uint8_t> &out)
    {
        frame_->nb_samples = samples;
        frame_->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame_->ch_layout, 1);
        frame_->sample_rate = 8000;
        // The frame only borrows the caller's samples. They carry no reference-counted buffer, so
        // libavcodec copies them on sending and the pointer isn't needed after the call.
        frame_->data[0] = reinterpret_cast<uint8_t *>(const_cast<int16_t *>(pcm));
        frame_->linesize[0] = samples * 2;
        frame_->extended_data = frame_->data;
        if (avcodec_send_frame(ctx_, frame_) < 0 || avcodec_receive_packet(ctx_, pkt_) < 0)
            return false;
        out.assign(pkt_->data, pkt_->data + pkt_->size);
        av_packet_unref(pkt_);
        return true;
    }

    // The reverse of Encode: each input byte becomes one 16-bit sample, and out is replaced only
    // on success.
    bool Decode(const uint8_t *data, int len, std::vector<int16_t> &out)
    {
        pkt_->data = const_cast<uint8_t *>(data);
        pkt_->size = len;
        bool ok = avcodec_send_packet(ctx_, pkt_) >= 0 && avcodec_receive_frame(ctx_, frame_) >= 0;
        // Drops the borrowed pointer before any return, so the packet doesn't keep pointing at
        // memory the caller may free.
        pkt_->data = nullptr;
        pkt_->size = 0;
        if (!ok)
            return false;
        const int16_t *s = reinterpret_cast<const int16_t *>(frame_->data[0]);
        out.assign(s, s + frame_->nb_samples);
        av_frame_unref(frame_);
        return true;
    }

private:
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
};

// The microphone's signal: a sine tone or a WAV file's samples, looped.
class AudioSource {
public:
    // Reads the environment variable on every construction, and CaptureLoop builds a source each
    // time it starts, so disabling and enabling a channel picks up a changed setting.
    explicit AudioSource(int rate) : rate_(rate)
    {
        const char *env = getenv("CAMAPP_AUDIO_SOURCE");
        std::string spec = env && *env ? env : "tone";
        if (spec.rfind("tone", 0) == 0) {
            // Quiet by default (about 40 dB on the level scale): no noise alarm.
            amplitude_ = 140;
            freq_ = 440;
            // Skips the five characters of "tone:" and reads amplitude, then frequency.
            // "tone:2000:1000" gives amplitude 2000 at 1000 Hz; "tone:2000" leaves the frequency
            // at 440.
            if (spec.size() > 5)
                sscanf(spec.c_str() + 5, "%lf:%lf", &amplitude_, &freq_);
        } else if (!LoadWav(spec)) {
            HM_LOG("audio source %s unusable, using a quiet tone", spec.c_str());
            amplitude_ = 140;
            freq_ = 440;
        }
    }

    // Fills n samples and advances pos_, which carries on from call to call, so the tone's phase
    // and the file position run unbroken across frame borders.
    void Next(int16_t *out, int n)
    {
        for (int i = 0; i < n; i++, pos_++) {
            // Scales the position by the two rates, cuts off the fraction and wraps at the end of
            // the file. With a 16000 Hz file and 8000 Hz output, position 3 reads sample 6; with
            // the rates swapped it reads sample 1.
            if (!samples_.empty())
                out[i] = samples_[size_t(double(pos_) * wavRate_ / rate_) % samples_.size()];
            else
                out[i] = int16_t(amplitude_ * std::sin(2 * M_PI * freq_ * double(pos_) / rate_));
        }
    }

private:
    // 16-bit PCM WAV; the first channel is used, resampled by nearest sample.
    bool LoadWav(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        char riff[12];
        if (!in.read(riff, 12) || memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0)
            return false;
        int channels = 0, bits = 0;
        char hdr[8];
        // Walks the chunks, each an 8-byte header of tag and size. The size is copied as it lies
        // in the file, which suits a little-endian host.
        while (in.read(hdr, 8)) {
            uint32_t size;
            memcpy(&size, hdr + 4, 4);
            if (memcmp(hdr, "fmt ", 4) == 0) {
                std::vector<char> fmt(size);
                in.read(fmt.data(), size);
                if (size < 16)
                    return false;
                uint16_t ch, bps;
                uint32_t rate;
                memcpy(&ch, &fmt[2], 2);
                memcpy(&rate, &fmt[4], 4);
                memcpy(&bps, &fmt[14], 2);
                channels = ch;
                wavRate_ = rate;
                bits = bps;
            } else if (memcmp(hdr, "data", 4) == 0) {
                // bits and channels are still 0 if no "fmt " chunk came first, so a file with its
                // data ahead of its format is refused here.
                if (bits != 16 || channels < 1 || wavRate_ == 0)
                    return false;
                std::vector<int16_t> all(size / 2);
                in.read(reinterpret_cast<char *>(all.data()), std::streamsize(all.size() * 2));
                // Keeps what was really read, so a file shorter than its header claims still plays
                // the samples it has.
                all.resize(size_t(in.gcount()) / 2);
                // Steps over whole sample groups: in a stereo file indices 0, 2, 4 are taken,
                // which is the first channel.
                for (size_t i = 0; i < all.size(); i += channels)
                    samples_.push_back(all[i]);
                return !samples_.empty();
            } else {
                // Chunks are padded to an even length, so one of 5 bytes is skipped as 6; without
                // the padding the next header would be read one byte early.
                in.seekg(size + (size & 1), std::ios::cur);
            }
        }
        return false;
    }

    int rate_;
    double amplitude_ = 0, freq_ = 0;
    double wavRate_ = 8000;
    std::vector<int16_t> samples_;
    uint64_t pos_ = 0;
};

// One captured block. The channel's queue owns it until EI_MI_AI_GetFrame passes it to the reader
// as pPrivate.
struct PcmFrame {
    std::vector<int16_t> pcm;
    uint64_t pts = 0;
    uint32_t seq = 0;
};

// State of one input channel, guarded by g_mutex apart from stop, which the capture thread polls
// without the lock. fd stays -1 until the first enable; seq and depth outlive a disable.
struct AiChn {
    bool enabled = false, vqeSet = false, vqeOn = false;
    AI_VQE_CONFIG_S vqe{};
    EI_U32 depth = 0; // 0: the device's frame count
    std::deque<std::unique_ptr<PcmFrame>> queue;
    int fd = -1;
    std::thread capture;
    std::atomic<bool> stop{false};
    uint32_t seq = 0;
};

struct AiDev {
    bool init = false, attrSet = false, enabled = false;
    AIO_ATTR_S attr{};
    EI_S32 volume = 0;
    AiChn chn[kChnNum];
};

// One encoded block, owned by the encoder's queue until EI_MI_AENC_GetStream hands it out.
struct EncodedPacket {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint32_t seq = 0;
};

struct AencChn {
    bool created = false;
    AENC_CHN_ATTR_S attr{};
    std::unique_ptr<G711> codec;
    std::deque<std::unique_ptr<EncodedPacket>> queue;
    uint32_t seq = 0;
};

struct AdecChn {
    bool created = false;
    ADEC_CHN_ATTR_S attr{};
    std::unique_ptr<G711> codec;
};

struct AoDev {
    bool init = false, attrSet = false, enabled = false;
    bool chnEnabled[kChnNum] = {};
    AIO_ATTR_S attr{};
    EI_S32 volumeDb = 0;
};

// Platform state lives for the whole process (never destroyed while threads run).
std::mutex &g_mutex = *new std::mutex;
// Shared by all input and encoder channels, so wake-ups use notify_all and every waiter tests the
// state of its own channel again.
std::condition_variable &g_cv = *new std::condition_variable; // input frames and encoded frames
AiDev *const g_ai = new AiDev[kDevNum];
AencChn *const g_aenc = new AencChn[kCodecChnNum];
AdecChn *const g_adec = new AdecChn[kCodecChnNum];
AoDev *const g_ao = new AoDev[kDevNum];
// Separate from g_mutex so that file writes don't hold up the capture threads;
// EI_MI_ADEC_SendStream lets go of g_mutex before SpeakerWrite takes this one.
std::mutex &g_speakerMutex = *new std::mutex;

// Returns from the calling function, so it has to stand before the first use of dev as an array
// index.
#define DEV_CHECK(mod, dev)                                                                                      \
    if ((dev) < 0 || (dev) >= kDevNum)                                                                           \
        return HM_ERR(mod, EN_ERR_INVALID_DEVID);
#define CHN_CHECK(mod, chn, num)                                                                                 \
    if ((chn) < 0 || (chn) >= (num))                                                                             \
        return HM_ERR(mod, EN_ERR_INVALID_CHNID);

// Accepts 80 to 4096 samples a frame, which is 10 to 512 ms at 8000 Hz. The frame count of at
// least 1 also matters to CaptureLoop, which uses it as its default queue depth.
bool ValidAttr(const AIO_ATTR_S *a)
{
    return (a->enSamplerate == AUDIO_SAMPLE_RATE_8000 || a->enSamplerate == AUDIO_SAMPLE_RATE_16000) &&
           a->enBitwidth == AUDIO_BIT_WIDTH_16 && a->u32PtNumPerFrm >= 80 && a->u32PtNumPerFrm <= 4096 &&
           a->u32FrmNum >= 1 && a->u32FrmNum <= 64;
}

// Device calls the microphone (AI) and the speaker (AO) share.
template <class Dev> EI_S32 AioInit(MOD_ID_E mod, Dev *devs, AUDIO_DEV dev)
{
    DEV_CHECK(mod, dev);
    std::lock_guard lock(g_mutex);
    devs[dev].init = true;
    return EI_SUCCESS;
}

// Refuses while the device is enabled, so it has to be disabled first.
template <class Dev> EI_S32 AioExit(MOD_ID_E mod, Dev *devs, AUDIO_DEV dev)
{
    DEV_CHECK(mod, dev);
    std::lock_guard lock(g_mutex);
    if (devs[dev].enabled)
        return HM_ERR(mod, EN_ERR_NOT_PERM);
    devs[dev].init = false;
    return EI_SUCCESS;
}

// `suits` says whether the attributes fit the device; `fixedWhileEnabled`
// refuses a change while it is enabled.
template <class Dev>
EI_S32 AioSetPubAttr(MOD_ID_E mod, Dev *devs, AUDIO_DEV dev, const AIO_ATTR_S *attr, bool (*suits)(const AIO_ATTR_S *),
                     bool fixedWhileEnabled)
{
    DEV_CHECK(mod, dev);
    if (attr == nullptr)
        return HM_ERR(mod, EN_ERR_NULL_PTR);
    // Runs after the null check because suits reads through the pointer.
    if (!suits(attr))
        return HM_ERR(mod, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    Dev &d = devs[dev];
    if (!d.init)
        return HM_ERR(mod, EN_ERR_SYS_NOTREADY);
    if (fixedWhileEnabled && d.enabled)
        return HM_ERR(mod, EN_ERR_NOT_PERM);
    d.attr = *attr;
    d.attrSet = true;
    return EI_SUCCESS;
}

// Needs attributes set beforehand; enabling a device twice succeeds and changes nothing.
template <class Dev> EI_S32 AioEnable(MOD_ID_E mod, Dev *devs, AUDIO_DEV dev)
{
    DEV_CHECK(mod, dev);
    std::lock_guard lock(g_mutex);
    if (!devs[dev].attrSet)
        return HM_ERR(mod, EN_ERR_NOT_CONFIG);
    devs[dev].enabled = true;
    return EI_SUCCESS;
}

// Encoder (AENC) and decoder (ADEC) channels: G.711 one way or the other.
// `fits` (when given) checks the rest of the attributes.
template <class Chn, class Attr>
EI_S32 CreateCodecChn(MOD_ID_E mod, Chn *chans, int chn, const Attr *attrIn, bool encode,
                      bool (*fits)(const Attr &) = nullptr)
{
    CHN_CHECK(mod, chn, kCodecChnNum);
    if (attrIn == nullptr)
        return HM_ERR(mod, EN_ERR_NULL_PTR);
    const Attr &attr = *attrIn;
    if (attr.enType != PT_G711A && attr.enType != PT_G711U)
        return HM_ERR(mod, EN_ERR_NOT_SUPPORT);
    if (fits != nullptr && !fits(attr))
        return HM_ERR(mod, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    Chn &c = chans[chn];
    if (c.created)
        return HM_ERR(mod, EN_ERR_EXIST);
    // A codec that fails to open stays in the slot with created still false, so a later create
    // simply replaces it.
    c.codec = std::make_unique<G711>(attr.enType, encode);
    if (!c.codec->ok())
        return HM_ERR(mod, EN_ERR_NOT_SUPPORT);
    c.attr = attr;
    c.created = true;
    return EI_SUCCESS;
}

// The channel number isn't checked here; callers run CHN_CHECK first.
template <class Chn> EI_S32 DestroyCodecChn(MOD_ID_E mod, Chn *chans, int chn)
{
    std::lock_guard lock(g_mutex);
    if (!chans[chn].created)
        return HM_ERR(mod, EN_ERR_UNEXIST);
    // Resets the whole slot: the codec and any queued packets are freed and an encoder's numbering
    // starts again at 0. Packets already handed out aren't in the queue and stay valid.
    chans[chn] = Chn{};
    g_cv.notify_all(); // readers waiting on the channel
    return EI_SUCCESS;
}

// One microphone channel: produces a frame every frame period on the
// monotonic clock; when the reader lags, the oldest frames are dropped. A late
// wake-up delivers the periods it missed, as a microphone's buffer would, so
// the samples keep pace with the clock; after a stall of more than a second
// the clock starts again from now.
void CaptureLoop(int dev, int chn)
{
    AIO_ATTR_S attr;
    {
        std::lock_guard lock(g_mutex);
        // Copied once, so frame size and rate stay fixed for the life of the thread and the loop
        // needs no lock to use them.
        attr = g_ai[dev].attr;
    }
    pthread_setname_np(pthread_self(), "ai_capture");
    AudioSource source(int(attr.enSamplerate));
    // Frame length in microseconds: 160 samples at 8000 Hz give 20000.
    const uint64_t period = uint64_t(attr.u32PtNumPerFrm) * 1000000u / attr.enSamplerate;
    AiChn &c = g_ai[dev].chn[chn];
    uint64_t next = NowUs() + period;
    while (!c.stop) {
        SleepUntilUs(next);
        uint64_t now = NowUs();
        // Woken 60 ms late with a 20 ms period, the loop makes four frames in a row, stamped at
        // the old deadline and 20, 40 and 60 ms after it. Beyond one second the missed periods are
        // given up instead.
        if (now > next + 1000000)
            next = now;
        auto f = std::make_unique<PcmFrame>();
        f->pcm.resize(attr.u32PtNumPerFrm);
        source.Next(f->pcm.data(), int(f->pcm.size()));
        // Stamped with the scheduled time, not the wake-up time, so time stamps stay evenly spaced
        // however late the thread runs.
        f->pts = next;
        next += period;
        std::lock_guard lock(g_mutex);
        // Numbered before trimming, so a reader sees dropped frames as a gap in the sequence.
        f->seq = c.seq++;
        size_t depth = c.depth ? c.depth : attr.u32FrmNum;
        // Makes room for the new frame. The limit is at least 1, as a depth of 0 falls back to the
        // checked frame count; a limit of 0 would pop from an empty queue. A depth lowered from 8
        // to 3 takes effect here, by dropping down to two before the push.
        while (c.queue.size() >= depth)
            c.queue.pop_front();
        c.queue.push_back(std::move(f));
        // Adds to the eventfd counter, which makes the descriptor readable for callers that poll
        // instead of blocking in EI_MI_AI_GetFrame.
        uint64_t one = 1;
        (void)!write(c.fd, &one, sizeof one);
        g_cv.notify_all();
    }
}

// Appends PCM to the speaker WAV file, creating it with its header first.
int SpeakerWrite(const std::vector<int16_t> &pcm, EI_S32 volumeDb)
{
    std::lock_guard lock(g_speakerMutex);
    std::string path = HOST_MEDIA_SpeakerPath();
    FILE *f = fopen(path.c_str(), "r+b");
    if (f == nullptr) {
        f = fopen(path.c_str(), "w+b");
        if (f == nullptr)
            return -1;
        uint8_t hdr[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                           1,   0,   1,   0,   0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                           'd', 'a', 't', 'a', 0, 0, 0, 0};
        fwrite(hdr, 1, sizeof hdr, f);
    }
    // Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1, so a sample of 1000 becomes
    // 100. Gains above 0 dB can pass the 16-bit range, hence the clamp below.
    double gain = std::pow(10.0, volumeDb / 20.0);
    std::vector<int16_t> out(pcm.size());
    for (size_t i = 0; i < pcm.size(); i++)
        out[i] = int16_t(std::clamp(pcm[i] * gain, -32768.0, 32767.0));
    uint32_t dataSize = 0;
    // The data size at offset 40 says where the samples end. With 320 bytes stored, the next block
    // goes to offset 364. The seek before writing is also required by C when a stream turns from
    // reading to writing.
    bool ok = fseek(f, 40, SEEK_SET) == 0 && fread(&dataSize, 4, 1, f) == 1;
    ok = ok && fseek(f, long(44 + dataSize), SEEK_SET) == 0 &&
         fwrite(out.data(), 2, out.size(), f) == out.size();
    // The sizes change only after all samples were written, so after a failed write the next call
    // starts at the same offset again. Adding 320 bytes to 320 gives a data size of 640 and a RIFF
    // size of 676, the file length less its first 8 bytes.
    if (ok) {
        dataSize += uint32_t(out.size() * 2);
        uint32_t riffSize = 36 + dataSize;
        ok = fseek(f, 4, SEEK_SET) == 0 && fwrite(&riffSize, 4, 1, f) == 1 && fseek(f, 40, SEEK_SET) == 0 &&
             fwrite(&dataSize, 4, 1, f) == 1;
    }
    // Closes first, whatever ok holds, because buffered data may fail to reach the disk only at
    // this point.
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

} // namespace

extern "C" {

// The returned pointer lasts until the same thread calls again, since each thread has one string
// that every call rewrites. Copy it to keep it.
const EI_CHAR *HOST_MEDIA_SpeakerPath(EI_VOID)
{
    static thread_local std::string path;
    path = RootPath("/tmp/speaker.wav");
    return path.c_str();
}

EI_S32 EI_MI_AUDIOIN_Init(AUDIO_DEV dev)
{
    return AioInit(EI_ID_AI, g_ai, dev);
}

EI_S32 EI_MI_AUDIOIN_Exit(AUDIO_DEV dev)
{
    return AioExit(EI_ID_AI, g_ai, dev);
}

EI_S32 EI_MI_AI_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S *pstAttr)
{
    return AioSetPubAttr(EI_ID_AI, g_ai, dev, pstAttr, ValidAttr, true);
}

EI_S32 EI_MI_AI_Enable(AUDIO_DEV dev)
{
    return AioEnable(EI_ID_AI, g_ai, dev);
}

// Refuses with a busy error while any channel is enabled, so channels go down before their device.
EI_S32 EI_MI_AI_Disable(AUDIO_DEV dev)
{
    DEV_CHECK(EI_ID_AI, dev);
    std::lock_guard lock(g_mutex);
    for (AiChn &c : g_ai[dev].chn)
        if (c.enabled)
            return HM_ERR(EI_ID_AI, EN_ERR_BUSY);
    g_ai[dev].enabled = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_EnableChn(AUDIO_DEV dev, AI_CHN chn)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    std::lock_guard lock(g_mutex);
    AiChn &c = g_ai[dev].chn[chn];
    if (!g_ai[dev].enabled)
        return HM_ERR(EI_ID_AI, EN_ERR_NOT_PERM);
    if (c.enabled)
        return EI_SUCCESS;
    // Created on the first enable and kept through a disable, so later enables reuse the same
    // descriptor.
    if (c.fd < 0)
        c.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    c.enabled = true;
    c.stop = false;
    // The new thread's first step takes g_mutex, so it waits until this function has returned and
    // its setup is complete.
    c.capture = std::thread(CaptureLoop, dev, chn);
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_DisableChn(AUDIO_DEV dev, AI_CHN chn)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    AiChn &c = g_ai[dev].chn[chn];
    std::thread capture;
    {
        std::lock_guard lock(g_mutex);
        if (!c.enabled)
            return EI_SUCCESS;
        c.enabled = false;
        c.stop = true;
        // The thread is moved out so it can be joined without the lock. CaptureLoop takes g_mutex
        // for every frame, so joining while holding it would deadlock.
        capture = std::move(c.capture);
    }
    capture.join();
    std::lock_guard lock(g_mutex);
    // Cleared after the join, because the thread may still queue one frame after stop is set. The
    // eventfd is emptied with it, and waiting readers wake to an empty queue.
    c.queue.clear();
    uint64_t drain;
    (void)!read(c.fd, &drain, sizeof drain);
    g_cv.notify_all();
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_SetVqeAttr(AUDIO_DEV dev, AI_CHN chn, const AI_VQE_CONFIG_S *pstCfg)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    if (pstCfg == nullptr)
        return HM_ERR(EI_ID_AI, EN_ERR_NULL_PTR);
    if (pstCfg->s32WorkSampleRate != 8000 && pstCfg->s32WorkSampleRate != 16000)
        return HM_ERR(EI_ID_AI, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    g_ai[dev].chn[chn].vqe = *pstCfg;
    g_ai[dev].chn[chn].vqeSet = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_EnableVqe(AUDIO_DEV dev, AI_CHN chn)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    std::lock_guard lock(g_mutex);
    // Settings must have been stored once; they survive EI_MI_AI_DisableVqe, so enabling again
    // needs no new ones.
    if (!g_ai[dev].chn[chn].vqeSet)
        return HM_ERR(EI_ID_AI, EN_ERR_NOT_CONFIG);
    g_ai[dev].chn[chn].vqeOn = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_DisableVqe(AUDIO_DEV dev, AI_CHN chn)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    std::lock_guard lock(g_mutex);
    g_ai[dev].chn[chn].vqeOn = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_SetVolume(AUDIO_DEV dev, EI_S32 s32Mode, EI_S32 s32Level)
{
    DEV_CHECK(EI_ID_AI, dev);
    if (s32Level < 0 || s32Level > 10)
        return HM_ERR(EI_ID_AI, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    g_ai[dev].volume = s32Level;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_GetChnParam(AUDIO_DEV dev, AI_CHN chn, AI_CHN_PARAM_S *pstParam)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    if (pstParam == nullptr)
        return HM_ERR(EI_ID_AI, EN_ERR_NULL_PTR);
    std::lock_guard lock(g_mutex);
    if (!g_ai[dev].chn[chn].enabled)
        return HM_ERR(EI_ID_AI, EN_ERR_NOT_PERM);
    // Gives the stored value, so 0 means that the device's frame count is in force.
    pstParam->u32UsrFrmDepth = g_ai[dev].chn[chn].depth;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_SetChnParam(AUDIO_DEV dev, AI_CHN chn, const AI_CHN_PARAM_S *pstParam)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    if (pstParam == nullptr)
        return HM_ERR(EI_ID_AI, EN_ERR_NULL_PTR);
    if (pstParam->u32UsrFrmDepth > 64)
        return HM_ERR(EI_ID_AI, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    if (!g_ai[dev].chn[chn].enabled)
        return HM_ERR(EI_ID_AI, EN_ERR_NOT_PERM);
    // Kept through a disable and applied when the next frame is captured, not at once.
    g_ai[dev].chn[chn].depth = pstParam->u32UsrFrmDepth;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_GetFd(AUDIO_DEV dev, AI_CHN chn)
{
    if (dev < 0 || dev >= kDevNum || chn < 0 || chn >= kChnNum)
        return -1;
    std::lock_guard lock(g_mutex);
    // A disabled channel gives -1 rather than an SDK error code, even though its descriptor still
    // exists.
    return g_ai[dev].chn[chn].enabled ? g_ai[dev].chn[chn].fd : -1;
}

EI_S32 EI_MI_AI_GetFrame(AUDIO_DEV dev, AI_CHN chn, AUDIO_FRAME_S *pstFrame, AEC_FRAME_S *pstAecFrame,
                         EI_S32 s32MilliSec)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    if (pstFrame == nullptr)
        return HM_ERR(EI_ID_AI, EN_ERR_NULL_PTR);
    std::unique_lock lock(g_mutex);
    AiChn &c = g_ai[dev].chn[chn];
    if (!c.enabled)
        return HM_ERR(EI_ID_AI, EN_ERR_NOT_PERM);
    // Also true once the channel is disabled, so a reader waiting without limit is let go; finding
    // no frame, it then gets the buffer-empty error.
    auto ready = [&] { return !c.queue.empty() || !c.enabled; };
    if (s32MilliSec < 0)
        g_cv.wait(lock, ready);
    else
        g_cv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), ready);
    if (c.queue.empty())
        return HM_ERR(EI_ID_AI, EN_ERR_BUF_EMPTY);
    // Ownership passes to the caller through pPrivate, so the samples stay valid after the channel
    // is disabled, until EI_MI_AI_ReleaseFrame.
    PcmFrame *f = c.queue.front().release();
    c.queue.pop_front();
    // One read sets the eventfd counter to zero however many frames were added to it, so it's done
    // only when the last frame leaves. Reading earlier would hide frames still queued from a
    // polling caller.
    if (c.queue.empty()) {
        uint64_t drain;
        (void)!read(c.fd, &drain, sizeof drain);
    }
    *pstFrame = {};
    pstFrame->pu8VirAddr = reinterpret_cast<EI_U8 *>(f->pcm.data());
    pstFrame->u32Len = EI_U32(f->pcm.size() * 2);
    pstFrame->u64TimeStamp = f->pts;
    pstFrame->u32Seq = f->seq;
    pstFrame->enBitwidth = AUDIO_BIT_WIDTH_16;
    pstFrame->enSoundmode = AUDIO_SOUND_MODE_MONO;
    pstFrame->pPrivate = f;
    if (pstAecFrame != nullptr)
        *pstAecFrame = {};
    return EI_SUCCESS;
}

EI_S32 EI_MI_AI_ReleaseFrame(AUDIO_DEV dev, AI_CHN chn, const AUDIO_FRAME_S *pstFrame, const AEC_FRAME_S *)
{
    DEV_CHECK(EI_ID_AI, dev);
    CHN_CHECK(EI_ID_AI, chn, kChnNum);
    if (pstFrame == nullptr || pstFrame->pPrivate == nullptr)
        return HM_ERR(EI_ID_AI, EN_ERR_ILLEGAL_PARAM);
    // Deletes the frame itself, so each one must be released exactly once and pu8VirAddr not used
    // afterwards. The device and channel are only range-checked.
    delete static_cast<PcmFrame *>(pstFrame->pPrivate);
    return EI_SUCCESS;
}

EI_S32 EI_MI_AENC_CreateChn(AENC_CHN chn, const AENC_CHN_ATTR_S *pstAttr)
{
    // A size of 0 must be refused: EI_MI_AENC_SendFrame drops packets while the queue is at least
    // this long, and with 0 it would pop from an empty queue.
    auto fits = [](const AENC_CHN_ATTR_S &a) { return a.u32BufSize > 0 && a.u32BufSize <= 64; };
    // The plus turns the lambda into a plain function pointer; without it the compiler couldn't
    // deduce the template's Attr from that argument.
    return CreateCodecChn(EI_ID_AENC, g_aenc, chn, pstAttr, true, +fits);
}

EI_S32 EI_MI_AENC_DestroyChn(AENC_CHN chn)
{
    CHN_CHECK(EI_ID_AENC, chn, kCodecChnNum);
    return DestroyCodecChn(EI_ID_AENC, g_aenc, chn);
}

EI_S32 EI_MI_AENC_SendFrame(AENC_CHN chn, const AUDIO_FRAME_S *pstFrame, const AEC_FRAME_S *)
{
    CHN_CHECK(EI_ID_AENC, chn, kCodecChnNum);
    if (pstFrame == nullptr || pstFrame->pu8VirAddr == nullptr)
        return HM_ERR(EI_ID_AENC, EN_ERR_NULL_PTR);
    // Samples are two bytes wide, so an odd length can't be whole samples; 320 bytes are passed on
    // as 160.
    if (pstFrame->u32Len == 0 || pstFrame->u32Len % 2)
        return HM_ERR(EI_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    AencChn &c = g_aenc[chn];
    if (!c.created)
        return HM_ERR(EI_ID_AENC, EN_ERR_UNEXIST);
    auto p = std::make_unique<EncodedPacket>();
    if (!c.codec->Encode(reinterpret_cast<const int16_t *>(pstFrame->pu8VirAddr), int(pstFrame->u32Len / 2),
                         p->data))
        return HM_ERR(EI_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    p->pts = pstFrame->u64TimeStamp;
    // Counted only after a successful encode, so a refused frame leaves no gap, while a packet
    // dropped below does.
    p->seq = c.seq++;
    while (c.queue.size() >= c.attr.u32BufSize)
        c.queue.pop_front(); // nobody reads: keep the newest
    c.queue.push_back(std::move(p));
    g_cv.notify_all();
    return EI_SUCCESS;
}

EI_S32 EI_MI_AENC_GetStream(AENC_CHN chn, AUDIO_STREAM_S *pstStream, EI_S32 s32MilliSec)
{
    CHN_CHECK(EI_ID_AENC, chn, kCodecChnNum);
    if (pstStream == nullptr)
        return HM_ERR(EI_ID_AENC, EN_ERR_NULL_PTR);
    std::unique_lock lock(g_mutex);
    AencChn &c = g_aenc[chn];
    // Destroying the channel also ends the wait; the created flag is tested first afterwards, so
    // the reader gets the not-existing error rather than buffer-empty.
    auto ready = [&] { return !c.created || !c.queue.empty(); };
    if (s32MilliSec < 0)
        g_cv.wait(lock, ready);
    else
        g_cv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), ready);
    if (!c.created)
        return HM_ERR(EI_ID_AENC, EN_ERR_UNEXIST);
    if (c.queue.empty())
        return HM_ERR(EI_ID_AENC, EN_ERR_BUF_EMPTY);
    EncodedPacket *p = c.queue.front().release();
    c.queue.pop_front();
    *pstStream = {};
    pstStream->pStream = p->data.data();
    pstStream->u32Len = EI_U32(p->data.size());
    pstStream->u64TimeStamp = p->pts;
    pstStream->u32Seq = p->seq;
    // The caller now owns the packet and must give it back through EI_MI_AENC_ReleaseStream, which
    // works even after the channel is destroyed.
    pstStream->pPrivate = p;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AENC_ReleaseStream(AENC_CHN chn, const AUDIO_STREAM_S *pstStream)
{
    CHN_CHECK(EI_ID_AENC, chn, kCodecChnNum);
    if (pstStream == nullptr || pstStream->pPrivate == nullptr)
        return HM_ERR(EI_ID_AENC, EN_ERR_ILLEGAL_PARAM);
    delete static_cast<EncodedPacket *>(pstStream->pPrivate);
    return EI_SUCCESS;
}

EI_S32 EI_MI_ADEC_CreateChn(ADEC_CHN chn, const ADEC_CHN_ATTR_S *pstAttr)
{
    return CreateCodecChn(EI_ID_ADEC, g_adec, chn, pstAttr, false);
}

EI_S32 EI_MI_ADEC_DestroyChn(ADEC_CHN chn)
{
    CHN_CHECK(EI_ID_ADEC, chn, kCodecChnNum);
    return DestroyCodecChn(EI_ID_ADEC, g_adec, chn);
}

// Decodes at once and plays to the output channels the decoder is linked to.
EI_S32 EI_MI_ADEC_SendStream(ADEC_CHN chn, const AUDIO_STREAM_S *pstStream, EI_BOOL)
{
    CHN_CHECK(EI_ID_ADEC, chn, kCodecChnNum);
    if (pstStream == nullptr || pstStream->pStream == nullptr)
        return HM_ERR(EI_ID_ADEC, EN_ERR_NULL_PTR);
    if (pstStream->u32Len == 0)
        return HM_ERR(EI_ID_ADEC, EN_ERR_ILLEGAL_PARAM);
    std::vector<int16_t> pcm;
    std::vector<EI_S32> volumes;
    {
        std::lock_guard lock(g_mutex);
        AdecChn &c = g_adec[chn];
        if (!c.created)
            return HM_ERR(EI_ID_ADEC, EN_ERR_UNEXIST);
        // Collects one volume for each linked output whose device and channel are both enabled.
        // The values are copied under the lock, so a volume change made later applies from the
        // next block.
        for (const MDP_CHN_S &to : LinkedFrom(EI_ID_ADEC, 0, chn))
            if (to.enModId == EI_ID_AO && to.s32DevId >= 0 && to.s32DevId < kDevNum && to.s32ChnId >= 0 &&
                to.s32ChnId < kChnNum && g_ao[to.s32DevId].enabled && g_ao[to.s32DevId].chnEnabled[to.s32ChnId])
                volumes.push_back(g_ao[to.s32DevId].volumeDb);
        // Checked before decoding, so a block with nowhere to play is refused without passing
        // through the codec.
        if (volumes.empty())
            return HM_ERR(EI_ID_ADEC, EN_ERR_SYS_NOTREADY);
        if (!c.codec->Decode(pstStream->pStream, int(pstStream->u32Len), pcm))
            return HM_ERR(EI_ID_ADEC, EN_ERR_ILLEGAL_PARAM);
    }
    // Every output appends to the same file, so two linked outputs store a 160-sample block twice,
    // one after the other. A failure stops here, with earlier copies already written.
    for (EI_S32 db : volumes)
        if (SpeakerWrite(pcm, db) != 0)
            return HM_ERR(EI_ID_AO, EN_ERR_NOMEM);
    return EI_SUCCESS;
}

EI_S32 EI_MI_ADEC_SendEndOfStream(ADEC_CHN chn, EI_BOOL)
{
    CHN_CHECK(EI_ID_ADEC, chn, kCodecChnNum);
    std::lock_guard lock(g_mutex);
    return g_adec[chn].created ? EI_SUCCESS : HM_ERR(EI_ID_ADEC, EN_ERR_UNEXIST);
}

EI_S32 EI_MI_AUDIOOUT_Init(AUDIO_DEV dev)
{
    return AioInit(EI_ID_AO, g_ao, dev);
}

EI_S32 EI_MI_AUDIOOUT_Exit(AUDIO_DEV dev)
{
    return AioExit(EI_ID_AO, g_ao, dev);
}

EI_S32 EI_MI_AO_SetPubAttr(AUDIO_DEV dev, const AIO_ATTR_S *pstAttr)
{
    // The speaker plays 8 kHz only.
    auto suits = [](const AIO_ATTR_S *a) { return ValidAttr(a) && a->enSamplerate == AUDIO_SAMPLE_RATE_8000; };
    // The attributes may change while the output is enabled, unlike the input's, which are fixed
    // while its device is on.
    return AioSetPubAttr(EI_ID_AO, g_ao, dev, pstAttr, suits, false);
}

EI_S32 EI_MI_AO_Enable(AUDIO_DEV dev)
{
    return AioEnable(EI_ID_AO, g_ao, dev);
}

// Unlike the input side, this doesn't require channels to be off first. Their flags stay set, so
// enabling the device again brings them back.
EI_S32 EI_MI_AO_Disable(AUDIO_DEV dev)
{
    DEV_CHECK(EI_ID_AO, dev);
    std::lock_guard lock(g_mutex);
    g_ao[dev].enabled = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AO_EnableChn(AUDIO_DEV dev, AO_CHN chn)
{
    DEV_CHECK(EI_ID_AO, dev);
    CHN_CHECK(EI_ID_AO, chn, kChnNum);
    std::lock_guard lock(g_mutex);
    if (!g_ao[dev].enabled)
        return HM_ERR(EI_ID_AO, EN_ERR_NOT_PERM);
    g_ao[dev].chnEnabled[chn] = true;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AO_DisableChn(AUDIO_DEV dev, AO_CHN chn)
{
    DEV_CHECK(EI_ID_AO, dev);
    CHN_CHECK(EI_ID_AO, chn, kChnNum);
    std::lock_guard lock(g_mutex);
    g_ao[dev].chnEnabled[chn] = false;
    return EI_SUCCESS;
}

EI_S32 EI_MI_AO_SetVolume(AUDIO_DEV dev, EI_S32 s32VolumeDb)
{
    DEV_CHECK(EI_ID_AO, dev);
    if (s32VolumeDb < -60 || s32VolumeDb > 12)
        return HM_ERR(EI_ID_AO, EN_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(g_mutex);
    g_ao[dev].volumeDb = s32VolumeDb;
    return EI_SUCCESS;
}

} // extern "C"
