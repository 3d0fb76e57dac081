// Internals of the RTSP server kit, shared by its files: the connection,
// session and kit records, the request and reply records, and the steps each
// file offers the others. rtsp_request.cpp parses requests and checks digest
// authentication, rtsp_sdp.cpp resolves stream paths and describes them,
// rtsp_session.cpp sets up, plays and feeds sessions, rtsp_server.cpp runs
// listeners, connections and the timer.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtp.h"
#include "rtsp_kit.h"
#include "rtsp_live_source.h"


namespace rtspkit {

constexpr int kMaxConnections = 16;
// A connection without a session that has sent no request for this long is
// closed: silent connections must not hold places others need. One that
// has asked something is a client between its requests (a DESCRIBE and the
// SETUP after it can be seconds apart on a loaded machine): it is given
// the session time-out, and when the connections are all taken the idlest
// without a session still makes room for a newcomer.
constexpr uint64_t kSilentConnectionMs = 5000;
constexpr size_t kMaxRequestBytes = 64 * 1024;
constexpr size_t kQueueMaxFrames = 50; // 2 s of video with its audio
constexpr size_t kQueueMaxBytes = 4 * 1024 * 1024;
constexpr int kParamWaitMs = 3000; // for a key frame of a fed channel
constexpr int kFedWaitMs = 500;    // for any frame: channels nobody feeds answer at once
constexpr int kSocketSendBuffer = 256 * 1024;
constexpr uint64_t kSenderReportUs = 5000000;
// A source clock that jumps this far against ours is mapped again (the
// source restarted); a frame run on by its duration this far from its own
// time starts again from it.
constexpr int64_t kClockJumpUs = 2000000;
constexpr int64_t kDriftUs = 100000;
constexpr uint64_t kNonceLifetimeMs = 5 * 60 * 1000;
// A session not played this long after its SETUP is dropped: slots are for
// clients that play (rtsp_kit_set_play_wait_ms changes it).
constexpr uint64_t kPlayWaitMs = 10000;
constexpr int kVideoPt = 96;
constexpr int kAudioPt = 8; // PCMA
const char kRealm[] = "IPCamera";

// Monotonic microseconds.
uint64_t NowUs();
uint32_t Random32();
// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

struct Connection {
    int fd = -1;
    std::mutex writeMutex;
    std::atomic<bool> open{true};
    // Digest nonce: a fresh one with every challenge, good for
    // kNonceLifetimeMs after it was issued.
    std::string nonce = RandomHex(16);
    uint64_t nonceMs = NowUs() / 1000;
    sockaddr_in peer{};
    sockaddr_in local{};
    std::string localIp;
    std::atomic<uint64_t> lastHeardMs{NowUs() / 1000}; // last bytes from the client
    bool asked = false;                                // a request came; its own thread's

    // Writes all of the buffers, as few calls as the system takes them in;
    // gives up when the connection closes or abandon() turns true while the
    // peer is not reading.
    template <typename Abandon> bool WriteV(iovec *iov, int n, Abandon abandon)
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        while (n > 0) {
            if (!open)
                return false;
            msghdr m{};
            m.msg_iov = iov;
            m.msg_iovlen = static_cast<size_t>(std::min(n, IOV_MAX));
            ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return false;
                if (abandon())
                    return false;
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            size_t done = static_cast<size_t>(w);
            while (n > 0 && done >= iov->iov_len) {
                done -= iov->iov_len;
                iov++;
                n--;
            }
            if (n > 0) {
                iov->iov_base = static_cast<char *>(iov->iov_base) + done;
                iov->iov_len -= done;
            }
        }
        return true;
    }

    // Wakes the connection's thread, which then closes it.
    void Shutdown()
    {
        open = false;
        std::lock_guard<std::mutex> lock(writeMutex);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    }

    bool Write(const std::string &s)
    {
        iovec iov{const_cast<char *>(s.data()), s.size()};
        return WriteV(&iov, 1, [] { return false; });
    }
};

// One track of a session. SETUP fills its fields in under the session's
// qMutex and then sets `setup`; once set they do not change but for the
// sending state (rtp's counts, sent, running, nextTs), which only the
// session's sender thread touches. That thread uses a track only after it
// saw `setup` under qMutex.
struct Track {
    bool setup = false;
    bool tcp = false;
    int channel = 0, rtcpChannel = 1; // interleaved channels
    int rtpFd = -1, rtcpFd = -1;
    int serverPort = 0;
    sockaddr_in peerRtp{}, peerRtcp{};
    uint32_t tsBase = Random32();
    int clock = 90000;
    std::unique_ptr<RtpStream> rtp;
    bool sent = false;
    bool running = false; // nextTs holds where the last frame ended
    uint32_t nextTs = 0;

