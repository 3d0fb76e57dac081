// What the five settings-file modules share: a file is a list of sections,
// each a key map, loaded, defaulted and saved in list order.
#pragma once
#include <cstddef>
#include <source_location>
#include <span>

#include "Cfg_Interface.h"

struct CfgFileSection {
    const char *name;
    const CfgMapItem *map;
};

enum class CfgFileLoadResult {
    Loaded,   // every section was in the file
    Repaired, // loaded from the kept copy, or some sections or settings were
              // missing (or out of range) and got their defaults: save
    Failed,   // neither the file nor its kept copy could be read: nothing loaded
};

// Failures are logged with the caller's source position.
CfgFileLoadResult CfgFileLoad(const char *file, std::span<const CfgFileSection> sections,
                              std::source_location where = std::source_location::current());
void CfgFileLoadDef(std::span<const CfgFileSection> sections);
// 0 written, -1 failed (logged). Saves run one at a time, each reading the
// records in its turn: of two saves of a file, the later one's copy stays.
int CfgFileSave(const char *file, std::span<const CfgFileSection> sections,
                std::source_location where = std::source_location::current());

// Row builders for the key maps; every row of this system has access "rw".
constexpr CfgMapItem CfgRow(const char *name, void *addr, CfgItemType type, const char *def, double min,
                            double max, const char *desc)
{
    return {name, addr, type, def, "rw", min, max, desc};
}
constexpr CfgMapItem CfgStrRow(const char *name, char *addr, size_t size, const char *def, const char *desc)
{
    return {name, addr, CFG_TYPE_STRING, def, "rw", 0, static_cast<double>(size), desc};
}
constexpr CfgMapItem kCfgMapEnd = {nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr};
