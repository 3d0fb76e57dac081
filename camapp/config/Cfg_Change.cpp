#include "Cfg_Change.h"

#include <cerrno>
#include <cstring>

#include "Cfg_Alarm.h"
#include "Cfg_Deviceinfo.h"
#include "Cfg_Net.h"
#include "Cfg_System.h"
#include "Cfg_Video.h"
#include "app_log.h"

namespace {

// Held by the change being made: one at a time. Recursive, so that a change
// made while another is open on the same thread does not wait for itself.
// Never destroyed: a thread may change settings while the program exits.
std::recursive_mutex &Changes()
{
    static std::recursive_mutex &changes = *new std::recursive_mutex;
    return changes;
}

struct FileSave {
    CfgFiles file;
    const char *name;
    bool (*save)();
};

const FileSave kFileSaves[] = {
    {CFG_DEVICE_FILE, "DeviceCfg.CFG", [] { return DeviceCfgSave() == 1; }},
    {CFG_ALARM_FILE, "Alarm.CFG", [] { return AlarmCfgSave() == 0; }},
    {CFG_SYSTEM_FILE, "SystemCfg.CFG", [] { return SysCfgSave() == 0; }},
    {CFG_NET_FILE, "NetCfgParam.CFG", [] { return NetCfgSave() == 0; }},
    {CFG_VIDEO_FILE, "VideoCfg.CFG", [] { return VideoCfgSave() == 1; }},
};

} // namespace

CfgChange::~CfgChange() { Undo(); }

void CfgChange::Remember(void *field, size_t size)
{
    if (!changing_.owns_lock())
        changing_ = std::unique_lock(Changes());
    const auto *p = static_cast<const uint8_t *>(field);
    kept_.push_back({field, std::vector<uint8_t>(p, p + size)});
}

void CfgChange::Undo()
{
    // Last taken first: a field taken twice gets its first value back.
    for (auto k = kept_.rbegin(); k != kept_.rend(); ++k)
        memcpy(k->field, k->bytes.data(), k->bytes.size());
    Forget();
}

void CfgChange::Forget()
{
    // A field may be a password: its old value does not stay in freed memory.
    for (Kept &k : kept_)
        explicit_bzero(k.bytes.data(), k.bytes.size());
    kept_.clear();
}

bool CfgChange::Save(unsigned files, std::source_location where)
{
    CfgWriteFailures failures;
    unsigned tried = 0;
    const FileSave *failed = nullptr;
    for (const FileSave &f : kFileSaves) {
        if ((files & f.file) == 0)
            continue;
        tried |= f.file;
        if (!f.save()) {
            failed = &f;
            break;
        }
    }
    if (failed == nullptr) {
        Forget();
        if (changing_.owns_lock())
            changing_.unlock();
        return true;
    }
    Undo();
    // What was written goes back to the values the camera runs with (the
    // failing file too: its first part, the video file before its grid,
    // may have been written).
    bool back = true;
    for (const FileSave &f : kFileSaves)
        if ((tried & f.file) != 0 && &f != failed)
            back = f.save() && back;
    failed->save();
    const std::string &path = failures.Failed() ? failures.Path() : std::string(failed->name);
    AppElogError(where.file_name(), where.function_name(), where.line(),
                 "settings change not taken: %s cannot be written (%s)%s", path.c_str(),
                 strerror(failures.Failed() ? failures.Error() : EIO),
                 back ? "" : "; a file written before it keeps the change until its next save");
    if (changing_.owns_lock())
        changing_.unlock();
    return false;
}
