/*
 * Keeps one MQTT session to the broker alive on the calling thread, reconnecting until it is told
 * to stop. mqtt_init reads the endpoint and prepares the client, then in each pass connects with
 * back-off, subscribes, and alternates between sending the queued message and running the protocol
 * loop. The library's callbacks run on that same thread and only fill the Session or call the
 * handler, so the Session needs no lock. The queued message and the configuration are shared with
 * other threads under a mutex each, and the stop flag is atomic. mqtt_configure has to come before
 * mqtt_init, which copies the configuration once.
 */
#include "mqtt_aws.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_log.h"
#include "mqtt_backoff.h"
#include "mqtt_transport.h"
#include "root_path.h"
#include "tls_clock.h"

namespace {

constexpr int kEndpointRecord = 128;
constexpr int kKeepAliveS = 60;
constexpr int kConnackWaitMs = 1000;
constexpr int kProcessMs = 500;
constexpr int kSteadySleepMs = 1000;
constexpr int kRetryPauseMs = 5000;
constexpr int kInflight = MqttEventContext::kInflight;
constexpr size_t kMaxPubMessage = 127;
constexpr int kSubackRefused = 0x80;
// The user name the maker's broker expects of its devices.
constexpr const char *kUserName = "?SDK=Ubuntu&Version=18.04 LTS&Platform=PC&MQTTLib=core-mqtt@v1.1.0";

std::mutex g_cfgMutex;
MqttSessionConfig g_cfg;
std::atomic<bool> g_stop{false};
// Sessions running now: a stop is asked of them and ends with them.
std::atomic<int> g_running{0};

// Guards the two variables below. There is room for one message: a newer one replaces one not yet
// taken by the session loop.
std::mutex g_pubMutex;
std::string g_MQTT_Pub_Message;
int g_MQTT_Pub_Enable = 0;

// The library holds a pointer to this as its user object, and the callbacks cast it back to
// Session, so it must outlive the client.
struct Session : MqttEventContext {
    std::string pubTopic;
    std::string clientId;
    bool connackSeen = false;
    int connackRc = -1;
    bool sessionPresent = false;
};

void OnConnect(mosquitto *, void *obj, int rc, int flags, const mosquitto_property *)
{
    // Only records the answer; the connect loop in mqtt_init judges it. Bit 0 of flags is the
    // CONNACK's session-present flag.
    auto *s = static_cast<Session *>(obj);
    s->connackSeen = true;
    s->connackRc = rc;
    s->sessionPresent = (flags & 1) != 0;
}

void OnSubscribe(mosquitto *, void *obj, int mid, int count, const int *granted)
{
    MqttPacketInfo p;
    p.type = 0x90;
    p.packetId = mid;
    // Each subscribe names one topic, so the first entry is the whole answer; an empty list counts
    // as refused.
    p.subackStatus = count > 0 ? granted[0] : kSubackRefused;
    MqttEventHandler(static_cast<Session *>(obj), p);
}

void OnPublish(mosquitto *, void *obj, int mid)
{
    // For a QoS 1 message the library calls this when the broker's PUBACK has arrived, hence the
    // PUBACK type.
    MqttPacketInfo p;
    p.type = 0x40;
    p.packetId = mid;
    MqttEventHandler(static_cast<Session *>(obj), p);
}

void OnMessage(mosquitto *, void *obj, const mosquitto_message *m)
{
    MqttPacketInfo p;
    p.type = 0x30;
    p.packetId = m->mid;
    p.topic = m->topic;
    p.payload = m->payload;
    // A negative length would turn into a huge size_t, so it is raised to 0 first.
    p.payloadLength = static_cast<size_t>(std::max(m->payloadlen, 0));
    MqttEventHandler(static_cast<Session *>(obj), p);
}

// Runs the protocol loop for about ms (or until done() holds); the first
// loop error, else MOSQ_ERR_SUCCESS.
template <typename Done>
int ProcessFor(mosquitto *m, int ms, Done done)
{
    // The unsigned difference survives the clock's wrap: from 4294967290 to 4 it gives 10.
    const uint32_t start = Clock_GetTimeMs();
    while (!g_stop) {
        const uint32_t spent = Clock_GetTimeMs() - start;
        // Running out of time and being stopped also return success, so callers must look at their
        // own flag afterwards.
        if (spent >= static_cast<uint32_t>(ms) || done())
            break;
        // Waits at most 100 ms per turn, so that a stop is noticed soon; with 430 of 500 ms spent
        // the last wait is 70.
        int rc = mosquitto_loop(m, static_cast<int>(std::min<uint32_t>(ms - spent, 100)), 1);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
    }
    return MOSQ_ERR_SUCCESS;
}

int ProcessFor(mosquitto *m, int ms)
{
    return ProcessFor(m, ms, [] { return false; });
}

// The TLS context the client connects with: TLS 1.2, the broker checked
// against the CA (its certificate at true UTC, tls_clock.h) and its name
// against the endpoint's, the device's certificate and key. Ours, not the
// library's, so that the check's time (fixed once set) is set before each
// connect.
struct TlsContext {
    SSL_CTX *ctx = nullptr;
    ~TlsContext() { SSL_CTX_free(ctx); }

