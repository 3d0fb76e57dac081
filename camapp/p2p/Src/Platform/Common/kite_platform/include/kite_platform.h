// Thin wrappers of the P2P stack over threads, randomness, text and address
// lookup, and the enumeration of the network interfaces.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

// Status 0 ok, -1 not created (result then -1), -2 detach failed.
pthread_t kite_platform_CreateTask(uint32_t *status, void *(*start)(void *), void *arg, int detach,
                                   int stackSize);
void kite_platform_WaitForTaskExit(pthread_t thread);
void kite_platform_set_thread_name(const char *name);
void kite_platform_srand();
int kite_platform_rand();
int kite_platform_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int kite_platform_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
const char *kite_platform_inet_ntop(int af, const void *src, char *dst, socklen_t size);
int kite_platform_rwlock_init(pthread_rwlock_t *lock);
int kite_platform_rwlock_destroy(pthread_rwlock_t *lock);
int kite_platform_rwlock_destroy2(pthread_rwlock_t *lock);
int kite_platform_CreateMemPool();

int ttk_localtime(time_t seconds, struct tm *out);
int ttk_dirname(const char *path, size_t length, size_t size, char *out);

// kind 0 stream, 1 datagram; port in network order; out gets 16 (IPv4) or
// 28 (IPv6) bytes. -> 0, -46 bad kind, TERROR_LOOKUP_FAILED.
int ttk_host_get_sockaddr(const char *host, int kind, uint16_t port, struct sockaddr_storage *out);
// First IPv4 result (port untouched); -> 0 or -2.
int ttk_lookup_hostname(const char *host, struct sockaddr_in *out);
int ttk_ipaddr_str2bin(const char *text, struct sockaddr_in *out);
int ttk_sockaddr_to_ip_string(const struct sockaddr_in *addr, size_t size, char *out);
int ttk_sockaddr_get_scope_id();

enum { KITE_MAX_NET_INTERFACES = 10 };

struct KiteNetInterfaceInfo {
    uint8_t count;
    char macText[KITE_MAX_NET_INTERFACES][18];
    uint8_t mac[KITE_MAX_NET_INTERFACES][6];
    uint32_t ip[KITE_MAX_NET_INTERFACES];       // network order
    uint32_t netmask[KITE_MAX_NET_INTERFACES];  // network order
};

struct ifaddrs;
// -> 0 when a link-layer entry named ifname exists in the list, else -1.
int getMac(struct ifaddrs *list, const char *ifname, uint8_t mac[6]);
// Up, non-loopback interfaces with an IPv4 address, at most 10; -> count.
int kite_Net_GetInterfaceInfo(KiteNetInterfaceInfo *out);
