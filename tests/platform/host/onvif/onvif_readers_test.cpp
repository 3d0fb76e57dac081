// The reading places by source address: which newcomer gets a place, whose
// place it takes, and the order of the deadlines, as readers come and go.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "onvif_readers.h"

using namespace onvifkit;

namespace {

// The table driven by arrivals and leavers, each client named by the number
// of its arrival (kept in its fd).
class Places {
public:
    explicit Places(int places) : table_(places) {}

    // An arrival from source: "." a free place, "x" refused, or the number
    // of the arrival whose place it took.
    std::string Arrive(uint32_t source)
    {
        const int id = static_cast<int>(clients_.size());
        clients_.emplace_back();
        clients_.back().fd = id;
        OnvifClient *gaveWay = nullptr;
        Reader *r = table_.Admit(source, &gaveWay);
        if (r == nullptr)
            return "x";
        r->client = &clients_.back();
        readers_[id] = r;
        if (gaveWay == nullptr)
            return ".";
        readers_.erase(gaveWay->fd);
        return std::to_string(gaveWay->fd);
    }
    void Leave(int id)
    {
        table_.Remove(readers_.at(id));
        readers_.erase(id);
    }
    // The oldest reader's arrival, -1 for none.
    int Oldest()
    {
        Reader *r = table_.Oldest();
        return r == nullptr ? -1 : r->client->fd;
    }
    size_t Size() const { return table_.Size(); }

private:
    ReaderTable table_;
    std::deque<OnvifClient> clients_;
    std::map<int, Reader *> readers_;
};

// Arrivals are letters (the source address), "-n" is arrival n leaving;
// the results of the arrivals, space-separated.
struct PlaceCase {
    const char *name;
    int places;
    const char *steps;
    const char *results;
};

class PlaceChoice : public ::testing::TestWithParam<PlaceCase> {};

// A table of an absurd count of places (a settings file's typo) costs no
// memory up front: it is made, and takes readers as any other.
TEST(PlaceCount, AnAbsurdCountIsMadeAndServes)
{
    Places p(std::numeric_limits<int>::max());
    EXPECT_EQ(p.Arrive(1), ".");
    EXPECT_EQ(p.Arrive(2), ".");
    p.Leave(0);
    EXPECT_EQ(p.Oldest(), 1);
    EXPECT_EQ(p.Size(), 1u);
}

TEST_P(PlaceChoice, GivesTheRightPlaceAway)
{
    const PlaceCase &c = GetParam();
    Places places(c.places);
    std::istringstream steps(c.steps);
    std::string step, results;
    while (steps >> step) {
        if (step[0] == '-')
            places.Leave(std::stoi(step.substr(1)));
        else
            results += (results.empty() ? "" : " ") + places.Arrive(0x7f000000u + static_cast<uint32_t>(step[0]));
    }
    EXPECT_EQ(results, c.results);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceChoice,
                         testing::Values(
                             // Beyond its share an address takes its own oldest, places free or not.
                             PlaceCase{"AnAddressBeyondItsShareTakesItsOwnOldest", 16, "A A A A A B A",
                                       ". . . . 0 . 1"},
                             PlaceCase{"WithEveryPlaceTakenTheOldestOfTheMostGoes", 4, "B A A C D", ". . . . 1"},
                             // B and A hold two each: B's is older (its address is not lower);
                             // then A holds most.
                             PlaceCase{"AmongAddressesHoldingAlikeTheOldestPlaceGoes", 4, "B A A B C D", ". . . . 0 1"},
                             // A holds no more than its newcomer; C's newcomer holds fewer.
                             PlaceCase{"NoAddressHoldingMoreThanTheNewcomersRefusesIt", 2, "A B A C", ". . x 0"},
                             PlaceCase{"BelowTheShareAFullTableOfOneAddressRefusesIt", 2, "A A A", ". . x"},
                             // B's oldest leaves: B's next is younger than A's.
                             PlaceCase{"AnAddressWhoseOldestLeftRanksByItsNext", 3, "B A B -0 C D", ". . . . 1"},
                             // A's count falls to one: B, with two, holds most.
                             PlaceCase{"AnAddressWhosePlaceLeftHoldsFewer", 4, "A A B B -0 C D", ". . . . . 2"},
                             PlaceCase{"AnAddressWhoLeftWhollyHoldsNothing", 3, "A A -0 -1 B A B C", ". . . . . 2"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The plain rule over readers in the order of their accept, with the counts
// taken afresh at every arrival.
class PlainRule {
public:
    explicit PlainRule(size_t places) : places_(places) {}

    std::string Arrive(uint32_t source, int id)
    {
        std::map<uint32_t, int> held;
        for (const auto &r : readers_)
            held[r.first]++;
        const int own = held[source];
        std::string result = ".";
        auto out = readers_.end();
        if (own >= kReadersPerSource) {
            for (auto i = readers_.begin(); i != readers_.end() && out == readers_.end(); ++i)
                if (i->first == source)
                    out = i;
        } else if (readers_.size() >= places_) {
            int most = own;
            for (auto i = readers_.begin(); i != readers_.end(); ++i)
                if (held[i->first] > most) {
                    most = held[i->first];
                    out = i;
                }
            if (out == readers_.end())
                return "x";
        }
        if (out != readers_.end()) {
            result = std::to_string(out->second);
            readers_.erase(out);
        }
        readers_.emplace_back(source, id);
        return result;
    }
    void Leave(int id)
    {
        for (auto i = readers_.begin(); i != readers_.end(); ++i)
            if (i->second == id) {
                readers_.erase(i);
                return;
            }
    }
    int Oldest() const { return readers_.empty() ? -1 : readers_.front().second; }
    const std::vector<std::pair<uint32_t, int>> &Readers() const { return readers_; }

private:
    size_t places_;
    std::vector<std::pair<uint32_t, int>> readers_;
};

struct ChurnCase {
    const char *name;
    int places;
    int addresses;
};

class PlaceChurn : public ::testing::TestWithParam<ChurnCase> {};

// Arrivals from a few busy addresses and many others, readers leaving in
// any order (a request read whole, a peer gone) or the oldest (its
// deadline): every choice and the first deadline are those of the plain
// rule.
TEST_P(PlaceChurn, ChoosesAsThePlainRuleDoes)
{
    const ChurnCase &c = GetParam();
    Places places(c.places);
    PlainRule plain(static_cast<size_t>(c.places));
    std::mt19937 rng(85);
    int arrivals = 0;
    for (int step = 0; step < 20000; step++) {
        const unsigned roll = rng() % 10;
        if (roll < 6 || plain.Readers().empty()) {
            // Half the arrivals from four busy addresses.
            const uint32_t source = 0x7f000000u + (rng() % 2 == 0 ? rng() % 4 : rng() % c.addresses);
            const int id = arrivals++;
            ASSERT_EQ(places.Arrive(source), plain.Arrive(source, id)) << "arrival " << id;
        } else {
            const auto &held = plain.Readers();
            const int id = roll < 8 ? held[rng() % held.size()].second : held.front().second;
            places.Leave(id);
            plain.Leave(id);
        }
        ASSERT_EQ(places.Oldest(), plain.Oldest()) << "after step " << step;
        ASSERT_EQ(places.Size(), plain.Readers().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceChurn,
                         testing::Values(ChurnCase{"FewPlacesFewAddresses", 8, 6},
                                         ChurnCase{"ManyPlacesFewAddresses", 64, 24},
                                         ChurnCase{"ManyAddresses", 64, 500}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
