// Detector defaults file "/data/nna_config.json" and the layer's version line.
#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app_log.h"
#include "ei_nna.h"
#include "root_path.h"

namespace {

// Serves detector settings as int, string or float, taking the value from a JSON file first, then
// from the caller, then from a built-in default. The three getters share one lookup, which parses
// the file on first use and keeps the tree in a global. The reset deletes that tree, so the next
// lookup reads the file again. The two memory calls reserve nothing and return 0.
const char *const kVersion = "{9010c52 build at:2023-08-02 10:56:58}";
const char *const kVersion2 = "{e2375e0}";

std::mutex g_parseMutex;
cJSON *g_root; // parsed once, never changed after

// The file with every '#' comment cut off its line; null when missing or
// not JSON (each later lookup tries again).
cJSON *Parse()
{
    FILE *f = fopen(RootPath("/data/nna_config.json").c_str(), "r");
    if (f == nullptr)
        return nullptr;
    std::string text;
    char line[1024];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (char *hash = strchr(line, '#'))
            *hash = '\0';
        text += line;
    }
    fclose(f);
    cJSON *root = cJSON_Parse(text.c_str());
    if (root == nullptr)
        printf("GetJson Root error!\n");
    return root;
}

// The key's item in its section (case-insensitive), or null when absent or null.
cJSON *Lookup(const char *section, const char *key)
{
    static std::once_flag banner;
    std::call_once(banner, EI_NNA_VERSION);
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished tree. The second test, under the lock, stops two first callers from both
    // parsing.
    if (__atomic_load_n(&g_root, __ATOMIC_ACQUIRE) == nullptr) {
        std::lock_guard lock(g_parseMutex);
        if (g_root == nullptr)
            __atomic_store_n(&g_root, Parse(), __ATOMIC_RELEASE);
    }
    cJSON *root = __atomic_load_n(&g_root, __ATOMIC_ACQUIRE);
    if (root == nullptr || section == nullptr || key == nullptr)
        return nullptr;
    // A missing section gives a null object, which cJSON accepts and answers with null, so one
    // test covers both levels.
    cJSON *item = cJSON_GetObjectItem(cJSON_GetObjectItem(root, section), key);
    return cJSON_IsNull(item) ? nullptr : item;
}

// Before main, as the libraries' banners are.
struct Banners {
    Banners()
    {
        for (const char *tag : {"nna_ht", "nna_hfd", "nna_pnv"})
            __android_log_print(2, tag, "[%s] Version: %s %s\n", tag, kVersion, kVersion2);
    }
} g_banners;

} // namespace

void EI_NNA_VERSION(void) { printf("[%s] Version: %s %s\n", "EI_NNA_VERSION", kVersion, kVersion2); }

int EI_NNA_DEFAULT_S32_CONFIG(const char *section, const char *key, int caller, int def)
{
    // A value in the file wins even when it is 0, while a caller's 0 means "not set": with no
    // entry, caller 0 and def 30 give 30.
    if (const cJSON *item = Lookup(section, key))
        return item->valueint;
    return caller != 0 ? caller : def;
}

const char *EI_NNA_DEFAULT_STR_CONFIG(const char *section, const char *key, const char *caller, const char *def)
{
    // The returned text belongs to the parsed tree and is valid only until EI_NNA_DEFAULT_Reset.
    // An item that is not a string falls through to the caller's value.
    if (const cJSON *item = Lookup(section, key))
        if (item->valuestring != nullptr)
            return item->valuestring;
    return caller != nullptr ? caller : def;
}

float EI_NNA_DEFAULT_F32_CONFIG(const char *section, const char *key, float caller, float def)
{
    if (const cJSON *item = Lookup(section, key))
        return float(item->valuedouble);
    return caller != 0.0f ? caller : def;
}

void EI_NNA_DEFAULT_Reset(void)
{
    std::lock_guard lock(g_parseMutex);
    cJSON_Delete(g_root);
    g_root = nullptr;
}

int EI_NNA_MEM_Init(int size)
{
    printf("[%s] NNA_MEM: %d\n", "EI_NNA_MEM_Init", size);
    return 0;
}

int EI_NNA_MEM_DeInit(void) { return 0; }
