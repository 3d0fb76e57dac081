// dettrack-run: runs the tracker library over a video with the detections of
// a boxes file and writes the targets of every frame, optionally with an
// annotated video to look at.
//
//   dettrack-run --video IN --boxes FILE [--out FILE] [--annotate OUT.avi]
//                [--algorithm 0|1|2] [--max-targets N] [--kcf-max-frames N]
//                [--min-score F] [--lost-max-age N] [--snap] [--frames N]
//
// Output lines: "frame id x y w h hits det_index", one per target (the
// usage text says what each column holds).
#include "boxes_file.h"
#include "detect_based_tracker.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_cli.h"

namespace {

// The usage text on to.
void Usage(FILE *to)
{
    // The defaults 2 and 64 named in this text are set in main; keep the two in step.
    fprintf(to, "usage: dettrack-run --video IN --boxes FILE [--out FILE] [--annotate OUT.avi]\n"
                "                    [--algorithm 0|1|2] [--max-targets N] [--kcf-max-frames N]\n"
                "                    [--min-score F] [--lost-max-age N] [--snap] [--frames N]\n"
                "Tracks the boxes of a detector over the video IN and writes the targets of every frame.\n"
                "\n"
                "The boxes file: one detection a line, \"frame x y w h [score]\": the frame number (from 0),\n"
                "the box's top-left corner and size in pixels, its score (1.0 when left out); '#' starts a\n"
                "comment. Lines of another form are skipped, each named on standard error.\n"
                "\n"
                "The targets (--out FILE, else standard output): one line a target and frame,\n"
                "\"frame id x y w h hits det_index\":\n"
                "  frame      the frame number (from 0)\n"
                "  id         the target's number, kept from frame to frame\n"
                "  x y w h    its box in this frame, clipped to the picture\n"
                "  hits       the frames it was matched to a detection or carried on\n"
                "  det_index  the detection it was matched to in this frame: its index among the frame's\n"
                "             boxes that lie whole inside the picture and are wider and higher than 4 pixels,\n"
                "             in file order; -1 when none was\n"
                "\n"
                "  --annotate OUT.avi  also writes the video with the detections (grey) and the targets\n"
                "  --algorithm N       0 greedy overlap, 1 Kalman filters with correlation help,\n"
                "                      2 correlation trackers with optimal pairing (default)\n"
                "  --max-targets N     targets kept a frame, largest first (default 64)\n"
                "  --kcf-max-frames N  frames a correlation tracker runs on from its training (default 500)\n"
                "  --min-score F       smallest score that starts a target (algorithms 1 and 2)\n"
                "  --lost-max-age N    frames a lost target keeps its number (algorithm 1)\n"
                "  --snap              paired targets take the detection's box (algorithm 2)\n"
                "  --frames N          stops after N frames\n");
}

// Colours are in OpenCV's blue, green, red order. Targets whose numbers differ by 8 share one: 2
// and 10 both get the third entry. The cast to unsigned keeps the index in range for a negative
// id.
cv::Scalar Colour(int id)
{
    static const cv::Scalar table[] = {{0, 0, 255},   {0, 200, 0},   {255, 0, 0},   {0, 200, 255},
                                       {255, 0, 255}, {255, 255, 0}, {0, 128, 255}, {128, 0, 255}};
    return table[unsigned(id) % 8];
}

} // namespace

