#include "Cfg_File.h"

#include "app_log.h"

CfgFileLoadResult CfgFileLoad(const char *file, std::span<const CfgFileSection> sections, std::source_location where)
{
    char *text = Cfg_ReadFromFile(file);
    if (text == nullptr) {
        AppLogError(where.file_name(), where.function_name(), where.line(),
                    "load %s error, so to load default cfg param.", file);
        return CfgFileLoadResult::Failed;
    }
    cJSON *root = Cfg_CJSONParse(text);
    if (root == nullptr) {
        AppLogError(where.file_name(), where.function_name(), where.line(), "Error before: Cfg_CJSONParse");
        Cfg_CJSONDelete(nullptr, text);
        return CfgFileLoadResult::Failed;
    }
    bool repaired = false;
    for (const CfgFileSection &s : sections) {
        if (Cfg_ParseCJsontoStruct(root, s.name, s.map) == 0) {
            // A file from an older firmware: the section gets its defaults
            // rather than whatever the record held.
            AppLogInfo(where.file_name(), where.function_name(), where.line(),
                       "section [%s] missing from %s, defaults loaded.", s.name, file);
            Cfg_LoadDefValue(s.map);
            repaired = true;
        }
    }
    Cfg_CJSONDelete(root, text);
    return repaired ? CfgFileLoadResult::Repaired : CfgFileLoadResult::Loaded;
}

void CfgFileLoadDef(std::span<const CfgFileSection> sections)
{
    for (const CfgFileSection &s : sections)
        Cfg_LoadDefValue(s.map);
}

int CfgFileSave(const char *file, std::span<const CfgFileSection> sections, std::source_location where)
{
    cJSON *root = Cfg_CJsonCreateObject();
    for (const CfgFileSection &s : sections)
        Cfg_AddCjson(root, s.name, s.map);
    char *text = Cfg_CJsonFormatItem(root);
    int rc = text != nullptr ? Cfg_WriteToFile(file, text) : -1;
    Cfg_CJSONDelete(root, text);
    if (rc != 0)
        AppElogError(where.file_name(), where.function_name(), where.line(), "CfgWriteToFile %s error.", file);
    return rc;
}