    // RTP time of a frame whose own time maps to `own` and that lasts `step`
    // ticks (0: the own time is exact): frames run on from the one before
    // while that stays within kDriftUs of their own time.
    uint32_t Stamp(uint32_t own, uint32_t step)
    {
        int64_t drift = static_cast<int32_t>(own - nextTs);
        uint32_t ts = own;
        if (step > 0 && running && std::llabs(drift) <= kDriftUs * clock / 1000000)
            ts = nextTs;
        nextTs = ts + step;
        running = step > 0;
        return ts;
    }
};

struct Frame {
    bool video;
    bool stamped;                            // us comes from the source's capture time
    uint64_t us;                             // on the kit's clock
    std::shared_ptr<const RtpFrame> packets; // shared with the other sessions of the source
};

struct Session {
    int slot = -1;
    std::string id = RandomHex(8);
    std::string path;
    std::string baseUrl;
    std::string cname; // RTCP name of both tracks, so clients can sync them
    std::shared_ptr<Connection> conn;
    RtspLiveParams live{};
    Track tracks[2]; // 0 video, 1 audio
    CLiveVideo *video = nullptr;
    CLiveAudio *audio = nullptr;
    uint64_t setupMs = rtsp_kit_now_ms();
    bool played = false; // a PLAY was accepted; under g_kit.m
    std::atomic<uint64_t> lastActiveMs{0};
    // The last report of the client's on the stream (RTCP on its UDP port,
    // or anything interleaved on its connection), from the SETUP on: a
    // request keeps a session alive, but only reports show that someone
    // watches, which decides whose session gives its place to a newcomer.
    std::atomic<uint64_t> lastReportMs{rtsp_kit_now_ms()};
    // The client's address (its first connection's): the places are shared
    // out by it.
    in_addr_t source = 0;
    std::atomic<uint8_t> flags2{0};
    std::atomic<uint32_t> dropped{0};
    uint64_t t0Us = NowUs();
    // Source capture clock (ms) onto ours, set by the first stamped frame.
    bool clockMapped = false;
    int64_t clockOffsetUs = 0;
    // The last stamped frame of each medium (0 video, 1 audio): a jump is
    // looked for against the frame before of the same medium, since video
    // reaches the feed later than audio of the same moment by the encoder's
    // delay, seconds at full size on a loaded camera.
    bool seen[2] = {false, false};
    int64_t lastPtsUs[2] = {0, 0}, lastArrivalUs[2] = {0, 0};

    std::mutex qMutex;
    std::condition_variable qCond;
    std::deque<Frame> queue;
    size_t queuedBytes = 0;
    bool playing = false;
    bool needKey = true;
    bool stop = false;
    // In the feed of its video and of its audio source: from the first PLAY
    // after the track's SETUP until the session ends.
    bool inVideoFeed = false, inAudioFeed = false;
    std::thread sender;
    // The sender's scratch: a frame's packets with this session's headers.
    RtpBatch batch;
    std::vector<mmsghdr> datagrams;

    ~Session();
    void Touch() { lastActiveMs = rtsp_kit_now_ms(); }
    // A report of the client's on the stream: watched, and alive. The
    // report's time is stored first: whoever reads the new lastActiveMs
    // (rtsp_kit_session_info) knows that a newcomer now sees the report.
    void Heard()
    {
        const uint64_t now = rtsp_kit_now_ms();
        lastReportMs = now;
        lastActiveMs = now;
    }
    uint32_t RtpTime(const Track &t, uint64_t us) const
    {
        int64_t ticks = (static_cast<int64_t>(us) - static_cast<int64_t>(t0Us)) * t.clock / 1000000;
        return t.tsBase + static_cast<uint32_t>(ticks);
    }
    // Queues a frame of the sources it plays; ptsMs: the frame's capture
    // time, negative when it has none.
    void Push(bool video, const std::shared_ptr<const RtpFrame> &frame, int64_t ptsMs);
    void SenderLoop();
    // A frame's packets in one write (TCP) or one call for all datagrams
    // (UDP); false when the connection is gone.
    bool SendFrame(Track &t, const RtpFrame &frame, uint32_t ts);
    bool SendRtcp(Track &t, const std::vector<uint8_t> &packet);
    // Into the feeds of the tracks set up and not yet in theirs; qMutex
    // not held. Out of all of them when the session ends: the feeder hands
    // it no frame once it left.
    void JoinFeeds();
    void LeaveFeeds();
    // Sender reports on the usable tracks that sent media; with bye, the
    // last ones.
    bool SendReports(uint64_t us, const bool usable[2], bool bye = false);
    // Takes what the client sent on the usable UDP tracks' ports: its
    // receiver reports on a track's stream are a sign of life.
    void PollRtcp(const bool usable[2]);
};

