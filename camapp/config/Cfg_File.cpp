#include "Cfg_File.h"

#include <mutex>

#include "app_log.h"
#include "cfg_common.h"

CfgFileLoadResult CfgFileLoad(const char *file, std::span<const CfgFileSection> sections, std::source_location where)
{
    CfgTreeSource from = CfgTreeSource::None;
    cJSON *root = CfgLoadTree(file, from);
    if (root == nullptr)
        return CfgFileLoadResult::Failed;
    // Loaded from the kept copy: the file itself is written again.
    bool repaired = from == CfgTreeSource::Backup;
    for (const CfgFileSection &s : sections) {
        const int defaulted = CfgParseCjson(root, s.name, s.map);
        if (defaulted < 0) {
            // A file from an older firmware: the section gets its defaults
            // rather than whatever the record held.
            AppLogInfo(where.file_name(), where.function_name(), where.line(),
                       "section [%s] missing from %s, defaults loaded.", s.name, file);
            Cfg_LoadDefValue(s.map);
        }
        // A setting the file lacks (or holds out of its range) got its
        // default: written back, so that the file and its kept copy hold
        // what the camera uses.
        repaired = repaired || defaulted != 0;
    }
    Cfg_CJSONDelete(root, nullptr);
    return repaired ? CfgFileLoadResult::Repaired : CfgFileLoadResult::Loaded;
}

void CfgFileLoadDef(std::span<const CfgFileSection> sections)
{
    for (const CfgFileSection &s : sections)
        Cfg_LoadDefValue(s.map);
}

int CfgFileSave(const char *file, std::span<const CfgFileSection> sections, std::source_location where)
{
    // The records are read and written under one lock: a save that read them
    // before another must not write after it (its older copy would stay).
    // Never destroyed: a thread may save while the program exits.
    static std::mutex &saving = *new std::mutex;
    const std::lock_guard lock(saving);
    CfgWriteFailures failures;
    cJSON *root = Cfg_CJsonCreateObject();
    for (const CfgFileSection &s : sections)
        Cfg_AddCjson(root, s.name, s.map);
    char *text = Cfg_CJsonFormatItem(root);
    int rc = text != nullptr ? Cfg_WriteToFile(file, text) : -1;
    Cfg_CJSONDelete(root, text);
    if (rc != 0)
        failures.Say(std::string("CfgWriteToFile ") + file, where.file_name(), where.function_name(), where.line());
    return rc;
}
