// Live sources: the kit's sessions register call-backs here; the RTSP
// feeders push frames in. Frames are not copied here: call-backs run on the
// feeder's thread and copy what they keep.
#include <unistd.h>

#include "app_log.h"
#include "rtsp_live.h"
#include "sleep.h"
#include "scoped_lock.h"

// Keeps one reference-counted video and one audio source per channel and passes each pushed frame
// to the call-backs registered on that channel. Both classes run on the shared templates in
// LiveSourceOps, each with its own instance table and table mutex. A frame enters through
// SetRtspVideo or SetRtspAudio, which borrows the instance, runs procData on the caller's thread
// and gives the reference back. Three locks split the state: the table mutex covers lookup and
// counts, m_captureMutex covers start, stop and set-up, and m_callbackMutex covers the call-back
// list.
CLiveVideo *CLiveVideo::m_pInstance[4];
pthread_mutex_t CLiveVideo::m_pInstMutex = PTHREAD_MUTEX_INITIALIZER;
CLiveAudio *CLiveAudio::m_pInstance[4];
pthread_mutex_t CLiveAudio::m_pInstMutex = PTHREAD_MUTEX_INITIALIZER;

// Must not exceed the size of the m_pInstance arrays above, since the range checks against it are
// what keep the table index in bounds.
constexpr int kChannels = 4;

// Shared working of both live-source classes.
struct LiveSourceOps {
    // Instance table of either class: created on first use, reference counted.
    template <typename T> static T *TableGet(T **table, pthread_mutex_t *mutex, int channel)
    {
        // Channels outside 0 to 3 give null, so callers must check the channel or the result.
        if (channel < 0 || channel >= kChannels)
            return nullptr;
        ScopedLock<pthread_mutex_t> lock(mutex);
        if (table[channel] == nullptr)
            table[channel] = new T(channel);
        else
            table[channel]->m_refCount++;
        return table[channel];
    }

    // Drops one reference. The constructor starts the count at 1, so two getInstance calls make it
    // 2, the first free leaves 1 and the second deletes. The pointer must not be used after the
    // caller's own free.
    template <typename T> static void TableFree(T **table, pthread_mutex_t *mutex, int channel)
    {
        if (channel < 0 || channel >= kChannels)
            return;
        ScopedLock<pthread_mutex_t> lock(mutex);
        T *inst = table[channel];
        if (inst == nullptr)
            return;
        if (--inst->m_refCount <= 0) {
            table[channel] = nullptr;
            // The destructor runs stopCapture, so the table mutex stays held until the capture
            // thread has let go; getInstance and freeInstance of this class wait meanwhile on
            // every channel.
            delete inst;
        }
    }

    // The capture thread only marks that capture runs: frames are pushed in.
    template <typename T> static void WaitWhileCapturing(T *self)
    {
        while (self->m_capturing)
            MsSleep(10);
        // Tells StopCapture that the thread is done. It is written without m_captureMutex because
        // StopCapture holds that while waiting, and it must stay the thread's last access to the
        // object, which may be deleted right after.
        self->m_captureThread = 0;
    }

    // Returns 1 when capture runs, including when it already did, and 0 when the thread cannot be
    // created.
    template <typename T> static int StartCapture(T *self, void *(*entry)(void *))
    {
        ScopedLock<pthread_mutex_t> lock(&self->m_captureMutex);
        if (self->m_captureThread != 0)
            return 1;
        // Set before the thread exists, otherwise the new thread could read 0 and leave at once.
        self->m_capturing = 1;
        pthread_t tid;
        if (rtsp_thread_create(&tid, entry, self) != 0) {
            self->m_capturing = 0;
            return 0;
        }
        // Stored while the lock is still held: StopCapture cannot clear m_capturing before this,
        // so the thread's own reset to 0 always comes later and is not overwritten.
        self->m_captureThread = tid;
        return 1;
    }

    template <typename T> static int StopCapture(T *self)
    {
        ScopedLock<pthread_mutex_t> lock(&self->m_captureMutex);
        self->m_capturing = 0;
        // The thread looks at the flag about every 10 ms, so this wait is normally short; with no
        // thread running it is skipped.
        while (self->m_captureThread != 0)
            MsSleep(10);
        // Lets the next initCapture store new parameters.
        self->m_initialised = 0;
        return 1;
    }

