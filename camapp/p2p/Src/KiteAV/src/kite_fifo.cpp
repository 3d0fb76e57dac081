/*
 * Queues packets or blocks that are grouped by frame number and by position within the frame. One
 * template holds the logic for both node types, and the exported functions wrap it with null
 * checks and a mutex. The mode given at creation chooses between a plain linked list and a search
 * tree of frames, and between 16-bit and 32-bit frame numbers. Nodes are linked through their own
 * fields, so a node can sit in one queue at a time. A successful put hands the node to the queue,
 * a get hands it back, and the remove and empty calls free it.
 */
#include "kite_fifo.h"

#include "KiteAV_newpkt.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

// The ordered mode is a search tree of frame heads keyed by the frame number
// unwrapped into serial order (`order`). Sequential keys would make a plain
// search tree a list, so it is a treap: each frame's priority is a seeded hash
// of its key, which keeps the expected depth logarithmic without a field for
// it. The other nodes of a frame hang from its head through `next` in
// ascending position.

namespace {

// A packet counts with its payload only, not with its header or spare bytes; a block counts with
// its lead bytes too, because kite_block_Alloc adds them to length.
uint32_t NodeBytes(const KitePacket *n) { return n->payload_len; }
uint32_t NodeBytes(const KiteBlock *n) { return n->length; }

// Constant once drawn: Priority is recomputed at each comparison, so a changing seed would break
// the heap order of trees already built.
const uint64_t kPrioritySeed = std::random_device{}() * 0x9E3779B97F4A7C15ull;

// Each mixing step is reversible, so two different orders can't share a priority and the
// comparisons in TreeInsert and Merge need no tie rule.
uint64_t Priority(int64_t order)
{
    uint64_t z = uint64_t(order) + kPrioritySeed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A node that leaves must not keep pointers into the queue, and one that goes in as a new tree
// leaf must have no children.
template <class Node>
void Detach(Node *n)
{
    n->next = n->greater = n->lesser = nullptr;
}

// The lesser child must exist. Key order is kept because l's greater subtree lies between l and t;
// the caller has to store the returned root in the link that held t.
template <class Node>
Node *RotateRight(Node *t)
{
    Node *l = t->lesser;
    t->lesser = l->greater;
    l->greater = t;
    return l;
}

template <class Node>
Node *RotateLeft(Node *t)
{
    Node *g = t->greater;
    t->greater = g->lesser;
    g->lesser = t;
    return g;
}

// Inserts frame head n (its key absent) below t; returns the new subtree root.
template <class Node>
Node *TreeInsert(Node *t, Node *n)
{
    if (!t)
        return n;
    if (n->order < t->order) {
        // n goes in as a leaf and rises on the way back while its priority beats its parent's.
        // Below a 20 that hangs from a 50, a new 70 passes both and becomes the root.
        t->lesser = TreeInsert(t->lesser, n);
        if (Priority(t->lesser->order) > Priority(t->order))
            t = RotateRight(t);
    } else {
        t->greater = TreeInsert(t->greater, n);
        if (Priority(t->greater->order) > Priority(t->order))
            t = RotateLeft(t);
    }
    return t;
}

// Joins two subtrees whose keys are all below / all above each other.
template <class Node>
Node *Merge(Node *a, Node *b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    // The root with the higher priority stays on top, and the other tree goes down the side that
    // faces it. This needs a's keys to be the lower ones; swapped arguments would break the key
    // order.
    if (Priority(a->order) > Priority(b->order)) {
        a->greater = Merge(a->greater, b);
        return a;
    }
    b->lesser = Merge(a, b->lesser);
    return b;
}

// State and operations for both node types. List mode links nodes through next alone; ordered mode
// uses lesser and greater between frame heads and next within a frame. No method here takes mu
// itself.
template <class Node>
struct FifoCore {
    // Recursive, so that a thread already holding it through kite_packet_FifoLock can go on
    // calling the other functions.
    std::recursive_mutex mu;
    Node *head = nullptr;  // list head or tree root
    Node *tail = nullptr;  // list mode only
    uint32_t count = 0;
    // Sum of NodeBytes over the queued nodes. A node's length must not change while it is queued,
    // or Sub would take off a different amount than Add put on.
    uint32_t size = 0;
    uint32_t frames = 0;  // tree nodes (ordered mode)
    uint16_t mode = 0;

    explicit FifoCore(uint16_t m) : mode(m) {}

    bool Ordered() const { return mode & KITE_FIFO_ORDERED; }
    bool Key16() const { return mode & KITE_FIFO_KEY16; }
    // With 16-bit keys the upper bits are ignored: 65541 and 5 name the same frame.
    uint32_t Key(uint32_t k) const { return Key16() ? (k & 0xFFFF) : k; }
    bool Same(uint32_t a, uint32_t b) const { return Key(a) == Key(b); }
    int Cmp(uint32_t a, uint32_t b) const
    {
        // Extreme and RemoveBeyond test for equality with -1 or 1, so the comparators have to
        // return exactly these values.
        return Key16() ? comparePacketNo(uint16_t(a), uint16_t(b)) : compareUint32(a, b);
    }
    int64_t Half() const { return Key16() ? 0x8000 : 0x80000000LL; }
    // The key's value in serial order, read within half the number space of
    // the tree's root (any present frame will do: PutOrdered keeps them all
    // within that distance of each other).
    int64_t Unwrap(uint32_t k) const
    {
        // An empty tree has no reference, so the first frame's own key becomes the starting point.
        if (!head)
            return Key(k);
        // The signed difference picks the shorter way round. With 16-bit keys, ref 65534 and k 2
        // give +4 and order 65538; ref 2 and k 65534 give -4 and order -2, so orders can be
        // negative.
        const int64_t ref = head->order;
        if (Key16())
            return ref + int16_t(uint16_t(k - uint32_t(ref)));
        return ref + int32_t(k - uint32_t(ref));
    }
    // False when a frame at order would spread the frames over half the
    // number space or more: serial order could no longer place them.
    bool InWindow(int64_t order)
    {
        if (!head)
            return true;
        // With 16-bit keys and frames 10 to 100 present, order 32777 still fits (a spread of
        // 32767), while 32778 is refused.
        const int64_t lo = std::min(order, (*MinLink())->order);
        const int64_t hi = std::max(order, (*MaxLink())->order);
        return hi - lo < Half();
    }

    void Add(Node *n)
    {
        count++;
        size += NodeBytes(n);
    }
    void Sub(Node *n)
    {
        // Leaves both totals alone at zero, since the unsigned values would wrap.
        if (!count) {
            printf("\n???");
            return;
        }
        count--;
        size -= NodeBytes(n);
    }

    // ---- ordered mode ----
    Node **FindLink(int64_t order)
    {
        // Returns the address of the link that holds the frame, or of the null link where it would
        // belong. Callers can replace or remove the frame through it without a parent pointer, but
        // only until the tree changes shape.
        Node **l = &head;
        while (*l && (*l)->order != order)
            l = order < (*l)->order ? &(*l)->lesser : &(*l)->greater;
        return l;
    }
    Node **FindFrame(uint32_t frm) { return FindLink(Unwrap(frm)); }
    Node **MinLink()
    {
        // For an empty tree this is &head with null in it, so callers check head before they use
        // the node.
        Node **l = &head;
        while (*l && (*l)->lesser)
            l = &(*l)->lesser;
        return l;
    }
    Node **MaxLink()
    {
        Node **l = &head;
        while (*l && (*l)->greater)
            l = &(*l)->greater;
        return l;
    }
    // Takes the frame head at *link out; its next node (if any) takes its place.
    Node *UnlinkHead(Node **link)
    {
        Node *h = *link;
        if (Node *nx = h->next) {
            // The successor has the same order and therefore the same priority, so it can take
            // over the subtrees without any rotation.
            nx->lesser = h->lesser;
            nx->greater = h->greater;
            *link = nx;
        } else {
            *link = Merge(h->lesser, h->greater);
            frames--;
        }
        Sub(h);
        Detach(h);
        return h;
    }
    // Takes the whole frame at *link out as a chain.
    Node *UnlinkFrame(Node **link)
    {
        // The next links stay as they are, so the caller gets the frame in ascending position.
        Node *h = *link;
        *link = Merge(h->lesser, h->greater);
        frames--;
        h->lesser = h->greater = nullptr;
        for (Node *n = h; n; n = n->next)
            Sub(n);
        return h;
    }
    bool PutOrdered(Node *n, bool refuse_same)
    {
        // Each refusal comes before n is linked or counted, so after false the queue is unchanged
        // and the caller still owns n.
        const int64_t order = Unwrap(n->frm_no);
        if (!InWindow(order))
            return false;
        Detach(n);
        n->order = order;
        Node **link = FindLink(n->order);
        Node *h = *link;
        if (!h) {
            head = TreeInsert(head, n);
            frames++;
        } else if (n->pos < h->pos) {
            // n becomes the frame's head and takes over the tree links; the old head turns into an
            // ordinary chain node, so its own tree links are cleared.
            n->lesser = h->lesser;
            n->greater = h->greater;
            h->lesser = h->greater = nullptr;
            n->next = h;
            *link = n;
        } else {
            Node *prev = h;
            if (refuse_same && prev->pos == n->pos)
                return false;
            // The <= puts n behind nodes of equal position, so duplicates keep their arrival
            // order: into 0, 2, 5 a second 2 goes before the 5. Stopping at the first higher
            // position is enough to rule out a duplicate.
            while (prev->next && prev->next->pos <= n->pos) {
                prev = prev->next;
                if (refuse_same && prev->pos == n->pos)
                    return false;
            }
            n->next = prev->next;
            prev->next = n;
        }
        Add(n);
        return true;
    }
    template <class Fn>
    void ForEachFrameHead(Fn fn)
    {
        // Visits a parent before its children, not in frame order. The children are pushed before
        // fn runs, so pointers to frames still to come are held here and fn must not free other
        // frames.
        std::vector<Node *> stack;
        if (head)
            stack.push_back(head);
        while (!stack.empty()) {
            Node *t = stack.back();
            stack.pop_back();
            if (t->lesser)
                stack.push_back(t->lesser);
            if (t->greater)
                stack.push_back(t->greater);
            fn(t);
        }
    }

    // ---- list mode ----
    void Append(Node *first, Node *last)
    {
        // Takes a ready chain; last must end in null, or later walks would run past tail.
        if (tail)
            tail->next = first;
        else
            head = first;
        tail = last;
    }
    // Unlinks n whose predecessor is prev (null for the head).
    void UnlinkListNode(Node *prev, Node *n)
    {
        (prev ? prev->next : head) = n->next;
        // When the only node goes, tail becomes null, which is how Append knows that it has to set
        // head.
        if (tail == n)
            tail = prev;
        Sub(n);
        Detach(n);
    }
    // Frees every list node the predicate picks; returns the bytes freed.
    template <class Pred>
    int FreeListWhere(Pred pick)
    {
        int freed = 0;
        Node *prev = nullptr;
        for (Node *n = head; n;) {
            // Read before the node goes, because unlinking clears next and free ends the node's
            // life. prev stays put after a removal, since it then precedes nx.
            Node *nx = n->next;
            if (pick(n)) {
                freed += int(NodeBytes(n));
                UnlinkListNode(prev, n);
                free(n);
            } else {
                prev = n;
            }
            n = nx;
        }
        return freed;
    }

    // Touches neither links nor totals of the queue, so the chain must be unlinked first or, as in
    // Empty, the whole state reset afterwards. A null chain frees 0 bytes.
    static int FreeChain(Node *n)
    {
        int freed = 0;
        while (n) {
            Node *nx = n->next;
            freed += int(NodeBytes(n));
            free(n);
            n = nx;
        }
        return freed;
    }

    // ---- operations (mutex held by the caller) ----
    int Empty()
    {
        int freed = 0;
        if (Ordered()) {
            // The heads are collected first, so the tree walk is over before the first node is
            // freed.
            std::vector<Node *> heads;
            ForEachFrameHead([&](Node *t) { heads.push_back(t); });
            for (Node *t : heads)
                freed += FreeChain(t);
        } else {
            freed = FreeChain(head);
        }
        head = tail = nullptr;
        count = size = frames = 0;
        return freed;
    }

    // Returns 1 when the queue has taken n and 0 when it was refused. In list mode the duplicate
    // check walks the whole list, so it costs more as the queue grows.
    int Put(Node *n, bool refuse_same)
    {
        if (Ordered())
            return PutOrdered(n, refuse_same) ? 1 : 0;
        if (refuse_same)
            for (Node *c = head; c; c = c->next)
                if (Same(c->frm_no, n->frm_no) && c->pos == n->pos)
                    return 0;
        Detach(n);
        Append(n, n);
        Add(n);
        return 1;
    }

    int Prepend(Node *n)
    {
        // A tree has no front to push to: the node goes to its sorted place, with duplicates
        // allowed.
        if (Ordered())
            return Put(n, false);
        Detach(n);
        n->next = head;
        head = n;
        if (!tail)
            tail = n;
        Add(n);
        return 1;
    }

    // Takes a whole frame at once and returns the queue's new total size, or 0 when refused, in
    // which case the caller keeps the chain. Ordered mode trusts the chain to be in ascending
    // position, which FindNode relies on; list mode appends it without a duplicate check.
    uint32_t PutFrame(Node *chain, const char *dup_msg)
    {
        Node *last = chain;
        if (Ordered()) {
            const int64_t order = Unwrap(chain->frm_no);
            if (!InWindow(order))
                return 0;
            if (*FindLink(order)) {
                printf("%s", dup_msg);
                return 0;
            }
            // Each node gets the order, not just the head, because UnlinkHead may later make any
            // of them the head. The first node's frame number counts for the whole chain.
            for (Node *n = chain; n; n = n->next) {
                n->order = order;
                n->greater = n->lesser = nullptr;
                Add(n);
            }
            head = TreeInsert(head, chain);
            frames++;
            return size;
        }
        Add(chain);
        while (last->next) {
            last = last->next;
            Add(last);
        }
        Append(chain, last);
        return size;
    }

    Node *Get()
    {
        if (!head)
            return nullptr;
        // Ordered mode gives the lowest position of the oldest frame, list mode the front node,
        // whatever its number.
        if (Ordered())
            return UnlinkHead(MinLink());
        Node *n = head;
        UnlinkListNode(nullptr, n);
        return n;
    }

    Node *GetFrame(uint32_t frm)
    {
        if (Ordered()) {
            Node **link = FindFrame(frm);
            return *link ? UnlinkFrame(link) : nullptr;
        }
        // In list mode a frame's nodes may be scattered, so they are picked out one by one and
        // joined in list order. Unlinking clears next, so the new chain ends in null at each step.
        Node *first = nullptr, *last = nullptr, *prev = nullptr;
        for (Node *n = head; n;) {
            Node *nx = n->next;
            if (Same(n->frm_no, frm)) {
                UnlinkListNode(prev, n);
                (last ? last->next : first) = n;
                last = n;
            } else {
                prev = n;
            }
            n = nx;
        }
        return first;
    }

    // Finds (frm, pos); *prev_out gets its predecessor in the list or chain.
    Node *FindNode(uint32_t frm, uint16_t pos, Node **prev_out, Node ***link_out)
    {
        Node *prev = nullptr;
        Node *n = head;
        if (Ordered()) {
            Node **link = FindFrame(frm);
            *link_out = link;
            n = *link;
            // Positions ascend, so the walk can stop at the first one not below pos; among
            // duplicates that is the earliest. prev stays null when the match is the frame head.
            for (; n && n->pos < pos; n = n->next)
                prev = n;
            if (n && n->pos != pos)
                n = nullptr;
        } else {
            for (; n && !(Same(n->frm_no, frm) && n->pos == pos); n = n->next)
                prev = n;
        }
        *prev_out = prev;
        return n;
    }

    Node *GetNode(uint32_t frm, uint16_t pos)
    {
        Node *prev = nullptr;
        Node **link = nullptr;
        Node *n = FindNode(frm, pos, &prev, &link);
        if (!n)
            return nullptr;
        // List nodes need head and tail kept up, a frame head its place in the tree, and a later
        // chain node only its predecessor's next.
        if (!Ordered()) {
            UnlinkListNode(prev, n);
        } else if (!prev) {
            UnlinkHead(link);
        } else {
            prev->next = n->next;
            Sub(n);
            Detach(n);
        }
        return n;
    }

    Node *Seek(uint32_t frm, uint16_t pos)
    {
        Node *prev = nullptr;
        Node **link = nullptr;
        return FindNode(frm, pos, &prev, &link);
    }

    Node *FrameHead(uint32_t frm)
    {
        if (Ordered())
            return *FindFrame(frm);
        // In list mode this is the frame's first node in the queue, not necessarily the one with
        // the lowest position.
        for (Node *n = head; n; n = n->next)
            if (Same(n->frm_no, frm))
                return n;
        return nullptr;
    }

    uint32_t CountFrame(uint32_t frm)
    {
        uint32_t c = 0;
        if (Ordered()) {
            for (Node *n = *FindFrame(frm); n; n = n->next)
                c++;
        } else {
            for (Node *n = head; n; n = n->next)
                c += Same(n->frm_no, frm);
        }
        return c;
    }

    // Oldest (sign -1) or newest (sign 1) frame number present.
    uint32_t Extreme(int sign)
    {
        // An empty queue also gives 0, which can't be told from frame number 0 without looking at
        // the count.
        if (!head)
            return 0;
        if (Ordered())
            return (*(sign < 0 ? MinLink() : MaxLink()))->frm_no;
        uint32_t best = head->frm_no;
        for (Node *n = head->next; n; n = n->next)
            if (Cmp(n->frm_no, best) == sign)
                best = n->frm_no;
        return best;
    }

    // In list mode this is the front node's frame, which need not be the oldest.
    uint32_t First() { return Ordered() ? Extreme(-1) : (head ? head->frm_no : 0); }

    uint32_t FrameCount()
    {
        if (Ordered())
            return frames;
        // A list keeps no frame total, so the keys are copied, sorted and stripped of repeats:
        // nodes of frames 5, 6, 5 count as 2.
        std::vector<uint32_t> keys;
        for (Node *n = head; n; n = n->next)
            keys.push_back(Key(n->frm_no));
        std::sort(keys.begin(), keys.end());
        return uint32_t(std::unique(keys.begin(), keys.end()) - keys.begin());
    }

    int Exist(uint32_t frm, uint32_t *counter)
    {
        if (FrameHead(frm))
            return 1;
        if (!counter || (!Ordered() && !head))
            return 0;
        // For an absent frame, *counter moves one step towards frm per call. From 7 with frm 9,
        // two calls return 0 and raise it to 9, and the third returns 1 as if the frame were
        // there.
        if (Cmp(*counter, frm) >= 0)
            return 1;
        (*counter)++;
        return 0;
    }

    // Frees whole frames from the oldest (sign -1) or newest (sign 1) end
    // while they lie beyond frm on that side.
    int RemoveBeyond(uint32_t frm, int sign)
    {
        if (!Ordered())
            return FreeListWhere([&](Node *n) { return Cmp(n->frm_no, frm) == sign; });
        // Unwrapped once, before anything is removed: Unwrap reads relative to the root, which
        // changes as frames go. Frame frm itself is kept, so with 3, 5, 9 and frm 5 the sign -1
        // frees only 3.
        const int64_t limit = Unwrap(frm);
        int freed = 0;
        while (head) {
            Node **link = sign < 0 ? MinLink() : MaxLink();
            if (sign < 0 ? (*link)->order >= limit : (*link)->order <= limit)
                break;
            freed += FreeChain(UnlinkFrame(link));
        }
        return freed;
    }

    int RemoveLessUint16(uint32_t frm)
    {
        auto before = [&](uint32_t k) { return comparePacketNo(uint16_t(k), uint16_t(frm)) < 0; };
        if (!Ordered())
            return FreeListWhere([&](Node *n) { return before(n->frm_no); });
        // With 16-bit keys the tree's own order agrees with this comparison, so stripping from the
        // oldest end will do.
        if (Key16())
            return RemoveBeyond(frm, -1);
        // With 32-bit keys the low 16 bits don't follow the tree order, so matches can lie
        // anywhere. Their orders are noted first and looked up again one by one, because each
        // removal reshapes the tree and moves links.
        std::vector<int64_t> orders;
        ForEachFrameHead([&](Node *t) {
            if (before(t->frm_no))
                orders.push_back(t->order);
        });
        int freed = 0;
        for (int64_t o : orders)
            freed += FreeChain(UnlinkFrame(FindLink(o)));
        return freed;
    }
};

}  // namespace

// A named type for the exported functions to pass by pointer; the inherited constructor takes the
// mode bits.
struct KitePacketFifo : FifoCore<KitePacket> {
    using FifoCore::FifoCore;
};
struct KiteBlockFifo : FifoCore<KiteBlock> {
    using FifoCore::FifoCore;
};

// Copies len bytes from src, or zeroes them when there is no source.
static void CopyOrZero(uint8_t *dst, const void *src, size_t len)
{
    if (src)
        memcpy(dst, src, len);
    else
        memset(dst, 0, len);
}

// Struct, header, payload and spare bytes share one allocation, so a single free releases them
// all. With a 12-byte header, 1000 payload bytes and 24 spare, the payload starts 12 bytes behind
// the struct and the spare room 1012 behind it.
KitePacket *kite_packet_Alloc(const void *payload, uint32_t payload_len, const void *header, uint16_t header_len,
                              uint32_t spare_len)
{
    auto *n = static_cast<KitePacket *>(malloc(sizeof(KitePacket) + header_len + size_t(payload_len) + spare_len));
    if (!n)
        return nullptr;
    // Clears the struct alone. The null next matters to kite_packet_FifoPutFrmNo, which walks a
    // chain until it meets null.
    memset(n, 0, sizeof *n);
    uint8_t *p = reinterpret_cast<uint8_t *>(n + 1);
    n->header_len = header_len;
    if (header_len) {
        n->header = p;
        CopyOrZero(p, header, header_len);
        p += header_len;
    }
    n->payload_len = payload_len;
    // Spare room alone also sets payload, with payload_len 0. The spare bytes are zeroed and not
    // counted in payload_len.
    if (payload_len || spare_len) {
        n->payload = p;
        CopyOrZero(p, payload, payload_len);
        memset(p + payload_len, 0, spare_len);
    }
    return n;
}

// Frees this node only, not what hangs from next, and the node must be out of its queue.
void kite_packet_Release(KitePacket *node) { free(node); }

// The lead bytes go first and the data right behind them: 16 lead and 1000 data bytes give length
// 1016, with the data at offset 16. Either source may be null, and its part is then zeroed.
KiteBlock *kite_block_Alloc(const void *data, uint32_t data_len, const void *lead, uint32_t lead_len)
{
    auto *n = static_cast<KiteBlock *>(malloc(sizeof(KiteBlock) + size_t(lead_len) + data_len));
    if (!n)
        return nullptr;
    memset(n, 0, sizeof *n);
    n->data = reinterpret_cast<uint8_t *>(n + 1);
    CopyOrZero(n->data, lead, lead_len);
    CopyOrZero(n->data + lead_len, data, data_len);
    n->length = lead_len + data_len;
    return n;
}

void kite_block_Release(KiteBlock *node) { free(node); }

// Runs fn on the FIFO under its mutex; fallback for a null FIFO.
template <class Fifo, class R, class Fn>
static R Locked(Fifo *f, R fallback, Fn fn)
{
    // The fallback's type is also the return type, so callers pass 0u or a cast null to match what
    // fn returns.
    if (!f)
        return fallback;
    std::lock_guard<std::recursive_mutex> lk(f->mu);
    return fn(*f);
}

template <class Fifo>
static Fifo *NewFifo(uint16_t mode, const char *err)
{
    // The nothrow form makes a failed allocation return null, so the caller has to check the
    // result.
    Fifo *f = new (std::nothrow) Fifo(mode);
    if (!f)
        printf("%s", err);
    return f;
}

KitePacketFifo *kite_packet_FifoNew(uint16_t mode)
{
    return NewFifo<KitePacketFifo>(mode, "kite_packet_FifoNew malloc err");
}

int kite_packet_FifoEmpty(KitePacketFifo *f)
{
    return Locked(f, 0, [](auto &q) { return q.Empty(); });
}

void kite_packet_FifoRelease(KitePacketFifo *f)
{
    if (!f)
        return;
    // The lock is taken and given back inside this call, before delete destroys the mutex; no
    // other thread may still use f by then. Nodes left in the queue are freed with free, so they
    // must come from malloc, as those of kite_packet_Alloc do.
    kite_packet_FifoEmpty(f);
    delete f;
}

// On 0 (null argument, or a frame too far from those present in ordered mode) the node still
// belongs to the caller.
int kite_packet_FifoPut(KitePacketFifo *f, KitePacket *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Put(node, false); }) : 0;
}

