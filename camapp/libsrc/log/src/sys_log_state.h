// What OpenLog stores for the upload functions.
#pragma once
#include <string>

struct SysLogFiles {
    std::string dir;   // in the sandbox root
    std::string file;
    std::string uid;
};

SysLogFiles SysLogStoredFiles();