    // False when a file is missing or unusable.
    bool Make(const std::string &ca, const std::string &cert, const std::string &key)
    {
        // Prepare runs again after a reinitialise, so an earlier context is released first; on
        // failure ctx is left null.
        SSL_CTX_free(ctx);
        ctx = MqttTlsClientContext(ca.c_str(), cert.c_str(), key.c_str());
        return ctx != nullptr;
    }
    void BeforeConnect(const std::string &host)
    {
        // A TLS connection takes over these parameters when it is created, so this must run before
        // the connect. Length 0 means a C string, and set1 replaces the name of an earlier call
        // instead of adding one.
        X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), host.c_str(), 0);
        TlsCheckAtTrueUtc(ctx);
    }
};

// Settings of a fresh or reinitialised client object.
bool Prepare(mosquitto *m, Session *s, TlsContext *tls)
{
    // A reinitialise wipes callbacks and options, so everything the client needs is set here and
    // not once at creation.
    mosquitto_connect_v5_callback_set(m, OnConnect);
    mosquitto_subscribe_callback_set(m, OnSubscribe);
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_message_callback_set(m, OnMessage);
    // The library's window matches the number of slots in outMids.
    mosquitto_max_inflight_messages_set(m, kInflight);
    mosquitto_username_pw_set(m, kUserName, nullptr);
    const std::string ca = RootPath("/app/AmazonRootCA1.crt");
    const std::string cert = RootPath("/data/device.pem.crt");
    const std::string key = RootPath("/data/private.pem.key");
    if (!tls->Make(ca, cert, key)) {
        APP_LOG_ERROR("mqtt TLS credentials refused");
        return false;
    }
    // The library takes its own reference and adds nothing to it.
    int rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, tls->ctx);
    if (rc != MOSQ_ERR_SUCCESS) {
        APP_LOG_ERROR("mqtt TLS context refused: %s", mosquitto_strerror(rc));
        return false;
    }
    return true;
}

bool ReadEndpoint(std::string *host)
{
    FILE *f = fopen(RootPath("/data/endpoint").c_str(), "rb");
    if (f == nullptr) {
        APP_LOG_ERROR("open /data/endpoint fail!");
        return false;
    }
    // The extra zero byte ends the string even when the name fills all 128 bytes.
    char record[kEndpointRecord + 1] = {};
    size_t n = fread(record, 1, kEndpointRecord, f);
    fclose(f);
    if (n < kEndpointRecord) {
        APP_LOG_ERROR("get endpoint fail length = %zu ", n);
        return false;
    }
    *host = record;
    // A record that starts with a NUL passes the length check but holds no name.
    if (host->empty()) {
        APP_LOG_ERROR("get endpoint fail: empty host name");
        return false;
    }
    return true;
}

} // namespace

