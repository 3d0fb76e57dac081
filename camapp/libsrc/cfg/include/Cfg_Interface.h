// Configuration store: key maps and the thin Cfg_ wrappers that the
// settings-file modules call. A key map binds each JSON key of one section of
// a settings file to one field of a configuration record; loading, defaults,
// range checks and saving all walk these rows (see cfg_common.h).
#pragma once
#include <cstdint>

#include <cJSON.h>

// Type code of a key-map row: the field's layout and its JSON form.
enum CfgItemType : uint32_t {
    CFG_TYPE_UINT32 = 0,
    CFG_TYPE_UINT16 = 1,
    CFG_TYPE_UINT8 = 2,
    CFG_TYPE_INT32 = 3,
    CFG_TYPE_INT16 = 4,
    CFG_TYPE_INT8 = 5,
    CFG_TYPE_FLOAT = 6,
    CFG_TYPE_STRING = 7,      // char[max]
    CFG_TYPE_WEEK_SLICE = 8,  // CfgTimeSlice[CFG_WEEK_SLICES]
    CFG_TYPE_WEEK_MASK = 9,   // uint32_t[CFG_WEEK_MASK_WORDS]
};

// One row of a key map; a map ends with a row whose name is null.
struct CfgMapItem {
    const char *name;  // JSON key
    void *addr;        // field in a configuration record
    uint32_t type;     // CfgItemType
    const char *defVal;  // default as text, converted as the type says
    const char *access;  // "rw"; not interpreted
    double min;        // valid range, inclusive
    double max;        // for strings: the size of the character buffer
    const char *desc;  // free text, only printed
};

// Type 8: day d (0 = Sunday) owns slices 4d..4d+3.
struct CfgTimeSlice {
    int startHour;
    int startMin;
    int endHour;
    int endMin;
};
constexpr int CFG_WEEK_SLICES = 28;
// Type 9: day d owns words 3d..3d+2 (hours 0-7, 8-15, 16-23); bit
// 4 * (hour % 8) + quarter marks one quarter of an hour.
constexpr int CFG_WEEK_MASK_WORDS = 21;

// Wrappers; names are file names without folder ("Alarm.CFG").
cJSON *Cfg_CJsonCreateObject();
// Adds the section built from the record; returns 0.
int Cfg_AddCjson(cJSON *root, const char *section, const CfgMapItem *map);
// Tab-indented print of the root; heap text owned by the caller (free()).
char *Cfg_CJsonFormatItem(cJSON *root);
// 0 written (atomically), -1 failed.
int Cfg_WriteToFile(const char *name, const char *text);
// The file's whole text (heap, caller frees) or null.
char *Cfg_ReadFromFile(const char *name);
cJSON *Cfg_CJSONParse(const char *text);
// 1 when the section was found and loaded, 0 when the root lacks it (the
// record is then left unchanged).
int Cfg_ParseCJsontoStruct(cJSON *root, const char *section, const CfgMapItem *map);
// Deletes the tree and, when not null, frees the text.
void Cfg_CJSONDelete(cJSON *root, char *text);
// Every row's default into its field; returns 0.
int Cfg_LoadDefValue(const CfgMapItem *map);
// One-section load and save of a whole file.
int Cfg_LoadFromFile(const char *name, const char *section, const CfgMapItem *map);
int Cfg_SavetoFile(const char *name, const char *section, const CfgMapItem *map);
