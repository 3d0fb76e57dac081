#include "cfg_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app_log.h"
#include "root_path.h"
#include "utf8_text.h"
#include "whole_file.h"

namespace {

// Serialises every settings-file write of the process.
std::mutex g_cfg_write_mutex;
// Set (under the mutex) by CfgWritesBlock: the store is being emptied.
bool g_cfg_writes_blocked = false;

constexpr const char *kCfgDir = "/data/config/";
constexpr const char *kDeviceDir = "/data/";

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};

bool StringRowValid(const CfgMapItem *row)
{
    if (row->addr == nullptr || row->max <= 1) {
        APP_LOG_ERROR("if type is string, addr can't be null and the upper limit must greater than 1.");
        return false;
    }
    return true;
}

// The key of a text's marked form: its bytes as hex digits.
constexpr char kBytesKey[] = "hex";

std::string ToHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    return hex;
}

// The bytes of a marked text; false for anything but pairs of hex digits.
bool FromHex(const cJSON *hex, std::string *bytes)
{
    if (!cJSON_IsString(hex) || hex->valuestring == nullptr)
        return false;
    const std::string text = hex->valuestring;
    if (text.size() % 2 != 0 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2)
        bytes->push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
}

void CopyString(char *dst, double size, const char *text)
{
    size_t n = static_cast<size_t>(size);
    strncpy(dst, text != nullptr ? text : "", n - 1);
    dst[n - 1] = '\0';
}

bool IsIntegerType(uint32_t type) { return type <= CFG_TYPE_INT8; }

int64_t ReadInteger(uint32_t type, const void *p)
{
    switch (type) {
    case CFG_TYPE_UINT32: return *static_cast<const uint32_t *>(p);
    case CFG_TYPE_UINT16: return *static_cast<const uint16_t *>(p);
    case CFG_TYPE_UINT8: return *static_cast<const uint8_t *>(p);
    case CFG_TYPE_INT32: return *static_cast<const int32_t *>(p);
    case CFG_TYPE_INT16: return *static_cast<const int16_t *>(p);
    default: return *static_cast<const int8_t *>(p);
    }
}

// Stores with the field's width (the value is already range-checked).
void WriteInteger(uint32_t type, void *p, int64_t v)
{
    switch (type) {
    case CFG_TYPE_UINT32: *static_cast<uint32_t *>(p) = static_cast<uint32_t>(v); break;
    case CFG_TYPE_UINT16: *static_cast<uint16_t *>(p) = static_cast<uint16_t>(v); break;
    case CFG_TYPE_UINT8: *static_cast<uint8_t *>(p) = static_cast<uint8_t>(v); break;
    case CFG_TYPE_INT32: *static_cast<int32_t *>(p) = static_cast<int32_t>(v); break;
    case CFG_TYPE_INT16: *static_cast<int16_t *>(p) = static_cast<int16_t>(v); break;
    default: *static_cast<int8_t *>(p) = static_cast<int8_t>(v); break;
    }
}

// The row's default, converted as its type says, into out (the row's own
// field or a caller's buffer of the same layout).
void ConvertDefault(const CfgMapItem *row, void *out)
{
    const char *def = row->defVal != nullptr ? row->defVal : "";
    switch (row->type) {
    case CFG_TYPE_UINT32:
    case CFG_TYPE_UINT16:
    case CFG_TYPE_UINT8:
        WriteInteger(row->type, out, static_cast<int64_t>(strtoul(def, nullptr, 0)));
        break;
    case CFG_TYPE_INT32:
    case CFG_TYPE_INT16:
    case CFG_TYPE_INT8:
        WriteInteger(row->type, out, static_cast<int64_t>(strtol(def, nullptr, 0)));
        break;
    case CFG_TYPE_FLOAT:
        *static_cast<float *>(out) = static_cast<float>(strtod(def, nullptr));
        break;
    case CFG_TYPE_STRING:
        CopyString(static_cast<char *>(out), row->max, def);
        break;
    case CFG_TYPE_WEEK_SLICE: {
        auto *slices = static_cast<CfgTimeSlice *>(out);
        for (int i = 0; i < CFG_WEEK_SLICES; i++)
            slices[i] = {0, 0, 23, 59};
        break;
    }
    case CFG_TYPE_WEEK_MASK: {
        auto *words = static_cast<uint32_t *>(out);
        for (int i = 0; i < CFG_WEEK_MASK_WORDS; i++)
            words[i] = static_cast<uint32_t>(strtoul("4294967295", nullptr, 0));
        break;
    }
    default:
        break;
    }
}

