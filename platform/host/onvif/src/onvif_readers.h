// The reading places of the serving thread: the connections whose requests
// are being read, shared out by source address. An address holds
// kReadersPerSource places at most: its newcomer beyond them takes the place
// of its own oldest. With every place taken, a newcomer takes the oldest
// place of the addresses that hold most, when they hold more than its own.
// Places are in the order of their accept, so a request in flight, read for
// a few milliseconds, is the last to go, and the oldest place is also the
// first whose deadline comes.
//
// A flood pays for each of its connections as it comes, so what an accept,
// a close or a choice costs must not grow with the places taken: the
// addresses' counts are kept as readers come and go, and an index orders the
// addresses by how many places they hold, then by the accept of their oldest
// reader, so that the one to give way is the index's first. Serving thread
// only.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "onvif_internal.h"

namespace onvifkit {

// A connection whose request is being read.
struct Reader {
    OnvifClient *client = nullptr; // set by the caller once admitted
    std::string buf;               // what has come of the request
    uint32_t source = 0;           // IPv4 address, network order
    uint64_t seq = 0;              // the order of its accept
};

class ReaderTable {
public:
    // places: the readers held at most (at least one is).
    explicit ReaderTable(int places);

    // Takes a place for a newcomer from source: its reader (client not yet
    // set; valid until its Remove), with *gaveWay the client whose reader
    // gave way for it (removed here; the caller closes it) or nullptr when a
    // place was free. nullptr when no place can be made: every address
    // holds as many as source does.
    Reader *Admit(uint32_t source, OnvifClient **gaveWay);
    // Gives up a reader's place (the caller is done with its client).
    void Remove(Reader *r);
    // The reader accepted first, the first whose deadline comes; nullptr
    // when none is held.
    Reader *Oldest();
    size_t Size() const { return readers_.size(); }

private:
    using Place = std::list<Reader>::iterator;
    struct Source {
        std::array<Place, kReadersPerSource> held; // in the order of accept
        int count = 0;
    };
    // An address's key in the index: most places first, then the oldest
    // reader first (the accept order is unique, so keys are too).
    struct Rank {
        int count;
        uint64_t oldest;
        uint32_t source;
        bool operator<(const Rank &o) const { return count != o.count ? count > o.count : oldest < o.oldest; }
    };
    static Rank RankOf(uint32_t address, const Source &s) { return Rank{s.count, s.held[0]->seq, address}; }
    // Moves an address's key from was to what s now holds (s holds one).
    void Rerank(const Rank &was, uint32_t address, const Source &s);
    void Drop(Place p);

    size_t places_;
    uint64_t next_ = 0;
    std::list<Reader> readers_; // in the order of accept
    std::unordered_map<uint32_t, Source> sources_;
    std::set<Rank> rank_;
};

} // namespace onvifkit