void MqttEventHandler(MqttEventContext *ctx, const MqttPacketInfo &packet)
{
    // The low bits carry flags such as the QoS: 0x32, a QoS 1 PUBLISH, becomes 0x30.
    switch (packet.type & 0xF0) {
    case 0x30: {
        // The limit itself still passes: 4096 bytes are handled, 4097 are dropped.
        if (packet.payloadLength > MQTT_MAX_COMMAND) {
            APP_LOG_ERROR("command of %zu bytes on %s: longer than %zu, dropped", packet.payloadLength, packet.topic,
                          MQTT_MAX_COMMAND);
            return;
        }
        // The handler reads a NUL-terminated text and may clear it in place.
        const char *bytes = static_cast<const char *>(packet.payload);
        // A copy, because the payload belongs to the library and has no terminator. An empty
        // payload reaches the handler as an empty string.
        std::vector<char> text(bytes, bytes + packet.payloadLength);
        text.push_back('\0');
        APP_LOG_INFO("---------> Income topic=%s, len=%zu ======subtopic=%s", packet.topic, packet.payloadLength,
                     ctx->subTopic.c_str());
        if (ctx->handler != nullptr)
            ctx->handler(text.data());
        break;
    }
    case 0x90:
        // Each subscribe attempt stores a new id in subMid, so a late SUBACK for an earlier
        // attempt is ignored.
        if (packet.packetId == ctx->subMid) {
            ctx->subackSeen = true;
            ctx->subackStatus = packet.subackStatus;
        }
        break;
    case 0xB0:
        if (packet.packetId == ctx->unsubMid)
            ctx->unsubackSeen = true;
        break;
    case 0x40:
        // Ids are never 0, the mark of a free slot.
        if (packet.packetId != 0)
            for (int &slot : ctx->outMids)
                if (slot == packet.packetId)
                    slot = 0;
        break;
    default: break;
    }
}

uint32_t Clock_GetTimeMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits and then cut: 4294968 s is 4294968000 ms, which reads as 704.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void Clock_SleepMs(uint32_t ms)
{
    // In short steps, so that mqtt_stop is seen.
    const uint32_t start = Clock_GetTimeMs();
    // 120 ms is slept as 50, 50 and 20; with a stop already pending it returns at once.
    for (uint32_t spent = 0; !g_stop && spent < ms; spent = Clock_GetTimeMs() - start)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms - spent, 50)));
}

void mqtt_configure(const MqttSessionConfig &config)
{
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    // A session that is already running keeps the copy it took at its start.
    g_cfg = config;
}

void mqtt_stop()
{
    // A stop without a session is dropped, so that it cannot end the next one.
    if (g_running.load() > 0)
        g_stop = true;
}

void setPublishEnable(int enable, const char *message)
{
    std::lock_guard<std::mutex> lock(g_pubMutex);
    if (message != nullptr) {
        // A longer text is cut to 127 characters; strnlen reads no further than that.
        g_MQTT_Pub_Message.assign(message, strnlen(message, kMaxPubMessage));
        g_MQTT_Pub_Enable = 1;
        APP_LOG_INFO(" ...pub en msg=%s ", g_MQTT_Pub_Message.c_str());
    } else {
        // enable alone sends nothing, since the session loop also wants a non-empty text.
        g_MQTT_Pub_Message.clear();
        g_MQTT_Pub_Enable = enable;
    }
}

int getPublishStatus()
{
    std::lock_guard<std::mutex> lock(g_pubMutex);
    return g_MQTT_Pub_Enable;
}