uint32_t kite_packet_FifoPutFrmNo(KitePacketFifo *f, KitePacket *chain)
{
    const char *dup = "\n__BinaryTreeInsertFrame == 0";
    return chain ? Locked(f, 0u, [&](auto &q) { return q.PutFrame(chain, dup); }) : 0;
}

int kite_packet_FifoPutByPassSameBlock(KitePacketFifo *f, KitePacket *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Put(node, true); }) : 0;
}

int kite_packet_FifoPrepend(KitePacketFifo *f, KitePacket *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Prepend(node); }) : 0;
}

KitePacket *kite_packet_FifoGet(KitePacketFifo *f)
{
    return Locked(f, (KitePacket *)nullptr, [](auto &q) { return q.Get(); });
}

KitePacket *kite_packet_FifoGetByFrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    return Locked(f, (KitePacket *)nullptr, [&](auto &q) { return q.GetFrame(frm_no); });
}

KitePacket *kite_packet_FifoGetByFrmNoPos(KitePacketFifo *f, uint32_t frm_no, uint16_t pos)
{
    return Locked(f, (KitePacket *)nullptr, [&](auto &q) { return q.GetNode(frm_no, pos); });
}

int kite_packet_FifoRemoveFrameByFrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    // Tells three cases apart: -1 for a null or empty queue, 0 when the frame isn't there,
    // otherwise the bytes freed.
    return Locked(f, -1, [&](auto &q) { return q.count ? q.FreeChain(q.GetFrame(frm_no)) : -1; });
}