    // A call-back is identified by function and user pointer together. Adding (f, A) twice and (f,
    // B) once leaves two entries, and a single delCallback(f, A) then removes A for good.
    template <typename T, typename Fn> static int AddCallback(T *self, Fn fn, void *user)
    {
        ScopedLock<pthread_mutex_t> lock(&self->m_callbackMutex);
        for (const auto &n : self->m_callbacks) {
            if (n.callback == fn && n.user == user)
                return 1;
        }
        self->m_callbacks.push_back({fn, user});
        return 1;
    }

    // Returns 0 when the pair is not registered. As procData holds the same mutex while calling
    // out, no call to the removed pair is still running once this returns, so its user data may
    // then be released.
    template <typename T, typename Fn> static int DelCallback(T *self, Fn fn, void *user)
    {
        ScopedLock<pthread_mutex_t> lock(&self->m_callbackMutex);
        for (auto it = self->m_callbacks.begin(); it != self->m_callbacks.end(); ++it) {
            if (it->callback == fn && it->user == user) {
                self->m_callbacks.erase(it);
                return 1;
            }
        }
        return 0;
    }
};

// ---- video ----

CLiveVideo::CLiveVideo(int channel) : m_channel(channel), m_refCount(1)
{
    pthread_mutex_init(&m_captureMutex, nullptr);
    pthread_mutex_init(&m_callbackMutex, nullptr);
}

CLiveVideo::~CLiveVideo()
{
    stopCapture();
    pthread_mutex_destroy(&m_captureMutex);
    pthread_mutex_destroy(&m_callbackMutex);
}

CLiveVideo *CLiveVideo::getInstance(int channel) { return LiveSourceOps::TableGet(m_pInstance, &m_pInstMutex, channel); }
void CLiveVideo::freeInstance(int channel) { LiveSourceOps::TableFree(m_pInstance, &m_pInstMutex, channel); }
int CLiveVideo::getStreamNums() { return kChannels; }

// The first call's parameters stay in force until stopCapture; later calls change nothing yet
// still return 1.
int CLiveVideo::initCapture(int codec, int width, int height, int fps, int bitrate)
{
    ScopedLock<pthread_mutex_t> lock(&m_captureMutex);
    if (m_initialised == 0) {
        m_codec = codec;
        m_width = width;
        m_height = height;
        m_fps = fps;
        m_bitrate = bitrate;
        m_initialised = 1;
    }
    return 1;
}

int CLiveVideo::startCapture() { return LiveSourceOps::StartCapture(this, liveVideoThread); }
int CLiveVideo::stopCapture() { return LiveSourceOps::StopCapture(this); }
int CLiveVideo::addCallback(LiveVideoCallback fn, void *user) { return LiveSourceOps::AddCallback(this, fn, user); }
int CLiveVideo::delCallback(LiveVideoCallback fn, void *user) { return LiveSourceOps::DelCallback(this, fn, user); }
const char *CLiveVideo::getAuxSDPLine(int) { return nullptr; }
void CLiveVideo::captureThread() { LiveSourceOps::WaitWhileCapturing(this); }

void *CLiveVideo::liveVideoThread(void *arg)
{
    static_cast<CLiveVideo *>(arg)->captureThread();
    return nullptr;
}

void CLiveVideo::procData(unsigned char *data, int len)
{
    // Held across the call-backs, so one that calls addCallback or delCallback on this same
    // instance would block on its own thread, and a slow one delays both the feeder and any
    // removal.
    ScopedLock<pthread_mutex_t> lock(&m_callbackMutex);
    for (const auto &n : m_callbacks) {
        if (n.callback)
            n.callback(data, len, n.user);
    }
}