// Ends with 2 for a bad argument, 1 when a file, the video or the tracker cannot be opened, and 0
// otherwise. Arguments and inputs are checked before the tracker is created.
int main(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        Usage(stdout);
        return 0;
    }
    std::string video, boxes_path, out_path, annotate;
    // A negative value means the option was not given: the tracker then keeps its own setting, and
    // frames_limit sets no limit.
    int algorithm = 2, max_targets = 64, kcf_max_frames = -1, lost_max_age = -1, frames_limit = -1;
    float min_score = -1;
    bool snap = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Moves i on to the option's value. At the end of the arguments i stays put, so argv[i]
        // still names the option that lacks its value.
        auto value = [&](void) -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        // The one option without a value has to be handled before value() would take the next
        // argument for it.
        if (a == "--snap") {
            snap = true;
            continue;
        }
        if (!(v = value()))
            return BadArgument("dettrack-run", argv[i]);
        // From here argv[i] is the value, so an unknown option is reported through a, which still
        // holds its name.
        if (a == "--video")
            video = v;
        else if (a == "--boxes")
            boxes_path = v;
        else if (a == "--out")
            out_path = v;
        else if (a == "--annotate")
            annotate = v;
        else if (a == "--algorithm")
            algorithm = atoi(v);
        else if (a == "--max-targets")
            max_targets = atoi(v);
        else if (a == "--kcf-max-frames")
            kcf_max_frames = atoi(v);
        else if (a == "--min-score")
            min_score = float(atof(v));
        else if (a == "--lost-max-age")
            lost_max_age = atoi(v);
        else if (a == "--frames")
            frames_limit = atoi(v);
        else
            return BadArgument("dettrack-run", a.c_str());
    }
    // The pieces join to "dettrack-run: needs --video IN and --boxes FILE (...)".
    if (video.empty() || boxes_path.empty())
        return BadArgument("dettrack-run", "--video IN and --boxes FILE", "needs");
    if (algorithm < 0 || algorithm > 2)
        return BadArgument("dettrack-run", "--algorithm", "needs 0, 1 or 2:");

    // The boxes are read whole before the first picture, so the file's lines may come in any frame
    // order.
    std::ifstream bf(boxes_path);
    if (!bf) {
        fprintf(stderr, "dettrack-run: cannot read %s\n", boxes_path.c_str());
        return 1;
    }
    std::stringstream text;
    text << bf.rdbuf();
    const BoxesFile boxes = ParseBoxes(text.str());
    // Bad lines are only warnings; the run goes on with the boxes that parsed.
    for (int n : boxes.bad_lines)
        fprintf(stderr, "dettrack-run: %s line %d: not \"frame x y w h [score]\", skipped\n", boxes_path.c_str(), n);

    cv::VideoCapture cap(video);
    if (!cap.isOpened()) {
        fprintf(stderr, "dettrack-run: cannot open video %s\n", video.c_str());
        return 1;
    }
    FILE *out = stdout;
    // fopen runs only when a path was given, otherwise out stays standard output. Mode "w" empties
    // an existing file, so this comes after the inputs have opened: a mistyped video name leaves
    // the earlier results in place.
    if (!out_path.empty() && !(out = fopen(out_path.c_str(), "w"))) {
        fprintf(stderr, "dettrack-run: cannot write %s\n", out_path.c_str());
        return 1;
    }

    dtbased_tk *tk = dtbased_tk_create();
    if (!tk) {
        fprintf(stderr, "dettrack-run: tracker creation failed\n");
        return 1;
    }
    // The settings go in before the first update, so they hold for every frame.
    tk->algorithm = algorithm;
    tk->max_targets = max_targets;
    tk->snap_to_detection = snap ? 1 : 0;
    // Zero counts as given: --min-score 0 overrides the tracker's own value, while leaving the
    // option out does not.
    if (kcf_max_frames >= 0)
        tk->kcf_max_frames = kcf_max_frames;
    if (min_score >= 0)
        tk->new_target_min_score = min_score;
    if (lost_max_age >= 0)
        tk->lost_max_age = lost_max_age;

    cv::VideoWriter writer;
    cv::Mat bgr, grey[2];
    int f = 0;
    // The limit is tested before the read, so no picture is decoded in vain. With --frames 3 the
    // loop handles frames 0, 1 and 2 and leaves f at 3, the count reported at the end.
    for (; (frames_limit < 0 || f < frames_limit) && cap.read(bgr); f++) {
        // Two grey buffers in turn: the tracker keeps the previous frame by
        // pointer until the next call.
        cv::Mat &g = grey[f % 2];
        // Frame 5 goes to grey[1] while frame 4 stays intact in grey[0]. cvtColor reuses a buffer
        // as long as the picture size stays the same.
        cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
        std::vector<dtbased_tk_box> in_boxes;
        // A frame without detections is still passed to the tracker, with a box count of 0, so
        // that its targets can be carried on and the frame sequence has no holes.
        auto it = boxes.frames.find(f);
        if (it != boxes.frames.end())
            for (const BoxLine &b : it->second)
                in_boxes.push_back(dtbased_tk_box{b.x, b.y, b.w, b.h, b.score});
        dtbased_tk_in in{};
        in.image = g.data;
        in.width = g.cols;
        in.height = g.rows;
        in.user_word = f;
        in.boxes = in_boxes.data();
        in.box_count = int(in_boxes.size());
        dtbased_tk_out *res = nullptr;
        dtbased_tk_update(tk, &in, &res);
        // The index i here is a place in this frame's result, not the target's number; the number
        // that lasts is t.id.
        for (int i = 0; i < res->count; i++) {
            const dtbased_tk_target &t = res->targets[i];
            fprintf(out, "%d %d %d %d %d %d %d %d\n", f, t.id, t.x, t.y, t.w, t.h, t.hits, t.det_index);
        }
        // The continue still runs f++, so frames are counted alike with and without the annotated
        // video.
        if (annotate.empty())
            continue;
        // The writer is opened on the first frame because it needs the picture size. A source that
        // reports no frame rate is written at 10 frames a second.
        if (!writer.isOpened()) {
            const double fps = cap.get(cv::CAP_PROP_FPS) > 0 ? cap.get(cv::CAP_PROP_FPS) : 10.0;
            if (!writer.open(annotate, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, bgr.size())) {
                fprintf(stderr, "dettrack-run: cannot write video %s\n", annotate.c_str());
                dtbased_tk_release(tk);
                return 1;
            }
        }
        // Detections are drawn first, so that the thicker target boxes lie on top. The drawing
        // changes only bgr; the tracker works on the grey copy.
        for (const dtbased_tk_box &b : in_boxes)
            cv::rectangle(bgr, cv::Rect(b.x, b.y, b.w, b.h), cv::Scalar(200, 200, 200), 1);
        for (int i = 0; i < res->count; i++) {
            const dtbased_tk_target &t = res->targets[i];
            cv::rectangle(bgr, cv::Rect(t.x, t.y, t.w, t.h), Colour(t.id), 2);
            // putText takes the lower left corner of the text, so 16 pixels down puts the number
            // inside the box's top edge.
            cv::putText(bgr, std::to_string(t.id), cv::Point(t.x + 2, t.y + 16), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                        Colour(t.id), 2);
        }
        cv::putText(bgr, std::to_string(f), cv::Point(8, 24), cv::FONT_HERSHEY_SIMPLEX, 0.7, cv::Scalar(255, 255, 255),
                    2);
        writer.write(bgr);
    }
    // The tracker is released while the grey buffers it may still point to exist.
    dtbased_tk_release(tk);
    if (out != stdout)
        fclose(out);
    // The summary goes to standard error, which keeps it out of target lines written to standard
    // output.
    fprintf(stderr, "dettrack-run: %d frames\n", f);
    return 0;
}