// The node stays in the queue, which still owns it. Hold kite_packet_FifoLock while using it if
// another thread may remove it.
KitePacket *kite_packet_FifoSeekByFrmNoPos(KitePacketFifo *f, uint32_t frm_no, uint16_t pos)
{
    return Locked(f, (KitePacket *)nullptr, [&](auto &q) { return q.Seek(frm_no, pos); });
}

uint32_t kite_packet_FifoSize(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.size; });
}

uint32_t kite_packet_FifoCount(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.count; });
}

uint32_t kite_packet_FifoGetFirstFrmNo(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.First(); });
}

uint32_t kite_packet_FifoCountByFrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    return Locked(f, 0u, [&](auto &q) { return q.CountFrame(frm_no); });
}

uint32_t kite_packet_FifoGetMaxFrmNo(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.Extreme(1); });
}

uint32_t kite_packet_FifoGetMinFrmNo(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.Extreme(-1); });
}

uint32_t kite_packet_FifoGetFrmCount(KitePacketFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.FrameCount(); });
}

void kite_packet_FifoForEachFrame(KitePacketFifo *f, const std::function<void(const KitePacket *chain)> &fn)
{
    // Does nothing in list mode, which has no frame heads. fn runs with the mutex held and must
    // not remove frames, because the walk keeps pointers to nodes it has yet to visit.
    Locked(f, 0, [&](auto &q) {
        if (q.Ordered())
            q.ForEachFrameHead([&](const KitePacket *head) { fn(head); });
        return 0;
    });
}

