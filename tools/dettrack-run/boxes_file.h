// The boxes file of dettrack-run: one detection per line,
// "frame x y w h [score]" (frame numbers from 0, score 1.0 when left out),
// '#' starts a comment, blank lines are skipped.
#pragma once

#include <map>
#include <string>
#include <vector>

struct BoxLine {
    int frame;
    int x, y, w, h;
    float score;
};

enum class BoxParse { Box, Empty, Bad };

// Parses one line; Bad for anything that is not a box or a comment (out of
// range numbers, missing or extra fields, a negative frame).
BoxParse ParseBoxLine(const std::string &line, BoxLine *out);

struct BoxesFile {
    std::map<int, std::vector<BoxLine>> frames;
    std::vector<int> bad_lines; // line numbers (from 1) that were skipped
};

BoxesFile ParseBoxes(const std::string &text);
