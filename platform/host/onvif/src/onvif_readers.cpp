// The reading places by source address (see onvif_readers.h).
#include "onvif_readers.h"

#include <algorithm>

namespace onvifkit {

ReaderTable::ReaderTable(int places) : places_(static_cast<size_t>(std::max(places, 1)))
{
    // One address a place at most: the addresses' table never grows its
    // buckets under a flood. Bounded: a caller's absurd count must not cost
    // its memory before any reader comes.
    sources_.reserve(std::min(places_, static_cast<size_t>(kMaxReadingPlaces)));
}

void ReaderTable::Rerank(const Rank &was, uint32_t address, const Source &s)
{
    // The index's node is reused: a change costs no allocation.
    auto node = rank_.extract(was);
    node.value() = RankOf(address, s);
    rank_.insert(std::move(node));
}

Reader *ReaderTable::Admit(uint32_t source, OnvifClient **gaveWay)
{
    *gaveWay = nullptr;
    auto known = sources_.find(source);
    const int own = known == sources_.end() ? 0 : known->second.count;
    Place out = readers_.end();
    if (own >= kReadersPerSource)
        out = known->second.held[0];
    else if (readers_.size() >= places_) {
        const Rank &most = *rank_.begin();
        if (most.count <= own)
            return nullptr;
        out = sources_.at(most.source).held[0];
    }
    if (out != readers_.end()) {
        *gaveWay = out->client;
        Drop(out);
    }
    readers_.push_back(Reader{nullptr, {}, source, next_++});
    const Place place = std::prev(readers_.end());
    Source &s = sources_[source];
    if (s.count == 0) {
        s.held[s.count++] = place;
        rank_.insert(RankOf(source, s));
    } else {
        const Rank was = RankOf(source, s);
        s.held[s.count++] = place;
        Rerank(was, source, s);
    }
    return &*place;
}

void ReaderTable::Drop(Place p)
{
    const auto known = sources_.find(p->source);
    Source &s = known->second;
    const Rank was = RankOf(p->source, s);
    const auto end = s.held.begin() + s.count;
    const auto at = std::find(s.held.begin(), end, p);
    std::move(at + 1, end, at);
    s.count--;
    if (s.count == 0) {
        rank_.erase(was);
        sources_.erase(known);
    } else
        Rerank(was, p->source, s);
    readers_.erase(p);
}

void ReaderTable::Remove(Reader *r)
{
    // The reader's place among its address's (four at most) names it in the
    // accept order.
    Source &s = sources_.at(r->source);
    for (int i = 0; i < s.count; i++)
        if (&*s.held[i] == r) {
            Drop(s.held[i]);
            return;
        }
}

Reader *ReaderTable::Oldest() { return readers_.empty() ? nullptr : &readers_.front(); }

} // namespace onvifkit
