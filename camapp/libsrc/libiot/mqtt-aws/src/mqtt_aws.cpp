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
#include "root_path.h"
#include "tls_clock.h"

namespace {

constexpr int kEndpointRecord = 128;
constexpr int kKeepAliveS = 60;
constexpr int kConnackWaitMs = 1000;
constexpr int kProcessMs = 500;
constexpr int kSteadySleepMs = 1000;
constexpr int kRetryPauseMs = 5000;
constexpr int kInflight = 5;
constexpr size_t kMaxPubMessage = 127;
constexpr int kSubackRefused = 0x80;
// The user name the maker's broker expects of its devices.
constexpr const char *kUserName = "?SDK=Ubuntu&Version=18.04 LTS&Platform=PC&MQTTLib=core-mqtt@v1.1.0";

std::mutex g_cfgMutex;
MqttSessionConfig g_cfg;
std::atomic<bool> g_stop{false};

std::mutex g_pubMutex;
std::string g_pubMessage;
int g_pubEnable = 0;

struct Session {
    int (*handler)(char *) = nullptr;
    std::string subTopic;
    std::string pubTopic;
    std::string clientId;
    bool connackSeen = false;
    int connackRc = -1;
    bool sessionPresent = false;
    int subMid = 0;
    bool subackSeen = false;
    int subackStatus = kSubackRefused;
    int outMids[kInflight] = {};
};

using Clock = std::chrono::steady_clock;

// Sleeps ms, in short steps so that mqtt_stop is seen.
void SleepUnlessStopped(int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop && Clock::now() < end)
        std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), std::chrono::milliseconds(50)));
}

void OnConnect(mosquitto *, void *obj, int rc, int flags, const mosquitto_property *)
{
    auto *s = static_cast<Session *>(obj);
    s->connackSeen = true;
    s->connackRc = rc;
    s->sessionPresent = (flags & 1) != 0;
}

void OnSubscribe(mosquitto *, void *obj, int mid, int count, const int *granted)
{
    auto *s = static_cast<Session *>(obj);
    if (mid != s->subMid)
        return;
    s->subackSeen = true;
    s->subackStatus = count > 0 ? granted[0] : kSubackRefused;
}

void OnPublish(mosquitto *, void *obj, int mid)
{
    auto *s = static_cast<Session *>(obj);
    for (int &slot : s->outMids)
        if (slot == mid)
            slot = 0;
}

void OnMessage(mosquitto *, void *obj, const mosquitto_message *m)
{
    auto *s = static_cast<Session *>(obj);
    if (m->payloadlen < 0 || static_cast<size_t>(m->payloadlen) > MQTT_MAX_COMMAND) {
        APP_LOG_ERROR("command of %d bytes on %s: longer than %zu, dropped", m->payloadlen, m->topic, MQTT_MAX_COMMAND);
        return;
    }
    // The handler reads a NUL-terminated text and may clear it in place.
    std::vector<char> text(static_cast<const char *>(m->payload),
                           static_cast<const char *>(m->payload) + m->payloadlen);
    text.push_back('\0');
    APP_LOG_INFO("---------> Income topic=%s, len=%d ======subtopic=%s", m->topic, m->payloadlen, s->subTopic.c_str());
    if (s->handler != nullptr)
        s->handler(text.data());
}

// Runs the protocol loop for about ms (or until done() holds); the first
// loop error, else MOSQ_ERR_SUCCESS.
template <typename Done>
int ProcessFor(mosquitto *m, int ms, Done done)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 || done())
            break;
        int rc = mosquitto_loop(m, static_cast<int>(std::min<long long>(left, 100)), 1);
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
        SSL_CTX_free(ctx);
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr)
            return false;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
               SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1 &&
               SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(ctx) == 1;
    }
    void BeforeConnect(const std::string &host)
    {
        X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ctx), host.c_str(), 0);
        TlsCheckAtTrueUtc(ctx);
    }
};

// Settings of a fresh or reinitialised client object.
bool Prepare(mosquitto *m, Session *s, TlsContext *tls)
{
    mosquitto_connect_v5_callback_set(m, OnConnect);
    mosquitto_subscribe_callback_set(m, OnSubscribe);
    mosquitto_publish_callback_set(m, OnPublish);
    mosquitto_message_callback_set(m, OnMessage);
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
    char record[kEndpointRecord + 1] = {};
    size_t n = fread(record, 1, kEndpointRecord, f);
    fclose(f);
    if (n < kEndpointRecord) {
        APP_LOG_ERROR("get endpoint fail length = %zu ", n);
        return false;
    }
    *host = record;
    if (host->empty()) {
        APP_LOG_ERROR("get endpoint fail: empty host name");
        return false;
    }
    return true;
}

} // namespace

