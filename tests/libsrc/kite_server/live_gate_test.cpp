// Which frames of a live reader go to the viewer. The ring may lap a slow
// reader and put it at the writer (mid-way through a group of pictures), or
// resynchronise it to an older key frame (frames handed again): the viewer
// must still get a stream that decodes, once each frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kite_internal.h"

namespace {

// One step of a case: a frame read (type, sequence number), or kWait: the
// sending thread itself asks for a key frame (a failed read, a full resend
// buffer).
constexpr int kWait = -1;
struct Step {
    int type;
    uint32_t seq;
};

struct GateCase {
    const char *name;
    std::vector<Step> steps;
    const char *sent; // per frame: 's' sent, '-' not
};

void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

class LiveGate : public testing::TestWithParam<GateCase> {};

TEST_P(LiveGate, SendsAStreamThatDecodesOnceEachFrame)
{
    KiteAvChannel e; // as armed: waiting for a key frame, nothing sent
    std::string sent;
    for (const Step &s : GetParam().steps) {
        if (s.type == kWait) {
            e.keyWait = -1;
            continue;
        }
        sent += kite::AdmitLiveFrame(e, s.type, s.seq) ? 's' : '-';
    }
    EXPECT_EQ(sent, GetParam().sent);
}

constexpr int K = 0, P = 1, A = 3;

INSTANTIATE_TEST_SUITE_P(
    Readers, LiveGate,
    testing::Values(GateCase{"StartsAtAKeyFrame", {{P, 4}, {A, 9}, {K, 5}, {P, 6}, {A, 10}, {P, 7}}, "--ssss"},
                    // Lapped: put at the writer, two frames on. The rest of that group
                    // refers to frames never sent.
                    GateCase{"LappedWaitsForTheNextKeyFrame",
                             {{K, 1}, {P, 2}, {P, 3}, {P, 6}, {A, 20}, {P, 7}, {K, 8}, {A, 21}, {P, 9}},
                             "sss---sss"},
                    // Resynchronised to the last key frame: what was sent is not sent
                    // again and the stream goes on where it was.
                    GateCase{"ResyncedBackIsNotSentTwice",
                             {{K, 1}, {P, 2}, {A, 30}, {P, 3}, {K, 1}, {P, 2}, {A, 30}, {P, 3}, {P, 4}, {A, 31}},
                             "ssss----ss"},
                    // A failed read or a full resend buffer: on at the next key frame
                    // even though the numbers run on.
                    GateCase{"AskedWaitSkipsToTheNextKeyFrame",
                             {{K, 1}, {P, 2}, {kWait, 0}, {P, 3}, {A, 7}, {K, 4}, {P, 5}},
                             "ss--ss"},
                    GateCase{"NumbersWrap", {{K, 0xFFFFFFFEu}, {P, 0xFFFFFFFFu}, {P, 0}, {P, 0}, {P, 1}}, "sss-s"},
                    GateCase{"OtherRecordsAreNotSent", {{K, 1}, {2, 2}, {P, 2}}, "s-s"}),
    [](const testing::TestParamInfo<GateCase> &i) { return std::string(i.param.name); });

} // namespace