bool RowUsable(const CfgMapItem *row)
{
    if (row->type > CFG_TYPE_WEEK_MASK) {
        APP_LOG_ERROR("unknown data type in map definition!");
        return false;
    }
    if (row->type == CFG_TYPE_STRING)
        return StringRowValid(row);
    return row->addr != nullptr;
}

// Pass phrases and cloud tokens never reach a log in the clear.
bool IsSecretKey(const char *name)
{
    const char *const marks[] = {"Pwd", "Passwd", "etk", "Token"};
    for (const char *m : marks)
        if (strstr(name, m) != nullptr)
            return true;
    return false;
}

bool OutOfRange(const CfgMapItem *row, double v) { return v > row->max || v < row->min; }

// A number the load refuses for the row's default, other than that default
// (some rows' defaults lie outside their range: a file holding one holds
// what is loaded).
bool RefusedForDefault(const CfgMapItem *row, double v)
{
    return OutOfRange(row, v) && v != strtod(row->defVal != nullptr ? row->defVal : "", nullptr);
}

// Numbers are printed as integers when integral, else in fixed notation with
// six decimals (cJSON's own printer uses up to 17 significant digits).
cJSON *NumberItem(double v)
{
    char text[400];
    if (v == std::floor(v) && std::fabs(v) < 1e18)
        snprintf(text, sizeof(text), "%.0f", v + 0.0);
    else
        snprintf(text, sizeof(text), "%f", v);
    return cJSON_CreateRaw(text);
}

cJSON *RowToJson(const CfgMapItem *row)
{
    if (IsIntegerType(row->type)) {
        int64_t v = ReadInteger(row->type, row->addr);
        if (OutOfRange(row, static_cast<double>(v))) {
            uint64_t def = 0;
            ConvertDefault(row, &def);
            v = ReadInteger(row->type, &def);
        }
        return NumberItem(static_cast<double>(v));
    }
    switch (row->type) {
    case CFG_TYPE_FLOAT: {
        float v = *static_cast<const float *>(row->addr);
        // A NaN or infinity would make the file unreadable JSON.
        if (!std::isfinite(v) || OutOfRange(row, v))
            ConvertDefault(row, &v);
        return NumberItem(v);
    }
    case CFG_TYPE_STRING: {
        // The file keeps what a load keeps (max - 1 characters); a field
        // without its terminator is never read past.
        const char *field = static_cast<const char *>(row->addr);
        std::string text(field, strnlen(field, static_cast<size_t>(row->max) - 1));
        if (Utf8TextValid(text.data(), text.size()))
            return cJSON_CreateString(text.c_str());
        // Bytes that are not UTF-8 text (a router's GBK name, the PC tool's
        // GB2312 camera name) in a string would make the file no JSON:
        // marked as {"hex": "..."}, which gives them back exact.
        cJSON *marked = cJSON_CreateObject();
        cJSON_AddStringToObject(marked, kBytesKey, ToHex(text).c_str());
        return marked;
    }
    case CFG_TYPE_WEEK_SLICE: {
        cJSON *array = cJSON_CreateArray();
        const auto *slices = static_cast<const CfgTimeSlice *>(row->addr);
        for (int i = 0; i < CFG_WEEK_SLICES; i++) {
            char text[64];
            snprintf(text, sizeof(text), "%d:%d-%d:%d", slices[i].startHour, slices[i].startMin,
                     slices[i].endHour, slices[i].endMin);
            cJSON_AddItemToArray(array, cJSON_CreateString(text));
        }
        return array;
    }
    default: {
        cJSON *array = cJSON_CreateArray();
        const auto *words = static_cast<const uint32_t *>(row->addr);
        for (int i = 0; i < CFG_WEEK_MASK_WORDS; i++) {
            char text[16];
            snprintf(text, sizeof(text), "%u", words[i]);
            cJSON_AddItemToArray(array, cJSON_CreateString(text));
        }
        return array;
    }
    }
}

