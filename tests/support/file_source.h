// A live-channel feeder for tests and benchmarks: plays an Annex-B file
// (looped) into a live video channel at a fixed rate, with one 320-byte G.711
// A-law frame per video frame (40 ms at 25 fps) on the channel's audio. Every
// frame carries its capture time (the monotonic clock, ms), as the camera's
// encoder stamps its frames.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Encodes a test pattern with ffmpeg into dir; returns the file path, or ""
// when ffmpeg fails. codec: kit codec number (H.264 or H.265); extra: more
// encoder options.
std::string MakeTestStream(const std::string &dir, int codec, int width, int height, int seconds, int gop = 25,
                           const std::string &extra = "");

class FileSource {
public:
    FileSource(int channel, int codec, const std::string &path, int fps = 25);
    ~FileSource();
    bool Start(); // false when the file holds no access unit
    void Stop();
    // The next frame pushed is the next key frame of the file.
    void RequestKeyFrame() { m_keyRequested = true; }
    // Call before Start: frames are handed over up to maxMs late, several
    // at once at times, as a loaded encoder delivers them; each carries its
    // capture time all the same (rtsp_kit_frame_time).
    void SetJitter(int maxMs) { m_jitterMs = maxMs; }
    // Call before Start: each video frame carries a capture time lagMs before
    // that of the audio handed over with it, as the encoder's delay puts it
    // behind the audio (seconds at full size on a loaded camera).
    void SetVideoLag(int lagMs) { m_videoLagMs = lagMs; }
    // Call before Start: each frame gets an SEI (user data, kCaptureSeiUuid)
    // carrying the wall-clock time it was handed over, for latency figures.
    void SetCaptureSei(bool on) { m_captureSei = on; }
    uint64_t FramesPushed() const { return m_pushed; }
    size_t AccessUnits() const { return m_units.size(); }

private:
    void Run();

    int m_channel, m_codec, m_fps;
    int m_jitterMs = 0;
    int m_videoLagMs = 0;
    bool m_captureSei = false;
    std::string m_path;
    std::vector<std::vector<uint8_t>> m_units;
    std::vector<bool> m_key;
    std::atomic<bool> m_stop{false}, m_keyRequested{false};
    std::atomic<uint64_t> m_pushed{0};
    std::thread m_thread;
};

// The 16-byte tag of capture-time SEIs (no zero byte, so the payload needs
// no emulation prevention); the time follows as 16 hex digits of
// CLOCK_REALTIME microseconds.
extern const char kCaptureSeiUuid[17];
// The access unit with a capture-time SEI before its first slice.
std::vector<uint8_t> WithCaptureSei(int codec, const std::vector<uint8_t> &au, uint64_t realtimeUs);

// Splits an Annex-B stream into access units.
std::vector<std::vector<uint8_t>> SplitAccessUnits(int codec, const std::vector<uint8_t> &data,
                                                   std::vector<bool> *key);
