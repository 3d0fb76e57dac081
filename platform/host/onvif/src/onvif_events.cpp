// Event service: subscriptions (pull points and base-notification pushes),
// their message queues, renewal and expiry. Everything here runs on the
// kit's loop thread; pushes go out on short-lived threads of their own.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "onvif_internal.h"

// 1 while at least one subscription exists: Create sets it, and Remove clears it with the last
// one, as does EventsReset. It stands outside the namespace, and onvif_kit_notify tests it before
// doing any work.
volatile int Subscribe = 0;

namespace onvifkit {

namespace {

constexpr size_t kMaxSubscriptions = 8;
// Per pull point; beyond this onvif_kit_notify drops the oldest message.
constexpr size_t kMaxQueued = 64;
constexpr int kMaxPullWaitS = 60;
// GetEventProperties spells the same topic out as nested elements, so a change here has to be made
// there too.
const char kMotionTopic[] = "tns1:RuleEngine/CellMotionDetector/Motion";
const char kTopicDialect[] = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

struct Subscription {
    int id;
    bool push;
    // Already accepted by ParsePushTarget in SubscribeOp; Push parses it again for each message.
    std::string consumer; // push: the consumer's address
    // Monotonic, so setting the wall clock neither ends nor prolongs a subscription.
    time_t expires;       // monotonic seconds
    // Finished NotificationMessage elements, oldest first. Only pull points fill it; pushes are
    // sent at once.
    std::deque<std::string> queue;
};

// A parked PullMessages request. It holds the subscription's id, not a pointer, because g_subs
// moves its elements and the subscription may be gone before the answer. The client is held until
// AnswerPull or EventsReset releases it.
struct Pull {
    OnvifClient *client;
    int id;
    time_t deadline; // monotonic seconds
    int limit;
};

// Pointers from Find, FromPath and Create point into this vector and hold only until the next
// Create or Remove.
std::vector<Subscription> g_subs;
std::vector<Pull> g_pulls;
// Starts at 1 and is not reset by EventsReset, so an old manager address does not name a newer
// subscription.
int g_nextId = 1;
time_t g_lastSimulated = 0;

time_t Mono()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// "PT1M30S", "PT60S", "P1D"...: seconds, or -1. An absolute time
// (xs:dateTime) counts from now.
long Duration(const std::string &t)
{
    if (t.empty())
        return -1;
    // Anything not starting with P is taken as a date and time, which timegm reads as UTC. A
    // moment already past comes out negative, and the callers refuse it.
    if (t[0] != 'P') {
        struct tm tm = {};
        const char *end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        if (end == nullptr)
            return -1;
        return static_cast<long>(timegm(&tm) - UtcNow());
    }
    // "PT1M30S": T switches to time units, 1 with M adds 60, 30 with S adds 30, giving 90.
    long total = 0, value = 0;
    bool inTime = false, digits = false;
    for (size_t i = 1; i < t.size(); i++) {
        char ch = t[i];
        if (ch == 'T') {
            inTime = true;
        } else if (ch >= '0' && ch <= '9') {
            // Checked before the multiplication, so value can reach at most 1000000009.
            if (value > 100000000)
                return -1;
            value = value * 10 + (ch - '0');
            digits = true;
        } else if (ch == '.') {
            // Fractions are skipped, not rounded: "PT1.5S" counts as 1 second.
            while (i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9')
                i++;
        } else {
            // A unit needs a number before it, so "PTS" is refused.
            if (!digits)
                return -1;
            // M means minutes only after T; before it, it would be months, which have no fixed
            // length and are refused, as are years and weeks.
            long unit = ch == 'D' && !inTime ? 86400
                        : ch == 'H'          ? 3600
                        : ch == 'M'          ? (inTime ? 60 : -1)
                        : ch == 'S'          ? 1
                                             : -1;
            if (unit < 0)
                return -1;
            total += value * unit;
            value = 0;
            digits = false;
        }
    }
    // Digits left without a unit, as in "PT30", are an error. A bare "PT" gives 0, which Create
    // and Renew refuse but PullMessages takes as do not wait.
    return digits ? -1 : total;
}

Subscription *Find(int id)
{
    for (Subscription &s : g_subs)
        if (s.id == id)
            return &s;
    return nullptr;
}

// The subscription a manager request's path names ("<events path>/s<id>").
Subscription *FromPath(const OpContext &c)
{
    std::string prefix = std::string(kEventsPath) + "/s";
    if (c.path.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    // atoi gives 0 when no number follows, and no subscription has id 0.
    return Find(atoi(c.path.c_str() + prefix.size()));
}

// Pulls parked on the subscription stay in g_pulls; the next EventsAnswerPulls finds the id gone
// and answers them without messages.
void Remove(int id)
{
    // Ids are unique, so at most one entry is erased. The id comes by value, which lets callers
    // pass the field of the very element that goes away.
    for (size_t i = 0; i < g_subs.size(); i++)
        if (g_subs[i].id == id)
            g_subs.erase(g_subs.begin() + static_cast<long>(i));
    if (g_subs.empty())
        Subscribe = 0;
}

// Clients are told wall-clock times, so the monotonic seconds left are added to the current UTC
// time: 60 left at 12:00:00 gives 12:01:00.
std::string Times(const Subscription &s)
{
    time_t now = UtcNow();
    return Tag("wsnt:CurrentTime", IsoTime(now)) + Tag("wsnt:TerminationTime", IsoTime(now + (s.expires - Mono())));
}

bool NoSubscription(OpContext &c)
{
    return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:ResourceUnknown", "no such subscription");
}

// New subscription for the requested time (at most renew_interval).
bool Create(OpContext &c, bool push, const std::string &consumer, const char *timeElement, Subscription **out)
{
    if (g_subs.size() >= kMaxSubscriptions)
        return OpFail(c, "env:Receiver", "ter:Action", "ter:OutofResources", "too many subscriptions");
    std::string wanted = ChildText(c.req->op, timeElement);
    // Leaving the element out asks for the longest time allowed; a time that is present but
    // unreadable is an error.
    long seconds = wanted.empty() ? g_cfg.event.renew_interval : Duration(wanted);
    if (seconds <= 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTerminationTime", "invalid termination time");
    // Longer requests are cut, not refused: 3600 with a renew_interval of 600 gives 600. Times()
    // reports the shortened end to the client.
    seconds = std::min<long>(seconds, g_cfg.event.renew_interval);
    // May move the existing elements, so subscription pointers obtained earlier are invalid from
    // here on.
    g_subs.push_back(Subscription{g_nextId++, push, consumer, Mono() + seconds, {}});
    Subscribe = 1;
    *out = &g_subs.back();
    return true;
}

// FromPath parses this address back into the id, so the "/s<id>" form has to stay the same in
// both.
std::string Reference(const OpContext &c, const Subscription &s)
{
    return "<tev:SubscriptionReference><wsa:Address>" + ServiceUrl(c, kEventsPath) + "/s" + std::to_string(s.id) +
           "</wsa:Address></tev:SubscriptionReference>";
}

bool CreatePullPointSubscription(OpContext &c)
{
    Subscription *s = nullptr;
    if (!Create(c, false, "", "InitialTerminationTime", &s))
        return false;
    c.out = "<tev:CreatePullPointSubscriptionResponse>" + Reference(c, *s) + Times(*s) +
            "</tev:CreatePullPointSubscriptionResponse>";
    c.action = "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionResponse";
    return true;
}

bool SubscribeOp(OpContext &c)
{
    std::string consumer = ChildText(c.req->op, "ConsumerReference/Address");
    PushTarget target;
    // Refused here, while the client can still be told; Push drops an address it can't parse
    // without a word.
    if (consumer.size() > 200 || !ParsePushTarget(consumer, &target))
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", nullptr,
                      "the consumer must be an http:// address with an IPv4 host");
    Subscription *s = nullptr;
    if (!Create(c, true, consumer, "InitialTerminationTime", &s))
        return false;
    std::string ref = Reference(c, *s);
    // Reference writes the tev wrapper, while this reply needs the wsnt one. The closing tag below
    // is found by its distance from the end, so the changed length of the opening tag does not
    // matter.
    ref.replace(0, strlen("<tev:SubscriptionReference>"), "<wsnt:SubscriptionReference>");
    ref.replace(ref.size() - strlen("</tev:SubscriptionReference>"), std::string::npos,
                "</wsnt:SubscriptionReference>");
    c.out = "<wsnt:SubscribeResponse>" + ref + Times(*s) + "</wsnt:SubscribeResponse>";
    c.action = "http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeResponse";
    return true;
}

bool Renew(OpContext &c)
{
    Subscription *s = FromPath(c);
    if (s == nullptr)
        return NoSubscription(c);
    // Unlike in Create, a missing time is an error, as Duration returns -1 for an empty string.
    long seconds = Duration(ChildText(c.req->op, "TerminationTime"));
    if (seconds <= 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", "ter:InvalidTerminationTime", "invalid termination time");
    // Counted from now and not added to the old end, so a renewal can also shorten the
    // subscription.
    s->expires = Mono() + std::min<long>(seconds, g_cfg.event.renew_interval);
    c.out = "<wsnt:RenewResponse>" + Times(*s) + "</wsnt:RenewResponse>";
    c.action = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewResponse";
    return true;
}

bool Unsubscribe(OpContext &c)
{
    Subscription *s = FromPath(c);
    if (s == nullptr)
        return NoSubscription(c);
    // Leaves s dangling; nothing below may use it.
    Remove(s->id);
    c.out = "<wsnt:UnsubscribeResponse/>";
    c.action = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeResponse";
    return true;
}

// Checks the request and leaves its id, limit and wait in the context with park set. The response
// is written later by AnswerPull, from the values EventsPark stores.
bool PullMessages(OpContext &c)
{
    Subscription *s = FromPath(c);
    // A push subscription has no queue to pull from, so it is treated as unknown here.
    if (s == nullptr || s->push)
        return NoSubscription(c);
    long timeout = Duration(ChildText(c.req->op, "Timeout"));
    int limit = atoi(ChildText(c.req->op, "MessageLimit").c_str());
    // A zero timeout is allowed and answered as soon as it is parked. A missing MessageLimit reads
    // as 0 and is refused.
    if (timeout < 0 || limit <= 0)
        return OpFail(c, "env:Sender", "ter:InvalidArgVal", nullptr, "Timeout and MessageLimit are required");
    c.subscription = s->id;
    c.pull_limit = std::min(limit, 100);
    // Compared as long before the cast, so a huge timeout becomes 60 and does not overflow int.
    c.pull_timeout_s = static_cast<int>(std::min<long>(timeout, kMaxPullWaitS));
    // A pull keeps the subscription alive while it waits.
    s->expires = std::max(s->expires, Mono() + c.pull_timeout_s + 1);
    c.park = true;
    return true;
}

// A fixed document that has to list the topics and the dialect used in the notifications; clients
// build their filters and parsing from it.
bool GetEventProperties(OpContext &c)
{
    c.out = "<tev:GetEventPropertiesResponse>"
            "<tev:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
            "</tev:TopicNamespaceLocation><wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
            "<wstop:TopicSet><tns1:RuleEngine><CellMotionDetector><Motion wstop:topic=\"true\">"
            "<tt:MessageDescription IsProperty=\"true\"><tt:Source>"
            "<tt:SimpleItemDescription Name=\"VideoSourceConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
            "<tt:SimpleItemDescription Name=\"VideoAnalyticsConfigurationToken\" Type=\"tt:ReferenceToken\"/>"
            "<tt:SimpleItemDescription Name=\"Rule\" Type=\"xs:string\"/></tt:Source><tt:Data>"
            "<tt:SimpleItemDescription Name=\"IsMotion\" Type=\"xs:boolean\"/></tt:Data></tt:MessageDescription>"
            "</Motion></CellMotionDetector></tns1:RuleEngine><tns1:Monitoring><OperatingTime>"
            "<LastClockSynchronization wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"false\"><tt:Data>"
            "<tt:SimpleItemDescription Name=\"Status\" Type=\"xs:dateTime\"/></tt:Data></tt:MessageDescription>"
            "</LastClockSynchronization></OperatingTime></tns1:Monitoring></wstop:TopicSet>"
            "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
            "</wsnt:TopicExpressionDialect><wsnt:TopicExpressionDialect>http://docs.oasis-open.org/wsn/t-1/"
            "TopicExpression/Concrete</wsnt:TopicExpressionDialect>"
            "<tev:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
            "</tev:MessageContentFilterDialect>"
            "<tev:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
            "</tev:MessageContentSchemaLocation></tev:GetEventPropertiesResponse>";
    c.action = "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesResponse";
    return true;
}

// Replies and then releases the client, so the caller must have taken the entry out of g_pulls
// first.
void AnswerPull(const Pull &p)
{
    Subscription *s = Find(p.id);
    std::string body = "<tev:PullMessagesResponse>";
    time_t now = UtcNow();
    body += Tag("tev:CurrentTime", IsoTime(now));
    // If the subscription is gone, the termination time equals the current time and the message
    // list is empty.
    body += Tag("tev:TerminationTime", IsoTime(now + (s ? s->expires - Mono() : 0)));
    // Takes the oldest first and leaves the rest for the next pull: with 5 queued and a limit of
    // 3, 2 remain.
    for (int n = 0; s && n < p.limit && !s->queue.empty(); n++) {
        body += s->queue.front();
        s->queue.pop_front();
    }
    body += "</tev:PullMessagesResponse>";
    HttpReply r;
    r.body = Envelope(body, "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesResponse");
    ClientReply(p.client, r);
    // Only after ClientReply, which still needs the client.
    OnvifMsg m{ONVIF_MSG_RELEASE, p.client};
    onvif_kit_client_free(&m);
}

// POSTs one Notify to a push subscriber (bounded in time; never blocks the loop).
void Push(const std::string &consumer, std::string notify)
{
    PushTarget target;
    if (!ParsePushTarget(consumer, &target))
        return;
    // Captures copies, because the detached thread outlives this call and perhaps the subscription
    // too.
    std::thread([target, notify] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux the send timeout also limits connect, so an unreachable consumer holds the
        // thread for about 2 seconds at that step.
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&target.to), sizeof target.to) == 0) {
            std::string req = "POST " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                              "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(notify.size()) + "\r\nConnection: close\r\n\r\n" + notify;
            // Without MSG_NOSIGNAL, a consumer that closes early would raise SIGPIPE, which by
            // default ends the process. The consumer's HTTP response is not read.
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        }
        if (fd >= 0)
            close(fd);
    }).detach();
}

} // namespace