// The member a row reads: when several rows share a key, the n-th of them
// takes the n-th member of that name, or the first when there are fewer.
cJSON *FindMember(const CfgMapItem *map, const CfgMapItem *row, cJSON *section)
{
    int nth = 0;
    for (const CfgMapItem *p = map; p != row; p++)
        if (strcmp(p->name, row->name) == 0)
            nth++;
    cJSON *first = nullptr;
    cJSON *child = nullptr;
    int seen = 0;
    cJSON_ArrayForEach(child, section) {
        if (child->string == nullptr || strcmp(child->string, row->name) != 0)
            continue;
        if (first == nullptr)
            first = child;
        if (seen++ == nth)
            return child;
    }
    return first;
}

// Loads one member into its row's field; false when the member has a JSON
// type the row cannot take. A number out of the row's range loads the
// default instead (*defaulted set when the number was not that default).
bool JsonToRow(const CfgMapItem *row, const cJSON *item, bool *defaulted)
{
    if (IsIntegerType(row->type)) {
        if (!cJSON_IsNumber(item))
            return false;
        // valueint is the number saturated to the int range.
        *defaulted = RefusedForDefault(row, item->valueint);
        if (OutOfRange(row, item->valueint))
            ConvertDefault(row, row->addr);
        else
            WriteInteger(row->type, row->addr, item->valueint);
        return true;
    }
    switch (row->type) {
    case CFG_TYPE_FLOAT:
        if (!cJSON_IsNumber(item))
            return false;
        if (!std::isfinite(item->valuedouble) || OutOfRange(row, item->valuedouble)) {
            *defaulted = !std::isfinite(item->valuedouble) || RefusedForDefault(row, item->valuedouble);
            ConvertDefault(row, row->addr);
        } else {
            *static_cast<float *>(row->addr) = static_cast<float>(item->valuedouble);
        }
        return true;
    case CFG_TYPE_STRING: {
        // A string as files have always held it (raw bytes included), or
        // the marked bytes of a text that is not UTF-8.
        std::string bytes;
        if (cJSON_IsString(item) && item->valuestring != nullptr)
            bytes = item->valuestring;
        else if (!FromHex(cJSON_GetObjectItemCaseSensitive(item, kBytesKey), &bytes))
            return false;
        CopyString(static_cast<char *>(row->addr), row->max, bytes.c_str());
        return true;
    }
    case CFG_TYPE_WEEK_SLICE: {
        if (!cJSON_IsArray(item))
            return false;
        auto *slices = static_cast<CfgTimeSlice *>(row->addr);
        int next = 0;
        for (int i = 0; i < CFG_WEEK_SLICES && next < CFG_WEEK_SLICES; i++) {
            const cJSON *e = cJSON_GetArrayItem(item, i);
            if (!cJSON_IsString(e) || e->valuestring == nullptr)
                continue;
            CfgTimeSlice &s = slices[next++];
            sscanf(e->valuestring, "%d:%d-%d:%d", &s.startHour, &s.startMin, &s.endHour, &s.endMin);
        }
        return true;
    }
    default: {
        if (!cJSON_IsArray(item))
            return false;
        auto *words = static_cast<uint32_t *>(row->addr);
        int next = 0;
        for (int i = 0; i < CFG_WEEK_MASK_WORDS; i++) {
            const cJSON *e = cJSON_GetArrayItem(item, i);
            if (!cJSON_IsString(e) || e->valuestring == nullptr)
                continue;
            words[next++] = static_cast<uint32_t>(strtoul(e->valuestring, nullptr, 0));
        }
        return true;
    }
    }
}

