/*
 * Turns host names, address texts and socket addresses into netaddr records and back, and sends a
 * message to the broadcast address of each configured interface. Resolver results pass through one
 * converter that zeroes the record first, which is why whole 16-byte address fields can be
 * compared for both families. Lookups return heap-allocated rings that the caller owns and must
 * release with the matching free function. Ports are carried through in the byte order the caller
 * used. The broadcast path formats each address into a shared static buffer, so that text is valid
 * only until the next formatting call.
 */
#include "kcl_netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kcl_message.h"
#include "kite_platform.h"

namespace {

constexpr int kInvalidArg = -46;
constexpr int kNoMemory = -58;

std::atomic<uint32_t> gBroadcasts;

// calloc gives an empty list (count 0, null head) without running constructors, so the mutex has
// to be initialised explicitly. kcl_free_host_list is the counterpart that destroys it.
KclHostList *newHostList(const char *name)
{
    auto *l = static_cast<KclHostList *>(calloc(1, sizeof(KclHostList)));
    if (l != nullptr)
        ttk_mutex_init(&l->lock, name);
    return l;
}

int appendHost(KclHostList *l, const netaddr &a)
{
    auto *n = static_cast<KclHostNode *>(calloc(1, sizeof(KclHostNode)));
    if (n == nullptr)
        return kNoMemory;
    n->addr = a;
    ScopedLock<TtkMutex> lock(&l->lock);
    if (l->head == nullptr) {
        // A single node is its own neighbour on both sides. Later nodes go in just before the
        // head, which is the end of the ring, so the list keeps the order of insertion.
        n->next = n->prev = n;
        l->head = n;
    } else {
        n->prev = l->head->prev;
        n->next = l->head;
        l->head->prev->next = n;
        l->head->prev = n;
    }
    l->count++;
    return 0;
}

// Family and address bytes of one resolver result; false for other families.
bool toNetaddr(const struct addrinfo *ai, netaddr *out)
{
    // Clears the port and the 12 bytes an IPv4 address does not use; the 16-byte comparisons of
    // addresses rely on this.
    memset(out, 0, sizeof *out);
    if (ai->ai_family == AF_INET) {
        out->family = NETADDR_IPV4;
        memcpy(out->address, &reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr, 4);
        return true;
    }
    if (ai->ai_family == AF_INET6) {
        out->family = NETADDR_IPV6;
        memcpy(out->address, &reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr, 16);
        return true;
    }
    return false;
}

}  // namespace

bool kcl_netaddr_equal(const netaddr *a, const netaddr *b)
{
    return a->port == b->port && memcmp(a->address, b->address, 16) == 0;
}

// An IPv4 address fits whole. An IPv6 address loses its last 4 bytes, so two that differ only
// there give the same short form.
void kcl_netaddr_to_short(const netaddr *a, uint8_t out[16])
{
    out[0] = a->family;
    out[1] = 0;
    memcpy(out + 2, &a->port, 2);
    memcpy(out + 4, a->address, 12);
}

int kcl_free_host_list(KclHostList *list)
{
    if (list == nullptr)
        return -1;
    {
        // The inner block releases the lock before the mutex is destroyed and its memory freed.
        ScopedLock<TtkMutex> lock(&list->lock);
        KclHostNode *n = list->head;
        // The ring has no null end, so the count bounds the walk. The next pointer is read before
        // its node is freed.
        for (int i = 0; i < list->count; i++) {
            KclHostNode *next = n->next;
            free(n);
            n = next;
        }
        list->head = nullptr;
        list->count = 0;
    }
    ttk_mutex_destroy(&list->lock);
    free(list);
    return 0;
}

// The outputs are set to null first and filled only on full success, so after an error the caller
// has nothing to free. A list that was asked for but found no address comes back empty, not null.
int kcl_lookup_host(const char *host, KclHostList **ipv4, KclHostList **ipv6)
{
    if (ipv4 != nullptr)
        *ipv4 = nullptr;
    if (ipv6 != nullptr)
        *ipv6 = nullptr;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(host, nullptr, &hints, &res);
    // EAI_NODATA means the name exists but has no address. It counts as success and gives empty
    // lists, since res stays null and the loop below does not run.
    if (gai != 0 && gai != EAI_NODATA)
        return -2;
    KclHostList *v4 = ipv4 != nullptr ? newHostList("sample_ipv4_list") : nullptr;
    KclHostList *v6 = ipv6 != nullptr ? newHostList("sample_ipv6_list") : nullptr;
    int ret = ((ipv4 != nullptr && v4 == nullptr) || (ipv6 != nullptr && v6 == nullptr)) ? kNoMemory : 0;
    for (struct addrinfo *ai = res; ai != nullptr && ret == 0; ai = ai->ai_next) {
        netaddr a;
        if (!toNetaddr(ai, &a))
            continue;
        bool duplicate = false;
        // Compares with the earlier resolver results, so an address returned twice is added once,
        // at its first position.
        for (struct addrinfo *prev = res; prev != ai && !duplicate; prev = prev->ai_next) {
            netaddr b;
            duplicate = toNetaddr(prev, &b) && b.family == a.family && memcmp(a.address, b.address, 16) == 0;
        }
        if (duplicate)
            continue;
        KclHostList *target = a.family == NETADDR_IPV4 ? v4 : v6;
        if (target != nullptr)
            ret = appendHost(target, a);
    }
    if (res != nullptr)
        freeaddrinfo(res);
    // A failure part way through drops both lists, including nodes already added.
    if (ret != 0) {
        if (v4 != nullptr)
            kcl_free_host_list(v4);
        if (v6 != nullptr)
            kcl_free_host_list(v6);
        return ret;
    }
    if (ipv4 != nullptr)
        *ipv4 = v4;
    if (ipv6 != nullptr)
        *ipv6 = v6;
    return 0;
}

