#include "tf_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app_log.h"

namespace fs = std::filesystem;

namespace {

// The names of root's entries of one kind, sorted.
std::vector<std::string> SortedNames(const char *root, bool folders, bool *readable)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    *readable = !ec;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec)
            break;
        if (folders ? fs::is_directory(st) : fs::is_regular_file(st))
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Digits(const char *s, int n, int *value)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

} // namespace

bool Second2time(time_t seconds, struct tm *out) { return out != nullptr && localtime_r(&seconds, out) != nullptr; }

std::string TFFILE_GetDayDir(time_t seconds)
{
    struct tm t {};
    if (!Second2time(seconds, &t))
        return {};
    char name[40];
    snprintf(name, sizeof name, "%4d%2d%2d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return name;
}

int TFFILE_HasFile(const char *path)
{
    if (path == nullptr) {
        APP_LOG_ERROR("TFFILE_HasFile ...null ");
        return 0;
    }
    return access(path, F_OK) == 0 ? 1 : 0;
}

int TFFILE_GetLocaltime()
{
    struct tm t {};
    if (!Second2time(time(nullptr), &t))
        return 0;
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

int TFFILE_RemoveFile(const char *path)
{
    struct stat st {};
    if (path == nullptr || lstat(path, &st) != 0 || S_ISDIR(st.st_mode) || unlink(path) != 0)
        return 0;
    APP_LOG_INFO("[%s]unlink file %s\n", __func__, path);
    return 1;
}

int TFFILE_RemoveDir(const char *path)
{
    std::error_code ec;
    if (path == nullptr || !fs::is_directory(fs::symlink_status(path, ec)))
        return 0;
    fs::remove_all(path, ec);
    return !ec && !fs::exists(fs::symlink_status(path, ec)) ? 1 : 0;
}

int TFFILE_PareFileName(const char *name, int *startSec, int *duration, char *type)
{
    if (name == nullptr || startSec == nullptr || duration == nullptr || type == nullptr || strlen(name) != 17)
        return -1;
    int hh, mm, ss, dur;
    if (!Digits(name, 2, &hh) || !Digits(name + 2, 2, &mm) || !Digits(name + 4, 2, &ss) || name[6] != '-' ||
        !Digits(name + 7, 4, &dur) || name[11] != '-' || !isalpha(static_cast<unsigned char>(name[12])) ||
        name[13] != '.' || hh > 23 || mm > 59 || ss > 59)
        return -1;
    *startSec = hh * 3600 + mm * 60 + ss;
    *duration = dur;
    *type = name[12];
    return 0;
}

int TFFILE_MakeDir(const char *path)
{
    if (path == nullptr || *path == '\0')
        return -1;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!fs::is_directory(path, ec)) {
        APP_LOG_ERROR("..create dir[%s] err!\n", path);
        return -1;
    }
    return 0;
}

int TFFILE_GetOldDir(const char *root, std::string *day, std::string *hour)
{
    bool readable = false;
    const std::vector<std::string> days =
        root != nullptr ? SortedNames(root, true, &readable) : std::vector<std::string>{};
    if (days.empty() || day == nullptr || hour == nullptr)
        return -1;
    *day = days.front();
    const std::vector<std::string> hours = SortedNames((std::string(root) + "/" + *day).c_str(), true, &readable);
    hour->clear();
    if (hours.empty())
        return -2;
    *hour = hours.front();
    APP_LOG_INFO("get old hour:%s\n", hour->c_str());
    return 0;
}

int TFFILE_RemoveOldfile(const char *dir, int count)
{
    bool readable = false;
    const std::vector<std::string> files =
        dir != nullptr ? SortedNames(dir, false, &readable) : std::vector<std::string>{};
    if (!readable)
        return -1;
    int removed = 0;
    for (const std::string &f : files) {
        if (removed >= count)
            break;
        removed += TFFILE_RemoveFile((std::string(dir) + "/" + f).c_str());
    }
    std::error_code ec;
    if (fs::is_empty(dir, ec) && !ec)
        fs::remove(dir, ec);
    sync();
    return removed;
}

int Tfcard_CheckRecType(int bits)
{
    for (int bit : {8, 4, 2})
        if (bits & bit)
            return bit;
    return bits & 1;
}

const char *Tfcard_GetRecType(int bits)
{
    switch (Tfcard_CheckRecType(bits)) {
    case 8: return "R";
    case 4: return "A";
    case 2: return "M";
    case 1: return "T";
    default: return "U";
    }
}

namespace {

struct FileStore {
    std::mutex mutex;
    std::string clipRoot; // empty until TsFileStore_Init
    struct Slot {
        std::string path; // empty: unused
        int clipId = 0;
    } slots[TS_FILE_STORE_SLOTS];
    int next = 0;
};

FileStore g_store;

} // namespace

void TsFileStore_Init(const char *clipRoot)
{
    std::lock_guard<std::mutex> lock(g_store.mutex);
    g_store.clipRoot = clipRoot != nullptr ? clipRoot : "";
    for (auto &slot : g_store.slots)
        slot = {};
    g_store.next = 0;
}

int FileStore_Write(const char *path, int clipId)
{
    std::lock_guard<std::mutex> lock(g_store.mutex);
    if (path == nullptr || *path == '\0' || g_store.clipRoot.empty()) {
        APP_LOG_ERROR("Ts file store error! ");
        return -1;
    }
    FileStore::Slot &slot = g_store.slots[g_store.next];
    if (!slot.path.empty()) {
        TFFILE_RemoveFile(slot.path.c_str());
        if (slot.clipId < clipId)
            TFFILE_RemoveDir((g_store.clipRoot + "/" + std::to_string(slot.clipId)).c_str());
    }
    slot.path = path;
    slot.clipId = clipId;
    g_store.next = (g_store.next + 1) % TS_FILE_STORE_SLOTS;
    return 0;
}