thread_local CfgWriteFailures *t_failures = nullptr;

// A write that failed at step: told to the listener of this thread, else
// logged. errno is err again on return; -1.
int WriteFailed(const char *step, const std::string &path, int err)
{
    if (t_failures != nullptr)
        t_failures->Note(path, err);
    else
        APP_ELOG_ERROR("%s %s failed: %s", step, path.c_str(), strerror(err));
    errno = err;
    return -1;
}

// Creates (or tightens) the settings folder: it holds secrets.
int PrepareCfgDir()
{
    std::string dir = RootPath(kCfgDir);
    if (access(dir.c_str(), F_OK) != 0) {
        APP_LOG_INFO("to create cfg dir: %s", dir.c_str());
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return WriteFailed("mkdir", dir, errno);
    }
    chmod(dir.c_str(), 0700);
    return 0;
}

// Whole-file replace: the old file stays intact until the new one is on
// disk, so a crash or power cut never leaves a truncated settings file.
// Without `durable` nothing waits for the disk (a spare copy: the file it
// copies was just written durably).
int WriteFileAtomic(const std::string &path, const void *data, size_t len, bool durable = true)
{
    std::lock_guard<std::mutex> lock(g_cfg_write_mutex);
    if (g_cfg_writes_blocked) {
        APP_LOG_ERROR("settings store closed for the factory reset: %s not written", path.c_str());
        if (t_failures != nullptr)
            t_failures->Note(path, ECANCELED);
        return -1;
    }
    // A failure is the temporary's: the file itself stays as it was.
    if (WriteFileWhole(path, data, len, 0600, durable) != 0)
        return WriteFailed("write", path + kWholeWriteSuffix, errno != 0 ? errno : EIO);
    return 0;
}

// The file's bytes and a NUL after them (*sizeOut: their number, may be null).
// Only a regular file is read, and its open never waits: a FIFO put in a
// file's place would otherwise hold the start until something wrote to it.
char *ReadWholeFile(const char *path, size_t *sizeOut = nullptr)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        APP_LOG_ERROR(" fopen error ");
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        APP_LOG_ERROR("%s is not a regular file", path);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<FILE, FileCloser> fp(fdopen(fd, "rb"));
    if (!fp) {
        APP_LOG_ERROR(" fopen error ");
        close(fd);
        return nullptr;
    }
    if (fseek(fp.get(), 0, SEEK_END) != 0) {
        APP_LOG_ERROR("%s %d fseek error", __func__, __LINE__);
        return nullptr;
    }
    long size = ftell(fp.get());
    if (size < 0 || fseek(fp.get(), 0, SEEK_SET) != 0) {
        APP_LOG_ERROR("%s %d fseek error", __func__, __LINE__);
        return nullptr;
    }
    char *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (text == nullptr) {
        APP_LOG_ERROR(" malloc error ");
        return nullptr;
    }
    if (fread(text, 1, static_cast<size_t>(size), fp.get()) != static_cast<size_t>(size)) {
        APP_LOG_ERROR("%s %d fread error", __func__, __LINE__);
        free(text);
        return nullptr;
    }
    text[size] = '\0';
    if (sizeOut != nullptr)
        *sizeOut = static_cast<size_t>(size);
    return text;
}

// Splits "a.b[2]" paths; false when the path breaks the limits.
struct PathStep {
    char name[20];
    int index;  // -1 when none
};

bool ParsePath(const char *path, PathStep *steps, int *count)
{
    constexpr int kMaxSteps = 10;
    *count = 0;
    const char *p = path;
    while (*p != '\0') {
        if (*count == kMaxSteps)
            return false;
        PathStep &s = steps[(*count)++];
        size_t n = strcspn(p, ".[");
        if (n == 0 || n >= sizeof(s.name))
            return false;
        memcpy(s.name, p, n);
        s.name[n] = '\0';
        s.index = -1;
        p += n;
        if (*p == '[') {
            char *end = nullptr;
            long idx = strtol(p + 1, &end, 10);
            if (end == p + 1 || *end != ']' || idx < 0)
                return false;
            s.index = static_cast<int>(idx);
            p = end + 1;
        }
        if (*p == '.')
            p++;
        else if (*p != '\0')
            return false;
    }
    return *count > 0;
}

