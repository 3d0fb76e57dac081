// Small file helpers of the configuration tests.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

// A file that can't be opened gives "", just like an empty one.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &data)
{
    // The temporary stream closes here, so a following ReadFile sees the data.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