int kite_packet_FifoExist(KitePacketFifo *f, uint32_t frm_no, uint32_t *counter)
{
    return Locked(f, 0, [&](auto &q) { return q.Exist(frm_no, counter); });
}

int kite_packet_FifoRemoveAllFramesLessThanFrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveBeyond(frm_no, -1); });
}

int kite_packet_FifoRemoveAllFramesBiggerThanFrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveBeyond(frm_no, 1); });
}

// Compares the low 16 bits of the numbers even when the queue has 32-bit keys.
int kite_packet_FifoRemoveAllFramesLessThanUint16FrmNo(KitePacketFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveLessUint16(frm_no); });
}

// The block functions below that have a packet counterpart run the same core method with the same
// fallback for null, so their results read the same way.
KiteBlockFifo *kite_block_FifoNew(uint16_t mode)
{
    return NewFifo<KiteBlockFifo>(mode, "kite_block_FifoNew malloc err");
}

int kite_block_FifoEmpty(KiteBlockFifo *f)
{
    return Locked(f, 0, [](auto &q) { return q.Empty(); });
}

void kite_block_FifoRelease(KiteBlockFifo *f)
{
    if (!f)
        return;
    kite_block_FifoEmpty(f);
    delete f;
}

int kite_block_FifoPut(KiteBlockFifo *f, KiteBlock *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Put(node, false); }) : 0;
}