bool ParsePushTarget(const std::string &address, PushTarget *out)
{
    const std::string scheme = "http://";
    if (address.compare(0, scheme.size(), scheme) != 0)
        return false;
    // Host and path go into the POST's header as they stand; a NUL would also
    // cut the host short of what the address names.
    for (unsigned char ch : address)
        if (ch <= ' ' || ch == 0x7f)
            return false;
    // The search starts behind the scheme, whose own slashes would otherwise be found.
    const size_t slash = address.find('/', scheme.size());
    const std::string host =
        address.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    const std::string path = slash == std::string::npos ? "/" : address.substr(slash);
    // The host keeps its port for the Host header, while ip loses it for inet_pton.
    std::string ip = host;
    long port = 80;
    if (size_t colon = host.rfind(':'); colon != std::string::npos) {
        ip = host.substr(0, colon);
        const std::string digits = host.substr(colon + 1);
        // At most five plain digits, so stol below can neither throw nor see a sign; the range
        // check then refuses values such as 99999.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stol(digits);
        if (port < 1 || port > 65535)
            return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Takes dotted IPv4 only, so host names are refused and no DNS lookup takes place.
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
        return false;
    *out = PushTarget{to, host, path};
    return true;
}

// The namespace is part of each entry: pull-point operations belong to the ONVIF events namespace,
// the others to WS-Notification. The null row marks the end.
const Operation kEventOps[] = {
    {kNsEvents, "GetEventProperties", GetEventProperties, ONVIF_USER_USER},
    {kNsEvents, "CreatePullPointSubscription", CreatePullPointSubscription, ONVIF_USER_USER},
    {kNsEvents, "PullMessages", PullMessages, ONVIF_USER_USER},
    {kNsWsnt, "Subscribe", SubscribeOp, ONVIF_USER_USER},
    {kNsWsnt, "Renew", Renew, ONVIF_USER_USER},
    {kNsWsnt, "Unsubscribe", Unsubscribe, ONVIF_USER_USER},
    {nullptr, nullptr, nullptr, 0},
};

void EventsReset()
{
    // Parked clients are released without a reply. This has to precede the clear, which would lose
    // the pointers to them.
    for (const Pull &p : g_pulls) {
        OnvifMsg m{ONVIF_MSG_RELEASE, p.client};
        onvif_kit_client_free(&m);
    }
    g_pulls.clear();
    g_subs.clear();
    Subscribe = 0;
}

bool EventsPark(OnvifClient *client, const OpContext &c)
{
    g_pulls.push_back(Pull{client, c.subscription, Mono() + c.pull_timeout_s, c.pull_limit});
    // Run at once, so messages already queued or a zero timeout are answered without waiting for
    // the timer. The client may therefore be released by the time this returns.
    EventsAnswerPulls();
    return true;
}

void EventsAnswerPulls()
{
    time_t now = Mono();
    for (size_t i = 0; i < g_pulls.size();) {
        // A copy, since the erase below destroys the entry before AnswerPull uses it.
        const Pull p = g_pulls[i];
        Subscription *s = Find(p.id);
        // A pull ends when its subscription is gone, a message is waiting or its time is up. With
        // two pulls on one subscription, the one parked first takes messages first, and the other
        // goes on waiting if none are left.
        if (s == nullptr || !s->queue.empty() || now >= p.deadline) {
            g_pulls.erase(g_pulls.begin() + static_cast<long>(i));
            AnswerPull(p);
        } else {
            i++;
        }
    }
}

// The argument is ignored, as expiry and simulation both run on monotonic time.
void EventsTimer(time_t)
{
    time_t now = Mono();
    for (size_t i = 0; i < g_subs.size();) {
        // The index stays put after a removal, because the next subscription moves into its place.
        if (g_subs[i].expires <= now) {
            onvif_kit_log("subscription %d expired\n", g_subs[i].id);
            Remove(g_subs[i].id);
        } else {
            i++;
        }
    }
    if (g_cfg.event.simulate_enable && g_cfg.event.simulate_interval > 0 &&
        now - g_lastSimulated >= g_cfg.event.simulate_interval) {
        // Set whether or not anyone is subscribed, so the interval keeps its pace.
        g_lastSimulated = now;
        OnvifNotifyMessage m;
        onvif_kit_motion_template(&m);
        m.utc = UtcNow();
        onvif_kit_notify(&m);
    }
    // Comes after the expiry pass so that pulls on subscriptions just removed are answered now. It
    // is also what ends a pull whose deadline passes with no event.
    EventsAnswerPulls();
}

} // namespace onvifkit