cJSON *FindPath(cJSON *root, const char *path)
{
    if (root == nullptr || path == nullptr)
        return nullptr;
    PathStep steps[10];
    int count = 0;
    if (!ParsePath(path, steps, &count))
        return nullptr;
    cJSON *item = root;
    for (int i = 0; i < count && item != nullptr; i++) {
        item = cJSON_GetObjectItemCaseSensitive(item, steps[i].name);
        if (item != nullptr && steps[i].index >= 0)
            item = cJSON_GetArrayItem(item, steps[i].index);
    }
    return item;
}

} // namespace

cJSON *CfgDataToCjsonByMap(const CfgMapItem *map)
{
    cJSON *obj = cJSON_CreateObject();
    for (const CfgMapItem *row = map; row->name != nullptr; row++) {
        if (!RowUsable(row))
            continue;
        cJSON_AddItemToObject(obj, row->name, RowToJson(row));
    }
    return obj;
}

int CfgCjsonToDataByMap(const CfgMapItem *map, cJSON *section)
{
    int defaulted = 0;
    for (const CfgMapItem *row = map; row->name != nullptr; row++) {
        if (!RowUsable(row))
            continue;
        cJSON *item = FindMember(map, row, section);
        bool outOfRange = false;
        if (item == nullptr) {
            APP_LOG_INFO("[%s] cjson get failed.", row->name);
            ConvertDefault(row, row->addr);
            defaulted++;
        } else if (!JsonToRow(row, item, &outOfRange)) {
            APP_LOG_INFO("[%s] has the wrong JSON type, default loaded.", row->name);
            ConvertDefault(row, row->addr);
            defaulted++;
        } else if (outOfRange) {
            defaulted++;
        }
    }
    return defaulted;
}

int CfgParseCjson(cJSON *root, const char *section, const CfgMapItem *map)
{
    cJSON *obj = cJSON_GetObjectItemCaseSensitive(root, section);
    if (!cJSON_IsObject(obj))
        return -1;
    return CfgCjsonToDataByMap(map, obj);
}

int CfgAddCjson(cJSON *root, const char *section, const CfgMapItem *map)
{
    cJSON_AddItemToObject(root, section, CfgDataToCjsonByMap(map));
    return 0;
}

int CfgLoadDefValue(const CfgMapItem *map)
{
    for (const CfgMapItem *row = map; row->name != nullptr; row++)
        if (RowUsable(row))
            ConvertDefault(row, row->addr);
    return 0;
}

int CfgSave(const char *name, const char *section, const CfgMapItem *map)
{
    CfgWriteFailures failures;
    cJSON *root = cJSON_CreateObject();
    CfgAddCjson(root, section, map);
    char *text = cJSON_Print(root);
    int rc = text != nullptr ? CfgWriteToFile(name, text) : -1;
    cJSON_Delete(root);
    free(text);
    if (rc != 0)
        failures.Say(std::string("CfgSave ") + name, __FILE__, __func__, __LINE__);
    return rc;
}

int CfgLoad(const char *name, const char *section, const CfgMapItem *map)
{
    CfgTreeSource from = CfgTreeSource::None;
    if (cJSON *root = CfgLoadTree(name, from)) {
        int rc = CfgParseCjson(root, section, map);
        cJSON_Delete(root);
        if (rc >= 0) {
            // The file then holds what was loaded.
            if (from == CfgTreeSource::Backup || rc > 0)
                CfgSave(name, section, map);
            return 0;
        }
        // A file from an older firmware without this section.
        APP_LOG_INFO("section [%s] missing from %s, defaults loaded.", section, name);
    }
    CfgLoadDefValue(map);
    CfgSave(name, section, map);
    return 0;
}

