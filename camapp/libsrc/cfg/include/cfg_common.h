// Configuration store engine: record <-> JSON over key maps, defaults, range
// checks and the settings-file primitives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Cfg_Interface.h"

// Record to JSON: one member per row; a number outside its row's range is
// written as the row's default (the record keeps its value).
cJSON *CfgDataToCjsonByMap(const CfgMapItem *map);
// JSON to record: a missing member (or one of the wrong JSON type) or a
// number outside its range loads the row's default. When several rows share
// a key, the n-th such row reads the n-th member of that name, or the first
// member when the section holds fewer. Returns the number of rows that took
// their default: the file does not hold what was loaded and is to be
// written again.
int CfgCjsonToDataByMap(const CfgMapItem *map, cJSON *section);
// -1 when the root has no such section, else loads it and returns what
// CfgCjsonToDataByMap does.
int CfgParseCjson(cJSON *root, const char *section, const CfgMapItem *map);
int CfgAddCjson(cJSON *root, const char *section, const CfgMapItem *map);
int CfgLoadDefValue(const CfgMapItem *map);
// One-section file save and load (load falls back to the kept copy, then to
// defaults, and saves).
int CfgSave(const char *name, const char *section, const CfgMapItem *map);
int CfgLoad(const char *name, const char *section, const CfgMapItem *map);

// Reads a settings file: take gets the whole file (its bytes, with a NUL
// after them) and says whether it holds settings. The file itself, or when
// take refuses it (then moved aside to <file>.bad, as evidence) or it is
// missing, the copy written beside it at each save (<file>.bak). -> which of
// the two take accepted; None when neither (a first start, or both damaged:
// said in the log).
enum class CfgTreeSource { None, File, Backup };
CfgTreeSource CfgLoadKept(const char *name, const std::function<bool(const char *data, size_t size)> &take);
// A settings file's JSON tree (the caller deletes it) as CfgLoadKept reads
// it: one JSON object; null when neither the file nor its copy holds one.
cJSON *CfgLoadTree(const char *name, CfgTreeSource &from);

// Where a settings file lives: names containing "DeviceCfg.CFG" in /data/,
// every other in /data/config/ (both under the sandbox root).
std::string CfgFilePath(const char *name);
// Writes a file whole: temporary file, fsync, rename, fsync of the folder,
// owner-only mode; all writes are serialised. 0 or -1.
int CfgWriteDataToFile(const char *name, const void *data, size_t len);
// Removes what writes cut short (a kill, a power cut) left beside the
// settings and identity files: their temporaries in /data/config/, /data/
// and /data/uid_mac/, each said in the log. For the start's load, before
// anything else writes there.
void CfgRemoveLeftovers();
// Refuses every settings write from now until the process ends (the factory
// reset empties the settings folder, and no thread may write old settings
// back before the reboot). Returns once a write in progress is on disk.
void CfgWritesBlock();
// While one lives on a thread, the settings writes of that thread that fail
// are not logged: the first failure (the file written and the system's
// reason) is noted in it instead, for its owner to say once, in its own
// words. The innermost one takes them; a save says its failure in one line
// (Say), or passes it on to the one around it (a change being saved,
// CfgChange, which says it).
class CfgWriteFailures {
public:
    CfgWriteFailures();
    ~CfgWriteFailures();
    CfgWriteFailures(const CfgWriteFailures &) = delete;
    CfgWriteFailures &operator=(const CfgWriteFailures &) = delete;
    bool Failed() const { return !path_.empty(); }
    const std::string &Path() const { return path_; }
    int Error() const { return error_; }
    void Note(const std::string &path, int error);
    // The write what failed: its failure noted goes to the one around this,
    // or else it is said in one error line, "<what> error: <path>: <reason>.",
    // at the source position given.
    void Say(const std::string &what, const char *file, const char *func, int line);

private:
    CfgWriteFailures *outer_;
    std::string path_;
    int error_ = 0;
};
// A settings file's data, and the same data as its kept copy (<file>.bak).
// 0 or -1.
int CfgWriteKept(const char *name, const void *data, size_t len);
// A settings text, and the same text as the file's kept copy (<file>.bak).
int CfgWriteToFile(const char *name, const char *text);
char *CfgReadFromFile(const char *name);

// Default of the row named key, converted into out; 0, or -1 (bad argument,
// no such key).
int CfgGetDefByName(const CfgMapItem *map, const char *key, void *out);
void CfgPrintMap(const CfgMapItem *map);
// Whether the file can keep value in the field: true when the row whose
// address is field has value within its range, or when no row has it.
bool CfgValueFits(const CfgMapItem *map, const void *field, double value);

// 1 when the current local quarter hour is set in a type-9 mask.
int is_in_schedule_slice(const uint32_t *mask);
// 1 when the current local time (HHMM) lies in one of today's type-8 slices.
int is_in_schedule_timepoint(const CfgTimeSlice *slices);
void timepoint_to_u64(const CfgTimeSlice *slice, uint64_t *start, uint64_t *end);
// 0 when the path exists, -1 otherwise. The path is used as given.
int is_file_exist(const char *path);

// cJSON helpers; paths are used as given.
cJSON *cJSON_ReadFile(const char *path);
int cJSON_WriteFile(const char *path, cJSON *root);
int cJosn_Read_Int(cJSON *obj, const char *key);
char *cJosn_Read_String(cJSON *obj, const char *key);
// Path "a.b[2].c": at most 10 members of at most 19 characters. Get returns
// the string of a string item, else a pointer to the item's number (double).
void *cJSON_GetItemValue(cJSON *root, const char *path);
// Copies a string into a string item or *(const double *)value into a number
// item; 0 or -1.
int cJSON_SetItemValue(cJSON *root, const char *path, const void *value);
