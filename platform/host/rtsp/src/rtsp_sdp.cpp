// Stream paths resolved through the program's steps, and the SDP that
// describes them, with the parameter sets picked from the live key frames.
#include "rtsp_internal.h"

namespace rtspkit {
namespace {

// Runs for each frame of a sniffed source. The frame is scanned without the lock, so BuildSdp is
// not held up meanwhile.
void OnSniffFrame(unsigned char *frame, int length, void *user)
{
    auto *pc = static_cast<ParamCache *>(user);
    std::vector<std::string> sets;
    int codec;
    {
        std::lock_guard<std::mutex> lock(pc->m);
        codec = pc->codec;
        // Set by the first frame, with or without parameter sets: it tells BuildSdp that the
        // source delivers.
        if (!pc->fed) {
            pc->fed = true;
            pc->cv.notify_all();
        }
    }
    if (!ScanAccessUnit(codec, frame, static_cast<size_t>(length), &sets) || sets.empty())
        return;
    std::lock_guard<std::mutex> lock(pc->m);
    // Waiters are woken only when the sets differ from those held.
    if (sets != pc->sets) {
        pc->sets = std::move(sets);
        pc->cv.notify_all();
    }
}

// Starts the channel's sniffing on first use and keeps it running until ReleaseParamSources, so
// later requests find the sets ready.
ParamCache &ParamsFor(const RtspLiveParams &live)
{
    ParamCache &pc = g_kit.params[live.video_index];
    std::unique_lock<std::mutex> lock(pc.m);
    // Sets of the former codec would not fit the new description.
    if (pc.codec != live.video_codec) {
        pc.codec = live.video_codec;
        pc.sets.clear();
    }
    if (pc.source == nullptr) {
        pc.source = g_steps.live_video(live.video_index);
        // The source is stored before the lock goes, so a second caller does not start it again.
        // The lock is released because OnSniffFrame takes it too and may run as soon as the
        // call-back is added.
        lock.unlock();
        pc.source->initCapture(live.video_codec, 0, 0, live.framerate, 0);
        pc.source->addCallback(OnSniffFrame, &pc);
        pc.source->startCapture();
    }
    return pc;
}

} // namespace

// Splits a request URL into the stream URL and the track number of a
// "/trackID=N" control suffix (-1 when none).
std::string StreamUrl(const std::string &url, int *track)
{
    *track = -1;
    // The last match counts. "/live/trackID=1" gives "/live" and track 1; the 9 skipped below is
    // the length of "/trackID=".
    size_t p = url.rfind("/trackID=");
    if (p == std::string::npos)
        return url;
    *track = atoi(url.c_str() + p + 9);
    return url.substr(0, p);
}

// Resolves a stream URL through the program's steps.
bool ResolveLive(const std::string &url, std::string *path, RtspLiveParams *live)
{
    char *suffix = g_steps.get_url_suffix(url.c_str());
    if (suffix == nullptr)
        return false;
    std::string p = suffix;
    free(suffix);
    // The Content-Base sent by DESCRIBE ends in a slash, so "/live/" must resolve to the same path
    // as "/live".
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    *path = p;
    memset(live, 0, sizeof *live);
    // The steps get the name without its leading slash, "live" for "/live", while path keeps it.
    std::string name = p.empty() ? p : p.substr(1);
    return g_steps.parse_live_suffix(name.c_str(), live) == 1;
}

// May block for up to kFedWaitMs plus kParamWaitMs. If no sets arrive in time the description is
// still built, from an empty list.
std::string BuildSdp(const Connection &c, const RtspLiveParams &live, const std::string &path)
{
    std::vector<std::string> sets;
    if (live.has_video) {
        ParamCache &pc = ParamsFor(live);
        std::unique_lock<std::mutex> lock(pc.m);
        // If no frame came at all, no key frame is asked for and the second wait is skipped.
        if (pc.cv.wait_for(lock, std::chrono::milliseconds(kFedWaitMs), [&] { return pc.fed; }) && pc.sets.empty()) {
            // Nothing seen yet since the start: ask for a key frame rather
            // than wait for the encoder's next one.
            lock.unlock();
            g_steps.key_frame(live.video_index);
            lock.lock();
            pc.cv.wait_for(lock, std::chrono::milliseconds(kParamWaitMs), [&] { return !pc.sets.empty(); });
        }
        sets = pc.sets;
    }
    std::string sdp = "v=0\r\n";
    sdp += "o=- " + std::to_string(Random32()) + " 1 IN IP4 " + c.localIp + "\r\n";
    sdp += "s=" + path + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\na=range:npt=0-\r\n";
    if (live.has_video) {
        // Port 0, as the transport is settled only in SETUP.
        sdp += "m=video 0 RTP/AVP " + std::to_string(kVideoPt) + "\r\n";
        sdp += VideoSdpAttributes(live.video_codec, kVideoPt, sets);
        if (live.framerate > 0)
            sdp += "a=framerate:" + std::to_string(live.framerate) + "\r\n";
        // Relative to the Content-Base; StreamUrl reads the number back from the SETUP URL.
        sdp += "a=control:trackID=0\r\n";
    }
    if (live.has_audio) {
        sdp += "m=audio 0 RTP/AVP " + std::to_string(kAudioPt) + "\r\n";
        sdp += "a=rtpmap:" + std::to_string(kAudioPt) + " PCMA/" + std::to_string(live.samplerate) + "/" +
               std::to_string(live.channels > 0 ? live.channels : 1) + "\r\n";
        sdp += "a=control:trackID=1\r\n";
    }
    return sdp;
}

// rtsp_stop calls this after the connection threads have ended, so no BuildSdp is still using a
// cache.
void ReleaseParamSources()
{
    for (ParamCache &pc : g_kit.params) {
        CLiveVideo *src;
        {
            // The fields are reset under the lock, but the call-back is removed after it is
            // released, since OnSniffFrame takes the same lock.
            std::lock_guard<std::mutex> lock(pc.m);
            src = pc.source;
            pc.source = nullptr;
            pc.fed = false;
            pc.sets.clear();
        }
        if (src) {
            src->delCallback(OnSniffFrame, &pc);
            // The cache's place in the array is its channel number, as ParamsFor indexes it by
            // video_index.
            src->freeInstance(static_cast<int>(&pc - g_kit.params));
        }
    }
}

} // namespace rtspkit