int mqtt_init(int (*handler)(char *payload), const char *deviceId)
{
    // Counts this session for mqtt_stop. As a local object it also counts down on the early
    // returns, and the last session to leave clears the stop request.
    struct Running {
        Running()
        {
            ++g_running;
            g_stop = false;
        }
        ~Running()
        {
            if (--g_running == 0)
                g_stop = false;
        }
    } running;
    std::string host;
    if (!ReadEndpoint(&host))
        return 0;
    if (deviceId == nullptr || deviceId[0] == '\0') {
        APP_LOG_ERROR("mqtt_init fail, the device id is empty");
        return 0;
    }
    MqttSessionConfig cfg;
    {
        std::lock_guard<std::mutex> lock(g_cfgMutex);
        cfg = g_cfg;
    }
    Session s;
    s.handler = handler;
    s.subTopic = std::string("orvane/generic/") + deviceId;
    s.pubTopic = std::string("orvane/generic_pub/") + deviceId;
    s.clientId = std::string("orvane_") + deviceId;

    // The library is initialised once per process, however often mqtt_init is called.
    static std::once_flag libOnce;
    std::call_once(libOnce, [] { mosquitto_lib_init(); });
    bool clean = true;
    mosquitto *m = mosquitto_new(s.clientId.c_str(), clean, &s);
    TlsContext tls;
    if (m == nullptr || !Prepare(m, &s, &tls)) {
        if (m != nullptr)
            mosquitto_destroy(m);
        return 1;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Only the back-off jitter is drawn from this generator.
    std::minstd_rand rng(static_cast<uint32_t>(ts.tv_nsec));
    MqttBackoff backoff;
    // The connect series goes on across the passes until a session is
    // established: a broker that stays away is tried once a pass, not with a
    // new quick series each time.
    MqttBackoff connectBackoff;

    while (!g_stop) {
        APP_LOG_DEBUG(" connectToServerWithBackoffRetries ");
        // The check comes before the connect series, so time without a network uses up none of its
        // attempts.
        if (cfg.networkStatus != nullptr && cfg.networkStatus() == 2) {
            Clock_SleepMs(kRetryPauseMs);
            continue;
        }
        // An attempt has failed until the broker's CONNACK accepted it: the
        // TLS handshake may end only in the protocol loop (a peer that takes
        // the connection and drops it or never answers), and such a failure
        // goes through the same back-off and the same limited line.
        bool established = false;
        for (;;) {
            // Cleared before each attempt, or the CONNACK of an earlier connection would count for
            // this one.
            s.connackSeen = false;
            tls.BeforeConnect(host);
            int rc = mosquitto_connect(m, host.c_str(), cfg.port, kKeepAliveS);
            if (rc == MOSQ_ERR_SUCCESS) {
                APP_LOG_INFO(" subscribePublishLoop ");
                // Success here can also mean a time-out or a stop, so the next test asks for a
                // CONNACK with code 0 as well.
                rc = ProcessFor(m, kConnackWaitMs, [&] { return s.connackSeen; });
                if (rc == MOSQ_ERR_SUCCESS && s.connackSeen && s.connackRc == 0) {
                    established = true;
                    break;
                }
            }
            // A stop is no failed attempt: nothing is logged and no delay is drawn.
            if (g_stop)
                break;
            char reason[48];
            if (rc != MOSQ_ERR_SUCCESS)
                snprintf(reason, sizeof reason, "%s", mosquitto_strerror(rc));
            else if (s.connackSeen)
                snprintf(reason, sizeof reason, "CONNACK %d", s.connackRc);
            else
                snprintf(reason, sizeof reason, "no CONNACK in %d ms", kConnackWaitMs);
            // With the defaults the delays are drawn from 0 up to 500, 1000, 2000, 4000 and 5000
            // ms, and the sixth failure gives -1. The first series thus makes up to six attempts;
            // after that each pass makes one until a CONNACK accepts and the series is reset.
            const int64_t delay = MqttBackoffNext(&connectBackoff, rng());
            // A broker away for hours must not fill the console and the log.
            APP_LOG_ERROR_LIMITED("mqtt connect to %s:%d failed: %s", host.c_str(), cfg.port, reason);
            if (delay < 0)
                break;
            Clock_SleepMs(static_cast<uint32_t>(delay));
        }
        if (established) {
            MqttBackoffReset(&connectBackoff);
            // If the broker kept no session, the ids of the earlier connection are forgotten and
            // all slots start free; otherwise they stay taken until their PUBACK comes.
            if (!s.sessionPresent)
                std::fill(std::begin(s.outMids), std::end(s.outMids), 0);
            // Subscribe, retrying refusals with the back-off.
            bool subscribed = false;
            MqttBackoffReset(&backoff);
            while (!g_stop) {
                // Reset for each attempt, so that only the answer to this one counts. An answer
                // missing after 500 ms is treated like a refusal, while a loop error abandons the
                // connection.
                s.subackSeen = false;
                s.subackStatus = kSubackRefused;
                if (mosquitto_subscribe(m, &s.subMid, s.subTopic.c_str(), 1) != MOSQ_ERR_SUCCESS)
                    break;
                if (ProcessFor(m, kProcessMs, [&] { return s.subackSeen; }) != MOSQ_ERR_SUCCESS)
                    break;
                if (s.subackSeen && s.subackStatus != kSubackRefused) {
                    subscribed = true;
                    break;
                }
                const int64_t delay = MqttBackoffNext(&backoff, rng());
                APP_LOG_ERROR("mqtt subscribe to %s refused", s.subTopic.c_str());
                if (delay < 0)
                    break;
                Clock_SleepMs(static_cast<uint32_t>(delay));
            }
            if (subscribed)
                APP_LOG_INFO("mqtt subscribed to %s", s.subTopic.c_str());
            // Without a subscription this is skipped, and the connection is closed and built anew
            // in the next pass.
            while (subscribed && !g_stop) {
                std::string message;
                {
                    std::lock_guard<std::mutex> lock(g_pubMutex);
                    // The message is taken out under the lock and published after it is released,
                    // so setPublishEnable never waits for the network. The status falls to 0 here,
                    // when the message is taken, and not when the broker acknowledges it.
                    if (g_MQTT_Pub_Enable == 1 && !g_MQTT_Pub_Message.empty())
                        message.swap(g_MQTT_Pub_Message);
                    g_MQTT_Pub_Enable = 0;
                }
                if (!message.empty()) {
                    // A 0 marks a free slot. With five publishes unacknowledged the message is
                    // dropped, as it has already left the queue.
                    int *slot = std::find(std::begin(s.outMids), std::end(s.outMids), 0);
                    int mid = 0;
                    if (slot == std::end(s.outMids))
                        APP_LOG_ERROR("mqtt publish dropped: %d messages wait for their acknowledgement", kInflight);
                    else if (mosquitto_publish(m, &mid, s.pubTopic.c_str(), static_cast<int>(message.size()),
                                               message.data(), 1, false) == MOSQ_ERR_SUCCESS)
                        *slot = mid;
                }
                // One round is about 500 ms of protocol work and a 1000 ms sleep in which no
                // packet is read, so a command or a queued message may wait a second or more.
                if (const int rc = ProcessFor(m, kProcessMs); rc != MOSQ_ERR_SUCCESS) {
                    APP_LOG_ERROR("mqtt session lost: %s", mosquitto_strerror(rc));
                    break;
                }
                Clock_SleepMs(kSteadySleepMs);
            }
            mosquitto_disconnect(m);
            // Runs once, after the first established session. The clean flag can only be changed
            // by reinitialising the client, which loses its settings, hence the new Prepare.
            if (clean) {
                // Later sessions ask the broker to keep the subscription and
                // the unacknowledged messages.
                clean = false;
                mosquitto_reinitialise(m, s.clientId.c_str(), clean, &s);
                if (!Prepare(m, &s, &tls))
                    break;
            }
        }
        s.subackStatus = kSubackRefused;
        APP_LOG_DEBUG(" mqtt disconnect ");
        // Every pass that tried to connect ends with this pause, whether the connect failed or a
        // session was lost.
        Clock_SleepMs(kRetryPauseMs);
    }
    // The client may already be disconnected; the call then only returns an error. It is destroyed
    // while the Session it points to still exists.
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return 2;
}
