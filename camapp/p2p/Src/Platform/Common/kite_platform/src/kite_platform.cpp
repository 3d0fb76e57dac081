/*
 * Puts one calling style over pthreads, the C library and the socket address functions, mostly by
 * forwarding the arguments. The address helpers turn host names or text into socket addresses and
 * back, keeping ports and addresses in network byte order. The interface listing takes a single
 * snapshot from getifaddrs and joins its IPv4 entries with the link-layer entries of the same name
 * to find each MAC.
 */
#include "kite_platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kite_error.h"

namespace {
// Result for rejected arguments in this file; it lies outside the TERROR_ range.
constexpr int kInvalidArg = -46;
}

pthread_t kite_platform_CreateTask(uint32_t *status, void *(*start)(void *), void *arg, int detach,
                                   int stackSize)
{
    pthread_t tid{};
    pthread_attr_t attr;
    pthread_attr_t *pattr = nullptr;
    // A stack size that is zero, negative or refused by pthreads leaves pattr null, so the thread
    // starts with the default stack instead of failing.
    if (stackSize > 0) {
        int ret = pthread_attr_init(&attr);
        if (ret != 0)
            printf("pthread_attr_init ret=%d\n", ret);
        else if (pthread_attr_setstacksize(&attr, static_cast<size_t>(stackSize)) == 0)
            pattr = &attr;
    }
    int ret = pthread_create(&tid, pattr, start, arg);
    if (pattr != nullptr)
        pthread_attr_destroy(&attr);
    if (ret != 0) {
        *status = static_cast<uint32_t>(-1);
        return static_cast<pthread_t>(-1);
    }
    *status = 0;
    // With -2 the thread is running and the returned id is valid, but it is still joinable.
    if (detach && pthread_detach(tid) != 0)
        *status = static_cast<uint32_t>(-2);
    return tid;
}

void kite_platform_WaitForTaskExit(pthread_t thread)
{
    pthread_join(thread, nullptr);
}

void kite_platform_set_thread_name(const char *name)
{
    // Names the calling thread, so it has to run on the thread that is to be named. Linux keeps 15
    // characters and cuts the rest.
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void kite_platform_srand()
{
    // The process id is added so that processes started within the same second get different
    // seeds.
    srand(static_cast<unsigned>(time(nullptr) + getpid()));
}

int kite_platform_rand()
{
    return rand();
}

int kite_platform_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The result is the length the full text needs, so a value of size or more means the text was
    // cut.
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int kite_platform_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

const char *kite_platform_inet_ntop(int af, const void *src, char *dst, socklen_t size)
{
    return inet_ntop(af, src, dst, size);
}

int kite_platform_rwlock_init(pthread_rwlock_t *lock)
{
    return pthread_rwlock_init(lock, nullptr);
}

int kite_platform_rwlock_destroy(pthread_rwlock_t *lock)
{
    return pthread_rwlock_destroy(lock);
}

int kite_platform_rwlock_destroy2(pthread_rwlock_t *lock)
{
    return kite_platform_rwlock_destroy(lock);
}

int kite_platform_CreateMemPool()
{
    return -1;
}

int ttk_localtime(time_t seconds, struct tm *out)
{
    if (out == nullptr)
        return kInvalidArg;
    localtime_r(&seconds, out);
    return 0;
}

int ttk_dirname(const char *path, size_t length, size_t size, char *out)
{
    if (path == nullptr || out == nullptr || size < 2)
        return kInvalidArg;
    size_t n = length < size ? length : size;
    n = n - 1 < strlen(path) ? n - 1 : strlen(path);
    memcpy(out, path, n);
    out[n] = '\0';
    if (strchr(out, '/') == nullptr)
        strcpy(out, ".");
    return 0;
}

int ttk_host_get_sockaddr(const char *host, int kind, uint16_t port, struct sockaddr_storage *out)
{
    if (kind != 0 && kind != 1)
        return kInvalidArg;
    struct addrinfo hints {};
    hints.ai_socktype = kind == 0 ? SOCK_STREAM : SOCK_DGRAM;
    // Without a host the lookup asks for the IPv6 wildcard address, as used for binding. With a
    // host the family stays open, so the first result may be IPv4 or IPv6.
    if (host == nullptr) {
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_PASSIVE;
    }
    char service[8];
    snprintf(service, sizeof service, "%u", ntohs(port));
    // getaddrinfo needs a host or a service. A null host therefore passes "0" even for port 0,
    // while a named host with port 0 passes no service.
    const char *svc = (port == 0 && host != nullptr) ? nullptr : service;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, svc, &hints, &res) != 0 || res == nullptr)
        return TERROR_LOOKUP_FAILED;
    // Clears the whole storage, because the copies below fill only the part their address family
    // uses.
    memset(out, 0, sizeof *out);
    if (res->ai_family == AF_INET) {
        memcpy(out, res->ai_addr, sizeof(struct sockaddr_in));
    } else {
        memcpy(out, res->ai_addr, sizeof(struct sockaddr_in6));
        reinterpret_cast<struct sockaddr_in6 *>(out)->sin6_port = port;
    }
    freeaddrinfo(res);
    return 0;
}

