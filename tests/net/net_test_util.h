// What the real wpa_supplicant makes of a configuration file.
#pragma once
#include <string>

#include "test_support.h"

// The first match of a grep pattern in wpa_supplicant's debug dump of the file
// (parsed inside a network namespace of its own, its control folder moved to
// a temporary one), or "" when it refused the file.
inline std::string SupplicantParse(const std::string &conf, const std::string &pattern)
{
    const std::string copy = conf + ".check";
    int status = 0;
    RunCapture("sed 's#^ctrl_interface=.*#ctrl_interface=" + conf + ".ctrl#' '" + conf + "' > '" + copy + "'",
               &status);
    std::string out = RunCapture("timeout 5 unshare -n /usr/sbin/wpa_supplicant -c '" + copy +
                                     "' -i lo -D wired -dd 2>&1 | grep -m1 -o \"" + pattern + "\"",
                                 &status);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}
