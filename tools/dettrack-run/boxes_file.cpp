/*
 * Turns the text of a boxes file into boxes grouped by frame number. ParseBoxes cuts the text into
 * lines, and ParseBoxLine strips the comment, splits the fields and converts them with strict
 * number helpers. A malformed line does not stop the parse: its number is kept for the caller to
 * report.
 */
#include "boxes_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// The whole string must be a number within a million of zero: "12x" fails because end stops at the
// x. On failure *v is untouched.
bool ToInt(const std::string &s, int *v)
{
    errno = 0;
    char *end = nullptr;
    const long n = strtol(s.c_str(), &end, 10);
    if (errno || end == s.c_str() || *end || n < -1000000 || n > 1000000)
        return false;
    *v = int(n);
    return true;
}

bool ToFloat(const std::string &s, float *v)
{
    errno = 0;
    char *end = nullptr;
    const float f = strtof(s.c_str(), &end);
    if (errno || end == s.c_str() || *end || !std::isfinite(f))
        return false;
    *v = f;
    return true;
}

} // namespace

BoxParse ParseBoxLine(const std::string &line, BoxLine *out)
{
    // Without a '#', find gives npos and substr takes the whole line.
    std::string body = line.substr(0, line.find('#'));
    std::istringstream in(body);
    std::vector<std::string> f;
    for (std::string t; in >> t;)
        f.push_back(t);
    if (f.empty())
        return BoxParse::Empty;
    if (f.size() != 5 && f.size() != 6)
        return BoxParse::Bad;
    BoxLine b{};
    b.score = 1.0f;
    if (!ToInt(f[0], &b.frame) || b.frame < 0 || !ToInt(f[1], &b.x) || !ToInt(f[2], &b.y) || !ToInt(f[3], &b.w) ||
        !ToInt(f[4], &b.h) || (f.size() == 6 && !ToFloat(f[5], &b.score)))
        return BoxParse::Bad;
    *out = b;
    return BoxParse::Box;
}

BoxesFile ParseBoxes(const std::string &text)
{
    BoxesFile file;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
        BoxLine b;
        switch (ParseBoxLine(line, &b)) {
        case BoxParse::Box: file.frames[b.frame].push_back(b); break;
        case BoxParse::Bad: file.bad_lines.push_back(n); break;
        case BoxParse::Empty: break;
        }
    }
    return file;
}