uint32_t kite_block_FifoPutFrmNo(KiteBlockFifo *f, KiteBlock *chain)
{
    const char *dup = "\n_BinaryTreeInsertFrame == 0";
    return chain ? Locked(f, 0u, [&](auto &q) { return q.PutFrame(chain, dup); }) : 0;
}

int kite_block_FifoPutByPassSameBlock(KiteBlockFifo *f, KiteBlock *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Put(node, true); }) : 0;
}

int kite_block_FifoPrepend(KiteBlockFifo *f, KiteBlock *node)
{
    return node ? Locked(f, 0, [&](auto &q) { return q.Prepend(node); }) : 0;
}

KiteBlock *kite_block_FifoGet(KiteBlockFifo *f)
{
    return Locked(f, (KiteBlock *)nullptr, [](auto &q) { return q.Get(); });
}

KiteBlock *kite_block_FifoGetByFrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, (KiteBlock *)nullptr, [&](auto &q) { return q.GetFrame(frm_no); });
}

KiteBlock *kite_block_FifoGetByFrmNoPos(KiteBlockFifo *f, uint32_t frm_no, uint16_t pos)
{
    return Locked(f, (KiteBlock *)nullptr, [&](auto &q) { return q.GetNode(frm_no, pos); });
}

int kite_block_FifoRemoveFrameByFrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, -1, [&](auto &q) { return q.count ? q.FreeChain(q.GetFrame(frm_no)) : -1; });
}

