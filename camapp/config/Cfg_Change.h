// A change of the running settings that the camera keeps only once its files
// hold it.
//
// A command takes each field it is about to change (Take, or Set, which first
// asks the field's key-map row whether the file can hold the value), changes
// them, and saves the files that hold them (Save). A change that is not
// saved is undone: when a file cannot be written, or when the change ends
// without a save, every field taken gets back the value it had, and the files
// written before the one that failed are written again, so the camera goes
// on with what its files hold, as it would after a restart. The failure is
// said in one log line, at the caller's position; the store's own lines for
// it are left out.
//
// Changes are made one after another: from its first Take until it is saved
// or undone, a change holds the process's change lock, and another thread's
// change waits at its first Take. So no change takes as its old value what
// another has not saved yet, and none gives back a field over what another
// changed and saved meanwhile.
#pragma once
#include <cstdint>
#include <cstring>
#include <mutex>
#include <source_location>
#include <vector>

#include "Cfg_Interface.h"
#include "cfg_common.h"

// The settings files a change saves; Save writes them in this order.
enum CfgFiles : unsigned {
    CFG_DEVICE_FILE = 1u << 0, // DeviceCfg.CFG
    CFG_ALARM_FILE = 1u << 1,  // Alarm.CFG
    CFG_SYSTEM_FILE = 1u << 2, // SystemCfg.CFG
    CFG_NET_FILE = 1u << 3,    // NetCfgParam.CFG
    CFG_VIDEO_FILE = 1u << 4,  // VideoCfg.CFG and the motion grid MdAreaCfg.bin
};

class CfgChange {
public:
    CfgChange() = default;
    ~CfgChange();
    CfgChange(const CfgChange &) = delete;
    CfgChange &operator=(const CfgChange &) = delete;

    // Remembers what field holds now (first waiting for another thread's
    // change to end); the field, to be changed.
    template <typename T>
    T &Take(T &field)
    {
        Remember(&field, sizeof field);
        return field;
    }
    // value into field when the field's row in map keeps it (within the
    // row's range: what the file can hold); false, and field untouched,
    // when it does not.
    template <typename T, typename V>
    bool Set(T &field, V value, const CfgMapItem *map)
    {
        if (!CfgValueFits(map, &field, double(value)))
            return false;
        Take(field) = static_cast<T>(value);
        return true;
    }
    // Writes files (CfgFiles bits): true when every one was written, and
    // the change is kept. Else the change is undone (the files written
    // before the failing one written again), logged once, and false. Either
    // way the change is over: another thread's may begin.
    bool Save(unsigned files, std::source_location where = std::source_location::current());

private:
    struct Kept {
        void *field;
        std::vector<uint8_t> bytes;
    };
    void Remember(void *field, size_t size);
    void Undo();
    void Forget();
    std::vector<Kept> kept_;
    std::unique_lock<std::recursive_mutex> changing_;
};
