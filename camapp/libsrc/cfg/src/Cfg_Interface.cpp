/*
 * Forwards settings calls to the cfg_common functions and cJSON, either step by step on a tree or
 * as one load or save.
 */
#include "Cfg_Interface.h"

#include <cstdlib>

#include "app_log.h"
#include "cfg_common.h"

cJSON *Cfg_CJsonCreateObject() { return cJSON_CreateObject(); }

int Cfg_AddCjson(cJSON *root, const char *section, const CfgMapItem *map)
{
    return CfgAddCjson(root, section, map);
}

char *Cfg_CJsonFormatItem(cJSON *root) { return cJSON_Print(root); }

int Cfg_WriteToFile(const char *name, const char *text) { return CfgWriteToFile(name, text); }

char *Cfg_ReadFromFile(const char *name) { return CfgReadFromFile(name); }

cJSON *Cfg_CJSONParse(const char *text) { return text != nullptr ? cJSON_Parse(text) : nullptr; }

int Cfg_ParseCJsontoStruct(cJSON *root, const char *section, const CfgMapItem *map)
{
    // CfgParseCjson gives -1 without the section, else the number of rows defaulted, so 0 and 3
    // both become 1.
    return CfgParseCjson(root, section, map) >= 0 ? 1 : 0;
}

// Releases a tree and its malloc'd text together; either may be null.
void Cfg_CJSONDelete(cJSON *root, char *text)
{
    cJSON_Delete(root);
    free(text);
}

int Cfg_LoadDefValue(const CfgMapItem *map) { return CfgLoadDefValue(map); }

int Cfg_LoadFromFile(const char *name, const char *section, const CfgMapItem *map)
{
    // Gives 0 even when the defaults had to be loaded.
    return CfgLoad(name, section, map);
}

int Cfg_SavetoFile(const char *name, const char *section, const CfgMapItem *map)
{
    return CfgSave(name, section, map) == 0 ? 0 : -1;
}
