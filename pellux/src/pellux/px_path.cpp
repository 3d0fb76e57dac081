/*
 * Puts CAMAPP_ROOT before an absolute path by plain concatenation: /r gives /r/proc/axnu.
 */
#include "px_path.h"

#include <cstdlib>
#include <cstring>

std::string px_path(const char *abs) {
    const char *root = std::getenv("CAMAPP_ROOT");
    if (!root || !*root || std::strcmp(root, "/") == 0 || !abs || abs[0] != '/') return std::string();
    return std::string(root) + abs;
}