KiteBlock *kite_block_FifoSeekByFrmNoPos(KiteBlockFifo *f, uint32_t frm_no, uint16_t pos)
{
    return Locked(f, (KiteBlock *)nullptr, [&](auto &q) { return q.Seek(frm_no, pos); });
}

uint32_t kite_block_FifoSize(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.size; });
}

uint32_t kite_block_FifoCount(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.count; });
}

uint32_t kite_block_FifoGetFirstFrmNo(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.First(); });
}

uint32_t kite_block_FifoCountByFrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, 0u, [&](auto &q) { return q.CountFrame(frm_no); });
}

uint32_t kite_block_FifoGetMaxFrmNo(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.Extreme(1); });
}

uint32_t kite_block_FifoGetMinFrmNo(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.Extreme(-1); });
}

uint32_t kite_block_FifoGetFrmCount(KiteBlockFifo *f)
{
    return Locked(f, 0u, [](auto &q) { return q.FrameCount(); });
}

int kite_block_FifoExist(KiteBlockFifo *f, uint32_t frm_no, uint32_t *counter)
{
    return Locked(f, 0, [&](auto &q) { return q.Exist(frm_no, counter); });
}

int kite_block_FifoRemoveAllFramesLessThanFrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveBeyond(frm_no, -1); });
}