// Parameter sets of each live video channel, picked from its key frames so
// that DESCRIBE can announce them.
struct ParamCache {
    std::mutex m;
    std::condition_variable cv;
    int codec = 0;
    bool fed = false; // a frame came since the call-back was registered
    std::vector<std::string> sets;
    CLiveVideo *source = nullptr;
};

// The frames of one live source (video or audio of a channel) for the
// sessions that play it: each frame is packetized once, on the feeder's
// thread, and every session queues the same packets. The feed's call-back is
// registered on the source while any session plays it.
struct Feed {
    std::mutex joinMutex; // joins and leaves, which register the call-back
    int users = 0;
    CLiveVideo *video = nullptr;
    CLiveAudio *audio = nullptr;
    // The sessions; held while a frame is handed out, so one that left is
    // handed none.
    std::mutex m;
    std::vector<Session *> sessions;
};

struct Kit {
    std::mutex m;
    bool running = false;
    std::atomic<bool> stopping{false};
    RtspConfig cfg{};
    int sessionTimeout = 60;
    std::atomic<uint64_t> playWaitMs{kPlayWaitMs};
    std::vector<int> listenFds;
    int firstPort = 0;
    std::thread acceptThread, timerThread;
    std::shared_ptr<Session> slots[RTSP_MAX_SESSIONS];
    std::vector<std::shared_ptr<Connection>> conns;
    int connThreads = 0;
    std::condition_variable connCv;
    ParamCache params[4];
    Feed videoFeeds[4], audioFeeds[4];
};
extern Kit g_kit;
// The program's steps, registered at init.
extern RtspKitSteps g_steps;

struct Request {
    std::string method, url, version;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;

    std::string Header(const char *name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int code = 200;
    std::string headers;
    std::string body;
};

// ---- rtsp_request.cpp ----
std::string Lower(std::string s);
bool ParseRequest(const std::string &head, Request *r);
// What CutRequest took from the front of a connection's receive buffer.
enum class RequestCut {
    NeedMore,    // nothing: the next request or packet is not complete yet
    Interleaved, // an interleaved packet from the client, dropped
    Request,     // a parsed request with its body
    Bad,         // an unparsable request (taken off the buffer): answer 400 and close
    TooLarge,    // a body longer than kMaxRequestBytes: close
};
RequestCut CutRequest(std::string *buf, Request *r);
std::string Serialize(const Request &r, const Reply &rep);
enum class Auth {
    Granted,
    Refused,
    Stale, // right credentials on an expired nonce: the client retries with a new one
};
Auth Authorise(const Connection &c, const Request &r);

// ---- rtsp_sdp.cpp ----
std::string StreamUrl(const std::string &url, int *track);
bool ResolveLive(const std::string &url, std::string *path, RtspLiveParams *live);
std::string BuildSdp(const Connection &c, const RtspLiveParams &live, const std::string &path);
// Lets go of the live sources DESCRIBE watched for parameter sets.
void ReleaseParamSources();

// ---- rtsp_session.cpp ----
// A transport of a SETUP: TCP-interleaved channels or UDP client ports.
struct TransportChoice {
    bool tcp = false;
    int rtp = -1, rtcp = -1;
};
// The first transport of the client's list (in its order of preference)
// that the server can serve: unicast RTP over UDP with valid client ports,
// or over TCP on interleaved channels not among taken (default: 2 * track
// and the one above). False when there is none.
bool ChooseTransport(const std::string &header, int track, const std::vector<int> &taken, TransportChoice *out);
std::string SessionHeader(const Session &s);
int Setup(const std::shared_ptr<Connection> &c, const Request &r, Reply *rep);
int Play(const Request &r, Reply *rep, int *slot);
std::shared_ptr<Session> FindSession(const Request &r);
std::shared_ptr<Session> TakeSlot(int slot);
// Takes s out of its slot; false when it had left it already (ended, or
// given to a newcomer, whose session the slot may hold now).
bool TakeSession(const std::shared_ptr<Session> &s);
// A connection that closes ends the sessions it carries interleaved; UDP
// sessions stay (clients come back on another connection), only marked.
void CloseConnectionSessions(const std::shared_ptr<Connection> &c);
// A UDP session named by a request that c answered is carried by c from now
// on: its client came back on another connection after the first closed.
void AdoptSession(const std::shared_ptr<Connection> &c, const Request &r);
// Whether a session was set up on the connection; the caller holds g_kit.m.
bool HasSessionLocked(const Connection *c);
// An interleaved packet from the client on c: a report of the sessions c
// carries.
void TouchConnectionSessions(const std::shared_ptr<Connection> &c);
// Drops the sessions that were set up g_kit.playWaitMs or more before now
// (monotonic ms) and never played.
void DropDeadSessions(uint64_t now);

} // namespace rtspkit
