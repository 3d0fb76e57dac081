// Scripted analysis: the synthetic scene says where it drew its objects
// (HOST_MEDIA_GetSceneTruth); the roles say what they are.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_media.h"
#include "internal.h"

namespace hostdet {
namespace {

enum { OBJ_WALKER, OBJ_BOX, OBJ_DISC, OBJ_NUM };

// "walker=person,box=off,disc=off" unless CAMAPP_DETECTOR_ROLES says otherwise.
void ReadRoles(Role roles[OBJ_NUM])
{
    roles[OBJ_WALKER] = ROLE_PERSON;
    roles[OBJ_BOX] = roles[OBJ_DISC] = ROLE_OFF;
    const char *env = getenv("CAMAPP_DETECTOR_ROLES");
    std::string spec = env != nullptr ? env : "";
    static const char *const objects[OBJ_NUM] = {"walker", "box", "disc"};
    static const char *const names[] = {"off", "person", "vehicle", "cycle", "face"};
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        std::string item = spec.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? spec.size() : end + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        for (int o = 0; o < OBJ_NUM; o++)
            if (item.compare(0, eq, objects[o]) == 0)
                for (int r = 0; r < 5; r++)
                    if (item.compare(eq + 1, std::string::npos, names[r]) == 0)
                        roles[o] = Role(r);
    }
}

// From sensor pixels to the picture's: through the scaler's mirror and flip,
// then scaled.
struct Scaler {
    double sx, sy;
    int32_t sensorW, sensorH;
    bool mirror, flip;
    Box operator()(int32_t x, int32_t y, int32_t w, int32_t h) const
    {
        if (mirror)
            x = sensorW - x - w;
        if (flip)
            y = sensorH - y - h;
        return {int32_t(x * sx), int32_t(y * sy), int32_t((x + w) * sx) - 1, int32_t((y + h) * sy) - 1};
    }
};

class ScriptedAnalyzer : public Analyzer {
public:
    ScriptedAnalyzer() { ReadRoles(roles_); }

    std::vector<Seen> Look(const Picture &pic) override
    {
        std::vector<Seen> seen;
        HOST_FRAME_ORIGIN_S origin;
        HOST_SCENE_TRUTH_S t;
        if (!Origin(pic, &origin) || !Truth(origin, 0, &t))
            return seen;
        Scaler s = ScaleOf(t, origin, pic);
        for (int o = 0; o < OBJ_NUM; o++) {
            const HOST_RECT_S &r = Rect(t, o);
            if (roles_[o] != ROLE_OFF && r.u32Width > 0 && r.u32Height > 0)
                seen.push_back({roles_[o], s(r.s32X, r.s32Y, int32_t(r.u32Width), int32_t(r.u32Height)), 0.95f});
        }
        return seen;
    }

    // Objects whose place changed since two frames earlier move; the walker
    // comes out as four blobs (head, body, two legs) as a background
    // subtractor would split it.
    std::vector<Box> Motion(const Picture &pic) override
    {
        std::vector<Box> blobs;
        HOST_FRAME_ORIGIN_S origin;
        HOST_SCENE_TRUTH_S now, before;
        if (!Origin(pic, &origin) || !Truth(origin, 0, &now) ||
            !(Truth(origin, 2, &before) || Truth(origin, 1, &before)))
            return blobs;
        Scaler s = ScaleOf(now, origin, pic);
        for (int o = 0; o < OBJ_NUM; o++) {
            const HOST_RECT_S &r = Rect(now, o), &p = Rect(before, o);
            if (roles_[o] == ROLE_OFF || (r.s32X == p.s32X && r.s32Y == p.s32Y))
                continue;
            int32_t x = r.s32X, y = r.s32Y, w = int32_t(r.u32Width), h = int32_t(r.u32Height);
            if (o != OBJ_WALKER) {
                blobs.push_back(s(x, y, w, h));
                continue;
            }
            // In sensor pixels the walker stands on its head: legs first.
            blobs.push_back(s(x + w / 2 - h / 10, y + h * 4 / 5, h / 5, h / 5));
            blobs.push_back(s(x + w / 6, y + h * 2 / 5, w * 2 / 3, h * 2 / 5));
            blobs.push_back(s(x + w / 6, y, w / 3, h * 2 / 5));
            blobs.push_back(s(x + w / 2, y, w / 3, h * 2 / 5));
        }
        return blobs;
    }

private:
    static const HOST_RECT_S &Rect(const HOST_SCENE_TRUTH_S &t, int o)
    {
        return o == OBJ_WALKER ? t.stWalker : t.astShapes[o - 1];
    }

    static Scaler ScaleOf(const HOST_SCENE_TRUTH_S &t, const HOST_FRAME_ORIGIN_S &origin, const Picture &pic)
    {
        return {double(pic.width) / t.u32SensorWidth,
                double(pic.height) / t.u32SensorHeight,
                int32_t(t.u32SensorWidth),
                int32_t(t.u32SensorHeight),
                origin.bMirror == EI_TRUE,
                origin.bFlip == EI_TRUE};
    }

    // The picture's frame as the scaler made it; the newest sensor frame
    // as it stands when the picture is not a frame the platform handed out.
    static bool Origin(const Picture &pic, HOST_FRAME_ORIGIN_S *origin)
    {
        if (HOST_MEDIA_GetFrameOrigin(EI_UL(pic.luma), origin) == EI_SUCCESS)
            return true;
        HOST_SCENE_TRUTH_S t;
        if (HOST_MEDIA_GetSceneTruth(HOST_SCENE_NEWEST, &t) != EI_SUCCESS)
            return false;
        *origin = {t.u32FrameSeq, EI_FALSE, EI_FALSE};
        return true;
    }

    // The truth of the origin's sensor frame, back frames earlier.
    static bool Truth(const HOST_FRAME_ORIGIN_S &origin, uint32_t back, HOST_SCENE_TRUTH_S *t)
    {
        if (origin.u32FrameSeq < back)
            return false;
        return HOST_MEDIA_GetSceneTruth(origin.u32FrameSeq - back, t) == EI_SUCCESS && t->u32SensorWidth > 0 &&
               t->u32SensorHeight > 0;
    }

    Role roles_[OBJ_NUM];
};

} // namespace

std::unique_ptr<Analyzer> MakeAnalyzer()
{
    const char *mode = getenv("CAMAPP_DETECTORS");
    if (mode != nullptr && strcmp(mode, "opencv") == 0)
        return MakeOpenCvAnalyzer();
    return std::make_unique<ScriptedAnalyzer>();
}

float Iou(const Box &a, const Box &b)
{
    Box i{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    int32_t inter = i.Area(), uni = a.Area() + b.Area() - inter;
    return uni > 0 ? float(inter) / float(uni) : 0.0f;
}

float CoveredShare(const Box &r, const std::vector<Box> &boxes)
{
    if (r.Area() == 0)
        return 0.0f;
    int64_t covered = 0;
    for (const Box &b : boxes)
        covered += Box{std::max(r.x0, b.x0), std::max(r.y0, b.y0), std::min(r.x1, b.x1), std::min(r.y1, b.y1)}.Area();
    return std::min(1.0f, float(covered) / float(r.Area()));
}

} // namespace hostdet