int kite_block_FifoRemoveAllFramesBiggerThanFrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveBeyond(frm_no, 1); });
}

int kite_block_FifoRemoveAllFramesLessThanUint16FrmNo(KiteBlockFifo *f, uint32_t frm_no)
{
    return Locked(f, 0, [&](auto &q) { return q.RemoveLessUint16(frm_no); });
}

// Lets a caller make several calls as one step, such as a seek and the use of its result. Each
// success needs one kite_packet_FifoUnlock from the same thread.
int kite_packet_FifoLock(KitePacketFifo *f)
{
    if (!f)
        return -1;
    f->mu.lock();
    return 0;
}

int kite_packet_FifoUnlock(KitePacketFifo *f)
{
    if (!f)
        return -1;
    f->mu.unlock();
    return 0;
}

void kite_block_FifoGetInfoByFrmNo(KiteBlockFifo *f, uint32_t frm_no, uint32_t *frame_size, uint16_t *info_len)
{
    // Zeroed up front, so a null queue or an absent frame leaves defined values. Either output
    // pointer may be null.
    if (frame_size)
        *frame_size = 0;
    if (info_len)
        *info_len = 0;
    if (!f)
        return;
    std::lock_guard<std::recursive_mutex> lk(f->mu);
    // The values come from a single node, the one FrameHead returns, so they are only as good as
    // the fields the sender of that block filled in.
    if (KiteBlock *h = f->FrameHead(frm_no)) {
        if (frame_size)
            *frame_size = h->frame_size;
        if (info_len)
            *info_len = h->info_len;
    }
}