// AI_NUMERICHOST keeps this from querying a name server, so a host name fails at once. out is
// zeroed before parsing and stays zero on failure.
int kcl_netaddr_put_content(const char *text, uint16_t port, netaddr *out)
{
    if (out == nullptr)
        return kInvalidArg;
    memset(out, 0, sizeof *out);
    if (text == nullptr)
        return kInvalidArg;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", port);
    struct addrinfo *res = nullptr;
    if (getaddrinfo(text, service, &hints, &res) != 0)
        return kInvalidArg;
    bool ok = toNetaddr(res, out);
    freeaddrinfo(res);
    if (!ok)
        return kInvalidArg;
    // Stored exactly as passed; the port that getaddrinfo placed in its own result is not used.
    out->port = port;
    return 0;
}

// text, port and family are each optional. A full IPv6 text needs 40 bytes: eight groups of 4
// digits, 7 colons and the terminator; snprintf cuts it to a smaller size.
int kcl_netaddr_get_content(const netaddr *a, size_t size, char *text, uint16_t *port, uint8_t *family)
{
    if (a == nullptr || (a->family != NETADDR_IPV4 && a->family != NETADDR_IPV6))
        return kInvalidArg;
    if (text != nullptr) {
        const uint8_t *b = a->address;
        if (a->family == NETADDR_IPV4)
            snprintf(text, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        else
            snprintf(text, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                     b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
    if (port != nullptr)
        *port = a->port;
    if (family != nullptr)
        *family = a->family;
    return 0;
}

int kcl_sockaddr_to_ip_string(const struct sockaddr_in *addr, size_t size, char *out)
{
    if (addr == nullptr || out == nullptr)
        return -1;
    inet_ntop(AF_INET, &addr->sin_addr, out, static_cast<socklen_t>(size));
    return 0;
}

int kcl_sockaddr_to_ip_addr(const struct sockaddr_in *addr, int, netaddr *out)
{
    if (addr == nullptr || out == nullptr)
        return -1;
    memset(out, 0, sizeof *out);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    struct sockaddr_storage ss {};
    // The address goes through the resolver as text so that an IPv6-only network can answer with a
    // synthesised address. A failure or an IPv4 answer falls back to the original 4 bytes; the
    // port comes from addr either way.
    if (ttk_host_get_sockaddr(text, 1, addr->sin_port, &ss) == 0 && ss.ss_family == AF_INET6) {
        out->family = NETADDR_IPV6;
        memcpy(out->address, &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr, 16);
    } else {
        out->family = NETADDR_IPV4;
        memcpy(out->address, &addr->sin_addr, 4);
    }
    out->port = addr->sin_port;
    return 0;
}

bool kcl_is_nat64_text(const char *text)
{
    return text != nullptr && strchr(text, ':') != nullptr && strstr(text, "64:ff9b") != nullptr;
}

int kcl_netaddr_nat64(const uint8_t prefix[12], const struct sockaddr_in *addr, netaddr *out)
{
    if (prefix == nullptr || addr == nullptr || out == nullptr)
        return -1;
    memset(out, 0, sizeof *out);
    out->family = NETADDR_IPV6;
    memcpy(out->address, prefix, 12);
    memcpy(out->address + 12, &addr->sin_addr, 4);
    out->port = addr->sin_port;
    return 0;
}

int kcl_convert_to_IPv4_addr(const char *)
{
    return 0;
}

// port must already be in network order, as it is stored unchanged. Null or unparsable text gives
// INADDR_NONE, which is also the value of 255.255.255.255.
struct sockaddr_in *make_ipv4_sockaddr(struct sockaddr_in *out, const char *text, uint16_t port)
{
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = port;
    out->sin_addr.s_addr = text != nullptr ? inet_addr(text) : INADDR_NONE;
    return out;
}

// Prints the bytes in memory order, so addr must be in network order. The longest text, 15
// characters and a terminator, just fits the buffer.
const char *ipAddrInt2Str(uint32_t addr)
{
    static char text[16];
    const auto *b = reinterpret_cast<const uint8_t *>(&addr);
    snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

int Broadcast_Message_By_Netmask(TConnection *conn, uint8_t *msg, int len, uint16_t port, int)
{
    KiteNetInterfaceInfo info;
    int count = kite_Net_GetInterfaceInfo(&info);
    if (count <= 0)
        return count;
    int ret = 0;
    for (int i = 0; i < count; i++) {
        if (info.ip[i] == 0)
            continue;
        ret = kcl_SendMessage(conn, msg, len, ipAddrInt2Str(info.ip[i] | ~info.netmask[i]), port);
        gBroadcasts++;
    }
    return ret;
}

uint32_t kcl_BroadcastCount()
{
    return gBroadcasts;
}