namespace {

// Whether take accepts the file at path (false too when it cannot be read).
bool TakeFileAt(const std::string &path, const std::function<bool(const char *, size_t)> &take)
{
    size_t size = 0;
    char *data = ReadWholeFile(path.c_str(), &size);
    const bool taken = data != nullptr && take(data, size);
    free(data);
    return taken;
}

// True while the data folders hold no settings file, kept copy or damaged
// file yet: a camera that never saved any.
bool NothingStoredYet()
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(RootPath(kCfgDir), ec))
        if (entry.is_regular_file(ec))
            return false;
    return access(CfgFilePath("DeviceCfg.CFG").c_str(), F_OK) != 0;
}

// A first start finds every file missing, and that is normal: said once for
// them all. A file missing on a later start is said for that file.
void SayAbsent(const std::string &path)
{
    static std::mutex lock;
    static std::string firstStartRoot; // the root whose first start was said
    std::lock_guard guard(lock);
    const std::string root = RootDir();
    if (root == firstStartRoot)
        return;
    if (NothingStoredYet()) {
        firstStartRoot = root;
        APP_LOG_INFO("first start: no settings stored yet, each file starts from its defaults");
        return;
    }
    APP_LOG_INFO("%s not there yet: defaults", path.c_str());
}

} // namespace

CfgTreeSource CfgLoadKept(const char *name, const std::function<bool(const char *data, size_t size)> &take)
{
    if (name == nullptr || PrepareCfgDir() != 0)
        return CfgTreeSource::None;
    const std::string path = CfgFilePath(name), bak = path + ".bak";
    const bool present = access(path.c_str(), F_OK) == 0;
    if (present) {
        if (TakeFileAt(path, take))
            return CfgTreeSource::File;
        // The damaged file stays as evidence; the next save writes a new one.
        std::string bad = path + ".bad";
        if (rename(path.c_str(), bad.c_str()) == 0)
            APP_LOG_ERROR("%s cannot be read as settings: moved aside to %s", path.c_str(), bad.c_str());
        else
            APP_LOG_ERROR("%s cannot be read as settings", path.c_str());
    }
    if (access(bak.c_str(), F_OK) == 0) {
        if (TakeFileAt(bak, take)) {
            APP_LOG_ERROR("%s: loaded the copy kept at its last save", path.c_str());
            return CfgTreeSource::Backup;
        }
        APP_LOG_ERROR("%s cannot be read as settings either: defaults", bak.c_str());
    } else if (!present) {
        SayAbsent(path);
    }
    return CfgTreeSource::None;
}

cJSON *CfgLoadTree(const char *name, CfgTreeSource &from)
{
    // A settings file holds one JSON object; anything else is damage.
    cJSON *root = nullptr;
    from = CfgLoadKept(name, [&root](const char *text, size_t) {
        root = cJSON_Parse(text);
        if (root != nullptr && !cJSON_IsObject(root)) {
            cJSON_Delete(root);
            root = nullptr;
        }
        return root != nullptr;
    });
    return root;
}

std::string CfgFilePath(const char *name)
{
    char path[100];
    snprintf(path, sizeof(path), "%s%s", strstr(name, "DeviceCfg.CFG") != nullptr ? kDeviceDir : kCfgDir, name);
    return RootPath(path);
}

int CfgWriteDataToFile(const char *name, const void *data, size_t len)
{
    if (name == nullptr || data == nullptr)
        return -1;
    std::string path = CfgFilePath(name);
    APP_LOG_INFO("to save %s", path.c_str());
    if (PrepareCfgDir() != 0)
        return -1;
    return WriteFileAtomic(path, data, len);
}

void CfgRemoveLeftovers()
{
    // A write cut short (a kill, a power cut) leaves its temporary; the file
    // it was to replace is whole, old or new. The identity files beside the
    // settings are written the same way.
    std::lock_guard<std::mutex> lock(g_cfg_write_mutex);
    for (const char *folder : {kCfgDir, kDeviceDir, "/data/uid_mac/"})
        for (const std::string &path : RemoveWholeWriteLeftovers(RootPath(folder)))
            APP_LOG_INFO("%s: left by a write cut short, removed", path.c_str());
}