void mqtt_configure(const MqttSessionConfig &config)
{
    std::lock_guard<std::mutex> lock(g_cfgMutex);
    g_cfg = config;
}

void mqtt_stop() { g_stop = true; }

void setPublishEnable(int enable, const char *message)
{
    std::lock_guard<std::mutex> lock(g_pubMutex);
    if (message != nullptr) {
        g_pubMessage.assign(message, strnlen(message, kMaxPubMessage));
        g_pubEnable = 1;
        APP_LOG_INFO(" ...pub en msg=%s ", g_pubMessage.c_str());
    } else {
        g_pubMessage.clear();
        g_pubEnable = enable;
    }
}

int getPublishStatus()
{
    std::lock_guard<std::mutex> lock(g_pubMutex);
    return g_pubEnable;
}

int mqtt_init(int (*handler)(char *payload), const char *deviceId)
{
    g_stop = false;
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
    std::minstd_rand rng(static_cast<uint32_t>(ts.tv_nsec));
    MqttBackoff backoff;
    // The connect series goes on across the passes until a session is
    // established: a broker that stays away is tried once a pass, not with a
    // new quick series each time.
    MqttBackoff connectBackoff;

    while (!g_stop) {
        APP_LOG_DEBUG(" connectToServerWithBackoffRetries ");
        if (cfg.networkStatus != nullptr && cfg.networkStatus() == 2) {
            SleepUnlessStopped(kRetryPauseMs);
            continue;
        }
        s.connackSeen = false;
        int rc;
        for (;;) {
            tls.BeforeConnect(host);
            if ((rc = mosquitto_connect(m, host.c_str(), cfg.port, kKeepAliveS)) == MOSQ_ERR_SUCCESS || g_stop)
                break;
            const int64_t delay = MqttBackoffNext(&connectBackoff, rng());
            // A broker away for hours must not fill the console and the log.
            APP_LOG_ERROR_LIMITED("mqtt connect to %s:%d failed: %s", host.c_str(), cfg.port, mosquitto_strerror(rc));
            if (delay < 0)
                break;
            SleepUnlessStopped(static_cast<int>(delay));
        }
        bool established = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            APP_LOG_INFO(" subscribePublishLoop ");
            rc = ProcessFor(m, kConnackWaitMs, [&] { return s.connackSeen; });
            if (rc == MOSQ_ERR_SUCCESS && s.connackSeen && s.connackRc == 0) {
                established = true;
                MqttBackoffReset(&connectBackoff);
                if (!s.sessionPresent)
                    std::fill(std::begin(s.outMids), std::end(s.outMids), 0);
            } else {
                APP_LOG_ERROR("mqttSessionEstablished == fail (CONNACK %d)", s.connackSeen ? s.connackRc : -1);
            }
        }
        if (established) {
            // Subscribe, retrying refusals with the back-off.
            bool subscribed = false;
            MqttBackoffReset(&backoff);
            while (!g_stop) {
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
                SleepUnlessStopped(static_cast<int>(delay));
            }
            if (subscribed)
                APP_LOG_INFO("mqtt subscribed to %s", s.subTopic.c_str());
            while (subscribed && !g_stop) {
                std::string message;
                {
                    std::lock_guard<std::mutex> lock(g_pubMutex);
                    if (g_pubEnable == 1 && !g_pubMessage.empty())
                        message.swap(g_pubMessage);
                    g_pubEnable = 0;
                }
                if (!message.empty()) {
                    int *slot = std::find(std::begin(s.outMids), std::end(s.outMids), 0);
                    int mid = 0;
                    if (slot == std::end(s.outMids))
                        APP_LOG_ERROR("mqtt publish dropped: %d messages wait for their acknowledgement", kInflight);
                    else if (mosquitto_publish(m, &mid, s.pubTopic.c_str(), static_cast<int>(message.size()),
                                               message.data(), 1, false) == MOSQ_ERR_SUCCESS)
                        *slot = mid;
                }
                if ((rc = ProcessFor(m, kProcessMs)) != MOSQ_ERR_SUCCESS) {
                    APP_LOG_ERROR("mqtt session lost: %s", mosquitto_strerror(rc));
                    break;
                }
                SleepUnlessStopped(kSteadySleepMs);
            }
            mosquitto_disconnect(m);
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
        SleepUnlessStopped(kRetryPauseMs);
    }
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return 2;
}