// Lists the positions of a frame that haven't arrived. Returns 0 for unusable arguments or when
// nothing is missing, and 1 otherwise; 1 with *count 0 means that no block of the frame is
// present.
int kite_block_FifoGetLostPos(KiteBlockFifo *f, uint32_t frm_no, uint32_t *count, uint16_t *positions,
                              uint32_t array_bytes)
{
    if (count)
        *count = 0;
    if (!f || !count || !positions || array_bytes < 2)
        return 0;
    std::lock_guard<std::recursive_mutex> lk(f->mu);
    KiteBlock *h = f->FrameHead(frm_no);
    if (!h)
        return 1;
    // 64-bit sums keep a frame_size near the 32-bit limit from wrapping. Positions count pieces of
    // 1024 bytes, rounded up: 3000 + 100 bytes make 4 pieces, 0 to 3.
    const uint64_t bytes = uint64_t(h->frame_size) + h->info_len;
    const uint64_t pieces = (bytes + 1023) / 1024;
    const uint32_t cap = array_bytes / 2;
    uint32_t n = 0;
    // Once the array is full, further positions are dropped, so *count never exceeds the array's
    // capacity.
    auto add = [&](uint64_t q) {
        if (n < cap)
            positions[n++] = uint16_t(q);
    };
    if (f->Ordered()) {
        // Uses the ascending chain: each jump in position is a gap. With 4 pieces and blocks 0 and
        // 2 present, the loop reports 1 and the one after it reports 3.
        uint64_t expected = 0;
        for (KiteBlock *b = h; b; b = b->next) {
            for (; expected < b->pos && expected < pieces; expected++)
                add(expected);
            // The maximum keeps a repeated position from moving expected back, which would report
            // pieces that are there.
            expected = std::max<uint64_t>(expected, uint64_t(b->pos) + 1);
        }
        for (; expected < pieces; expected++)
            add(expected);
    } else {
        constexpr size_t kMaxPieces = 2048;
        // A list has no order by position, so the pieces present are marked first and the gaps
        // read off afterwards. The bound on pos keeps set within the bitset; this branch covers
        // positions below 2048.
        std::bitset<kMaxPieces> present;
        for (KiteBlock *b = f->head; b; b = b->next)
            if (f->Same(b->frm_no, frm_no) && b->pos < kMaxPieces)
                present.set(b->pos);
        for (uint64_t q = 0; q < std::min<uint64_t>(pieces, kMaxPieces); q++)
            if (!present.test(q))
                add(q);
    }
    *count = n;
    return n ? 1 : 0;
}