void CfgWritesBlock()
{
    std::lock_guard<std::mutex> lock(g_cfg_write_mutex);
    g_cfg_writes_blocked = true;
}

int CfgWriteKept(const char *name, const void *data, size_t len)
{
    if (CfgWriteDataToFile(name, data, len) != 0)
        return -1;
    // The copy a damaged file is restored from.
    return WriteFileAtomic(CfgFilePath(name) + ".bak", data, len, false);
}

int CfgWriteToFile(const char *name, const char *text)
{
    return text != nullptr ? CfgWriteKept(name, text, strlen(text)) : -1;
}

char *CfgReadFromFile(const char *name)
{
    if (name == nullptr || PrepareCfgDir() != 0)
        return nullptr;
    std::string path = CfgFilePath(name);
    printf("to load %s\n", path.c_str());
    return ReadWholeFile(path.c_str());
}

CfgWriteFailures::CfgWriteFailures() : outer_(t_failures) { t_failures = this; }

CfgWriteFailures::~CfgWriteFailures() { t_failures = outer_; }

void CfgWriteFailures::Note(const std::string &path, int error)
{
    if (Failed())
        return;
    path_ = path;
    error_ = error;
}

void CfgWriteFailures::Say(const std::string &what, const char *file, const char *func, int line)
{
    if (outer_ != nullptr)
        outer_->Note(Failed() ? path_ : what, Failed() ? error_ : EIO);
    else if (Failed())
        AppElogError(file, func, line, "%s error: %s: %s.", what.c_str(), path_.c_str(), strerror(error_));
    else
        AppElogError(file, func, line, "%s error.", what.c_str());
}

bool CfgValueFits(const CfgMapItem *map, const void *field, double value)
{
    for (const CfgMapItem *row = map; row != nullptr && row->name != nullptr; row++)
        if (row->addr == field)
            return value >= row->min && value <= row->max;
    return true;
}

int CfgGetDefByName(const CfgMapItem *map, const char *key, void *out)
{
    if (map == nullptr || key == nullptr || out == nullptr) {
        APP_ELOG_ERROR("param error!");
        return -1;
    }
    for (const CfgMapItem *row = map; row->name != nullptr; row++) {
        if (strcmp(row->name, key) != 0)
            continue;
        if (row->type > CFG_TYPE_WEEK_MASK || (row->type == CFG_TYPE_STRING && row->max <= 1))
            return -1;
        ConvertDefault(row, out);
        return 0;
    }
    return -1;
}

void CfgPrintMap(const CfgMapItem *map)
{
    for (const CfgMapItem *row = map; row->name != nullptr; row++) {
        if (!RowUsable(row))
            continue;
        switch (row->type) {
        case CFG_TYPE_UINT32:
        case CFG_TYPE_UINT16:
        case CFG_TYPE_UINT8:
            __android_log_print(4, "common", "%s : %u \n", row->name,
                                static_cast<unsigned>(ReadInteger(row->type, row->addr)));
            break;
        case CFG_TYPE_INT32:
        case CFG_TYPE_INT16:
        case CFG_TYPE_INT8:
            __android_log_print(4, "common", "%s : %d \n", row->name,
                                static_cast<int>(ReadInteger(row->type, row->addr)));
            break;
        case CFG_TYPE_FLOAT:
            __android_log_print(4, "common", "%s : %f \n", row->name, *static_cast<const float *>(row->addr));
            break;
        case CFG_TYPE_STRING:
            if (IsSecretKey(row->name))
                __android_log_print(4, "common", "%s : *** \n", row->name);
            else
                __android_log_print(4, "common", "%s : %.*s \n", row->name, static_cast<int>(row->max),
                                    static_cast<const char *>(row->addr));
            break;
        case CFG_TYPE_WEEK_SLICE: {
            const auto *s = static_cast<const CfgTimeSlice *>(row->addr);
            std::string text = std::string(row->name) + " : [\n";
            for (int d = 0; d < 7; d++) {
                char line[256];
                int n = snprintf(line, sizeof(line), "    date %d: ", d);
                for (int k = 0; k < 4; k++) {
                    const CfgTimeSlice &t = s[4 * d + k];
                    n += snprintf(line + n, sizeof(line) - n, "%d:%d - %d:%d, ", t.startHour, t.startMin,
                                  t.endHour, t.endMin);
                }
                text += line;
                text += "\n";
            }
            text += "]\n";
            __android_log_print(4, "common", "%s", text.c_str());
            break;
        }
        default: {
            const auto *w = static_cast<const uint32_t *>(row->addr);
            std::string text = std::string(row->name) + " : [\n";
            for (int d = 0; d < 7; d++) {
                char line[128];
                snprintf(line, sizeof(line), "    date %d: %u, %u, %u, \n", d, w[3 * d], w[3 * d + 1],
                         w[3 * d + 2]);
                text += line;
            }
            text += "]\n";
            __android_log_print(4, "common", "%s", text.c_str());
            break;
        }
        }
    }
}

