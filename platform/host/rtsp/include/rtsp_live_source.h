// Live sources of the RTSP kit: one video and one audio source per live
// channel (0..3). The kit asks for an instance when a session's media is set
// up and registers a call-back on it while the session plays; whoever owns
// the frames pushes them in with SetRtspVideo / SetRtspAudio. The program
// implements these classes.
#pragma once
#include <pthread.h>

#include <atomic>
#include <list>

typedef void (*LiveVideoCallback)(unsigned char *frame, int length, void *user);
typedef void (*LiveAudioCallback)(unsigned char *frame, int length, int extra, void *user);

template <typename Fn> struct LiveCallbackNode {
    Fn callback;
    void *user;
};

class CLiveVideo {
public:
    static CLiveVideo *getInstance(int channel);
    static int getStreamNums();
    // Hands one encoded frame to the channel's call-backs. 1 handed over, 0 not.
    static int SetRtspVideo(int channel, char *data, int len);

    virtual ~CLiveVideo();
    virtual void freeInstance(int channel);
    virtual int initCapture(int codec, int width, int height, int fps, int bitrate);
    virtual int startCapture();
    virtual int addCallback(LiveVideoCallback fn, void *user);
    virtual int delCallback(LiveVideoCallback fn, void *user);
    virtual const char *getAuxSDPLine(int);
    virtual void captureThread();
    virtual int stopCapture();

private:
    friend struct LiveSourceOps;
    explicit CLiveVideo(int channel);
    bool isCallbackExist(LiveVideoCallback fn, void *user);
    void procData(unsigned char *data, int len);
    static void *liveVideoThread(void *arg);

    int m_channel;
    int m_refCount;
    int m_codec = 0, m_width = 0, m_height = 0, m_fps = 15, m_bitrate = 0;
    pthread_mutex_t m_captureMutex;
    int m_initialised = 0;
    std::atomic<int> m_capturing{0}; // written by stopCapture, read by the capture thread
    std::atomic<pthread_t> m_captureThread{0};
    pthread_mutex_t m_callbackMutex;
    std::list<LiveCallbackNode<LiveVideoCallback>> m_callbacks;

    static CLiveVideo *m_pInstance[4];
    static pthread_mutex_t m_pInstMutex;
};

class CLiveAudio {
public:
    static CLiveAudio *getInstance(int channel);
    static int getDeviceNums();
    static int getAudioStreamNums();
    static int SetRtspAudio(int channel, char *data, int len, int extra);

    virtual ~CLiveAudio();
    virtual void freeInstance(int channel);
    virtual int initCapture(int codec, int samplerate, int channels, int bitrate);
    virtual int startCapture();
    virtual const char *getAuxSDPLine(int);
    virtual int addCallback(LiveAudioCallback fn, void *user);
    virtual int delCallback(LiveAudioCallback fn, void *user);
    virtual void captureThread();
    virtual int stopCapture();

private:
    friend struct LiveSourceOps;
    explicit CLiveAudio(int channel);
    bool isCallbackExist(LiveAudioCallback fn, void *user);
    void procData(unsigned char *data, int len, int extra);
    static void *liveAudioThread(void *arg);

    int m_channel;
    int m_refCount;
    std::atomic<int> m_capturing{0}; // written by stopCapture, read by the capture thread
    std::atomic<pthread_t> m_captureThread{0};
    int m_codec = 0, m_samplerate = 8000, m_channels = 0, m_bitrate = 0;
    pthread_mutex_t m_captureMutex;
    int m_initialised = 0;
    pthread_mutex_t m_callbackMutex;
    std::list<LiveCallbackNode<LiveAudioCallback>> m_callbacks;

    static CLiveAudio *m_pInstance[4];
    static pthread_mutex_t m_pInstMutex;
};