int ttk_lookup_hostname(const char *host, struct sockaddr_in *out)
{
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) {
        return -2;
    }
    int ret = -2;
    for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            // Only family and address are written, so the caller sets the port itself, before or
            // after the call. When the lookup fails, out is left unchanged.
            out->sin_family = AF_INET;
            out->sin_addr = reinterpret_cast<struct sockaddr_in *>(ai->ai_addr)->sin_addr;
            ret = 0;
            break;
        }
    }
    freeaddrinfo(res);
    return ret;
}

int ttk_ipaddr_str2bin(const char *text, struct sockaddr_in *out)
{
    int a, b, c, d;
    if (text == nullptr || out == nullptr || sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
        return kInvalidArg;
    out->sin_family = AF_INET;
    auto *bytes = reinterpret_cast<uint8_t *>(&out->sin_addr);
    bytes[0] = static_cast<uint8_t>(a);
    bytes[1] = static_cast<uint8_t>(b);
    bytes[2] = static_cast<uint8_t>(c);
    bytes[3] = static_cast<uint8_t>(d);
    return 0;
}

int ttk_sockaddr_to_ip_string(const struct sockaddr_in *addr, size_t size, char *out)
{
    if (addr == nullptr || out == nullptr)
        return -1;
    // A buffer of 16 bytes (INET_ADDRSTRLEN) holds the longest IPv4 text with its terminator.
    inet_ntop(AF_INET, &addr->sin_addr, out, static_cast<socklen_t>(size));
    return 0;
}

int ttk_sockaddr_get_scope_id()
{
    return -1;
}

int getMac(struct ifaddrs *list, const char *ifname, uint8_t mac[6])
{
    // getifaddrs lists an interface once per address, so the MAC sits in a separate AF_PACKET
    // entry that shares the name. When none matches, mac is not touched.
    for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET)
            continue;
        if (strcmp(ifa->ifa_name, ifname) != 0)
            continue;
        auto *ll = reinterpret_cast<struct sockaddr_ll *>(ifa->ifa_addr);
        memcpy(mac, ll->sll_addr, 6);
        return 0;
    }
    return -1;
}

int kite_Net_GetInterfaceInfo(KiteNetInterfaceInfo *out)
{
    memset(out, 0, sizeof *out);
    struct ifaddrs *list = nullptr;
    // A failed listing looks the same to the caller as a device without usable interfaces: count
    // 0.
    if (getifaddrs(&list) != 0)
        return 0;
    // The count is also the next free slot, so stopping at the limit keeps every index inside the
    // arrays. An interface with two IPv4 addresses takes two slots.
    for (struct ifaddrs *ifa = list; ifa != nullptr && out->count < KITE_MAX_NET_INTERFACES;
         ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        int i = out->count;
        out->ip[i] = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_addr)->sin_addr.s_addr;
        if (ifa->ifa_netmask != nullptr)
            out->netmask[i] = reinterpret_cast<struct sockaddr_in *>(ifa->ifa_netmask)->sin_addr.s_addr;
        // The result can be ignored: the memset above left zeros, so an interface without a
        // link-layer entry shows 00:00:00:00:00:00.
        getMac(list, ifa->ifa_name, out->mac[i]);
        const uint8_t *m = out->mac[i];
        snprintf(out->macText[i], sizeof out->macText[i], "%02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX",
                 m[0], m[1], m[2], m[3], m[4], m[5]);
        out->count++;
    }
    // The list is freed only now because getMac searches it again for every interface.
    freeifaddrs(list);
    return out->count;
}