using namespace onvifkit;

// Clears the whole message and fills in the parts common to motion events; the time is left to the
// caller, as EventsTimer shows.
void onvif_kit_motion_template(OnvifNotifyMessage *msg)
{
    *msg = OnvifNotifyMessage{};
    snprintf(msg->topic, sizeof msg->topic, "%s", kMotionTopic);
    msg->has_property_operation = 1;
    snprintf(msg->property_operation, sizeof msg->property_operation, "Changed");
    msg->has_source = 1;
    msg->has_data = 1;
    msg->data_simple_num = 1;
    snprintf(msg->data_simple[0].name, sizeof msg->data_simple[0].name, "IsMotion");
}

// Returns -1 if there is no subscriber or no message builder, otherwise 0. 0 means queued or
// handed to a push thread, not delivered.
int onvif_kit_notify(const OnvifNotifyMessage *msg)
{
    if (!Subscribe || g_subs.empty() || !g_haveSteps)
        return -1;
    std::vector<char> body(8192);
    int n = g_steps.build_message(body.data(), static_cast<int>(body.size()), msg);
    // Clamped to 0..8191, so neither a negative result nor a length beyond the buffer reaches the
    // string constructor.
    n = std::max(0, std::min(n, static_cast<int>(body.size()) - 1));
    // The topic goes through Xml because it is plain text; the built message is already XML and
    // goes in unchanged.
    std::string item = "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + std::string(kTopicDialect) + "\">" +
                       Xml(msg->topic) + "</wsnt:Topic><wsnt:Message>" + std::string(body.data(), n) +
                       "</wsnt:Message></wsnt:NotificationMessage>";
    for (Subscription &s : g_subs) {
        if (s.push) {
            // Each push subscriber gets a thread of its own, so a slow consumer delays neither the
            // others nor the loop.
            Push(s.consumer, Envelope("<wsnt:Notify>" + item + "</wsnt:Notify>",
                                      "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify"));
            continue;
        }
        s.queue.push_back(item);
        // The 65th message pushes out the first, so a client that stops pulling loses the oldest
        // events and memory stays bounded.
        if (s.queue.size() > kMaxQueued)
            s.queue.pop_front();
    }
    // Answers pulls already waiting, so they get the event now and not at the next timer pass.
    EventsAnswerPulls();
    return 0;
}
