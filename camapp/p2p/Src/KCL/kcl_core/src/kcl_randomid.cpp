// Connection IDs, the list of recently refused or closed IDs, and the rate
// limiter of requests that create state.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "kcl_internal.h"

namespace {

// Recently refused or closed IDs sit in a linked list under gRecentMutex, appended at the tail and
// expired when kcl_RecentIdContains looks one up. KclRateLimit is a separate token bucket without
// a lock of its own.
constexpr uint32_t kRecentMs = 20000;

struct RecentNode {
    RandomID id;
    uint32_t stampMs;
    int active;
    RecentNode *next;
};

std::mutex gRecentMutex;
RecentNode *gRecentRandomIDList;

// Caller holds gRecentMutex.
void expireRecent(uint32_t now)
{
    // link points at the pointer leading to the current node, so removing the head needs no
    // special case.
    RecentNode **link = &gRecentRandomIDList;
    while (*link != nullptr) {
        RecentNode *n = *link;
        // Unsigned subtraction survives a clock wrap: stamp 0xFFFFFF00 and now 0x100 give 512 ms.
        if (now - n->stampMs >= kcl_Scaled(kRecentMs)) {
            *link = n->next;
            delete n;
        } else {
            link = &n->next;
        }
    }
}

}  // namespace

// Short IDs are cut to 16 bits with w2 zero, so equal ones are stored alike.
void RandomIDValueUpdate(RandomID *id, int kind, uint32_t w1, uint32_t w2)
{
    id->kind = kind;
    id->w1 = kind == KCL_ID_SHORT ? (w1 & 0xFFFF) : w1;
    id->w2 = kind == KCL_ID_SHORT ? 0 : w2;
}

// IDs of different kinds never match, nor do two of an unknown kind.
int RandomIDCompare(const RandomID *a, const RandomID *b)
{
    if (a->kind != b->kind)
        return 0;
    if (a->kind == KCL_ID_FULL)
        return a->w1 == b->w1 && a->w2 == b->w2;
    if (a->kind == KCL_ID_SHORT)
        return (a->w1 & 0xFFFF) == (b->w1 & 0xFFFF);
    return 0;
}

void kcl_RecentIdAdd(const RandomID *id)
{
    // Allocated before locking; if memory runs out, the ID is not remembered.
    auto *n = new (std::nothrow) RecentNode{*id, kcl_NowMs(), 1, nullptr};
    if (n == nullptr)
        return;
    std::lock_guard<std::mutex> lock(gRecentMutex);
    RecentNode **link = &gRecentRandomIDList;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = n;
}

int kcl_RecentIdContains(const RandomID *id)
{
    std::lock_guard<std::mutex> lock(gRecentMutex);
    expireRecent(kcl_NowMs());
    for (RecentNode *n = gRecentRandomIDList; n != nullptr; n = n->next)
        if (n->active && RandomIDCompare(&n->id, id))
            return 1;
    return 0;
}

void kcl_RecentIdClear()
{
    std::lock_guard<std::mutex> lock(gRecentMutex);
    while (RecentNode *n = gRecentRandomIDList) {
        gRecentRandomIDList = n->next;
        delete n;
    }
}

void PrintRecentRandomID()
{
    std::lock_guard<std::mutex> lock(gRecentMutex);
    for (RecentNode *n = gRecentRandomIDList; n != nullptr; n = n->next)
        printf("randomID[%d], mac[%d], ver[%d]\n", static_cast<int>(n->id.w1), static_cast<int>(n->id.w2),
               n->id.kind);
}

bool KclRateLimit::take()
{
    uint32_t now = kcl_NowMs();
    // Zero marks the first call, which starts the clock without refilling.
    if (lastMs_ == 0) {
        lastMs_ = now;
    } else {
        uint32_t refill = (now - lastMs_) * static_cast<uint32_t>(perSecond_) / 1000;
        // The stamp moves only once a whole token is earned, so short intervals add up: at 5 per
        // second, 150 ms gives 0 and keeps the stamp, 250 ms gives 1.
        if (refill > 0) {
            // The cap on refill keeps the conversion to int in range after a long pause.
            tokens_ = std::min<int>(burst_, tokens_ + static_cast<int>(std::min<uint32_t>(refill, 1u << 20)));
            lastMs_ = now;
        }
    }
    if (tokens_ <= 0)
        return false;
    tokens_--;
    return true;
}

void KclRateLimit::reset()
{
    tokens_ = burst_;
    lastMs_ = 0;
}
