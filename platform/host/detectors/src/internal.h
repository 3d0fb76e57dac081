// What the host detector libraries share: boxes, and the picture analysis
// behind them.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace hostdet {

// Right and bottom inclusive.
struct Box {
    int32_t x0, y0, x1, y1;
    int32_t Area() const { return x1 < x0 || y1 < y0 ? 0 : (x1 - x0 + 1) * (y1 - y0 + 1); }
};
float Iou(const Box &a, const Box &b);
// Share of box r covered by the union of boxes (approximated by the sum of
// the overlaps, at most 1).
float CoveredShare(const Box &r, const std::vector<Box> &boxes);

enum Role { ROLE_OFF, ROLE_PERSON, ROLE_VEHICLE, ROLE_CYCLE, ROLE_FACE };

struct Seen {
    Role role;
    Box box;
    float score;
};

// The luma plane of a frame handed to a library.
struct Picture {
    const uint8_t *luma;
    int32_t width, height, stride;
};

class Analyzer {
public:
    virtual ~Analyzer() = default;
    // The objects in the picture.
    virtual std::vector<Seen> Look(const Picture &pic) = 0;
    // The moving areas of the picture (blobs).
    virtual std::vector<Box> Motion(const Picture &pic) = 0;
};
// By CAMAPP_DETECTORS: "opencv", else scripted.
std::unique_ptr<Analyzer> MakeAnalyzer();
std::unique_ptr<Analyzer> MakeOpenCvAnalyzer();

} // namespace hostdet