int CLiveVideo::SetRtspVideo(int channel, char *data, int len)
{
    if (channel < 0 || channel >= kChannels) {
        APP_LOG_ERROR("%s, SetRtspVideo failed, channel:%d\r\n", __func__, channel);
        return 0;
    }
    // A reference for the hand-over only: whoever feeds the channel keeps
    // the instance alive, so this neither creates nor leaks one per frame.
    CLiveVideo *inst = getInstance(channel);
    int handed = 0;
    // Frames that arrive while capture is stopped are dropped without a log line, and 0 is
    // returned.
    if (inst->m_capturing) {
        if (data == nullptr || len <= 0) {
            APP_LOG_ERROR("%s, SetRtspVideo failed, frameInfo is null! channel:%d\r\n", __func__, channel);
        } else {
            inst->procData(reinterpret_cast<unsigned char *>(data), len);
            handed = 1;
        }
    }
    // The reference is kept until procData is finished, so a freeInstance elsewhere cannot delete
    // the instance during a call-back.
    inst->freeInstance(channel);
    return handed;
}

// ---- audio ----

CLiveAudio::CLiveAudio(int channel) : m_channel(channel), m_refCount(1)
{
    pthread_mutex_init(&m_captureMutex, nullptr);
    pthread_mutex_init(&m_callbackMutex, nullptr);
}

CLiveAudio::~CLiveAudio()
{
    // Waits for the capture thread before the mutexes it destroys and the object itself go away.
    stopCapture();
    pthread_mutex_destroy(&m_captureMutex);
    pthread_mutex_destroy(&m_callbackMutex);
}

CLiveAudio *CLiveAudio::getInstance(int channel) { return LiveSourceOps::TableGet(m_pInstance, &m_pInstMutex, channel); }
void CLiveAudio::freeInstance(int channel) { LiveSourceOps::TableFree(m_pInstance, &m_pInstMutex, channel); }
int CLiveAudio::getDeviceNums() { return kChannels; }
int CLiveAudio::getAudioStreamNums() { return kChannels; }

int CLiveAudio::initCapture(int codec, int samplerate, int channels, int bitrate)
{
    ScopedLock<pthread_mutex_t> lock(&m_captureMutex);
    if (m_initialised == 0) {
        m_codec = codec;
        m_samplerate = samplerate;
        m_channels = channels;
        m_bitrate = bitrate;
        m_initialised = 1;
    }
    return 1;
}

int CLiveAudio::startCapture() { return LiveSourceOps::StartCapture(this, liveAudioThread); }
int CLiveAudio::stopCapture() { return LiveSourceOps::StopCapture(this); }
int CLiveAudio::addCallback(LiveAudioCallback fn, void *user) { return LiveSourceOps::AddCallback(this, fn, user); }
int CLiveAudio::delCallback(LiveAudioCallback fn, void *user) { return LiveSourceOps::DelCallback(this, fn, user); }
const char *CLiveAudio::getAuxSDPLine(int) { return nullptr; }
void CLiveAudio::captureThread() { LiveSourceOps::WaitWhileCapturing(this); }

void *CLiveAudio::liveAudioThread(void *arg)
{
    static_cast<CLiveAudio *>(arg)->captureThread();
    return nullptr;
}

void CLiveAudio::procData(unsigned char *data, int len, int extra)
{
    // Same rule as for video: the list cannot change during delivery, and call-backs must not add
    // or remove entries here.
    ScopedLock<pthread_mutex_t> lock(&m_callbackMutex);
    for (const auto &n : m_callbacks) {
        if (n.callback)
            n.callback(data, len, extra, n.user);
    }
}

// Unlike the video path, this does not look at m_capturing: valid data goes to the registered
// call-backs whether or not startCapture was called. The result 1 means the frame was accepted,
// even if no call-back is registered.
int CLiveAudio::SetRtspAudio(int channel, char *data, int len, int extra)
{
    if (channel < 0 || channel >= kChannels) {
        APP_LOG_ERROR("%s, SetRtspAudio failed, channel:%d\r\n", __func__, channel);
        return 0;
    }
    if (data == nullptr || len <= 0) {
        APP_LOG_ERROR("%s, SetRtspAudio failed, frameInfo is null! channel:%d\r\n", __func__, channel);
        return 0;
    }
    // Cannot be null here, because the channel was checked above.
    CLiveAudio *inst = getInstance(channel);
    inst->procData(reinterpret_cast<unsigned char *>(data), len, extra);
    inst->freeInstance(channel);
    return 1;
}