int is_in_schedule_slice(const uint32_t *mask)
{
    if (mask == nullptr)
        return 0;
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    uint32_t word = mask[3 * tm.tm_wday + tm.tm_hour / 8];
    int bit = 4 * (tm.tm_hour % 8) + tm.tm_min / 15;
    return (word >> bit) & 1u;
}

void timepoint_to_u64(const CfgTimeSlice *slice, uint64_t *start, uint64_t *end)
{
    char text[32];
    snprintf(text, sizeof(text), "%02d%02d", slice->startHour, slice->startMin);
    *start = strtoull(text, nullptr, 10);
    snprintf(text, sizeof(text), "%02d%02d", slice->endHour, slice->endMin);
    *end = strtoull(text, nullptr, 10);
}

int is_in_schedule_timepoint(const CfgTimeSlice *slices)
{
    if (slices == nullptr)
        return 0;
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    uint64_t hhmm = static_cast<uint64_t>(tm.tm_hour * 100 + tm.tm_min);
    for (int k = 0; k < 4; k++) {
        uint64_t start = 0, end = 0;
        timepoint_to_u64(&slices[4 * tm.tm_wday + k], &start, &end);
        if (start <= hhmm && hhmm <= end)
            return 1;
    }
    return 0;
}

int is_file_exist(const char *path)
{
    if (path == nullptr)
        return -1;
    return access(path, F_OK) == 0 ? 0 : -1;
}

cJSON *cJSON_ReadFile(const char *path)
{
    if (path == nullptr)
        return nullptr;
    char *text = ReadWholeFile(path);
    if (text == nullptr)
        return nullptr;
    cJSON *root = cJSON_Parse(text);
    free(text);
    return root;
}

int cJSON_WriteFile(const char *path, cJSON *root)
{
    if (path == nullptr || root == nullptr)
        return -1;
    char *text = cJSON_Print(root);
    if (text == nullptr)
        return -1;
    int rc = WriteFileAtomic(path, text, strlen(text));
    free(text);
    return rc;
}

int cJosn_Read_Int(cJSON *obj, const char *key)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return item != nullptr ? item->valueint : -1;
}

char *cJosn_Read_String(cJSON *obj, const char *key)
{
    cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

void *cJSON_GetItemValue(cJSON *root, const char *path)
{
    cJSON *item = FindPath(root, path);
    if (cJSON_IsString(item))
        return item->valuestring;
    if (cJSON_IsNumber(item))
        return &item->valuedouble;
    return nullptr;
}

int cJSON_SetItemValue(cJSON *root, const char *path, const void *value)
{
    cJSON *item = FindPath(root, path);
    if (item == nullptr || value == nullptr)
        return -1;
    if (cJSON_IsString(item))
        return cJSON_SetValuestring(item, static_cast<const char *>(value)) != nullptr ? 0 : -1;
    if (cJSON_IsNumber(item)) {
        cJSON_SetNumberValue(item, *static_cast<const double *>(value));
        return 0;
    }
    return -1;
}
