// NPU attributes: accelerator clocks and the memory-bus read bandwidth limit.
#include "pellux/ax_ctx.h"

#include "pellux/ax_core.h"
#include "px_internal.h"
#include "px_log.h"
#include "px_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

const char *const kTag = "NET_UTIL";
const char *const kSrc = "src/pellux/net_util";
const char *const kBandwidthFile = "/sys/class/misc/memctrl/bandwidth_rd_limit";
const char *const kAxnuFile = "/proc/axnu";

// ctx is a copy of plg->context, so it is usable only while plg stays open. Release therefore
// closes plg alone and does nothing separate for ctx.
struct nn_attr_hdl {
    vx_context ctx;
    ax_nna_ctx_plg *plg;
};

// Bus clock in MHz, read once per process.
unsigned BusFreq() {
    // The first call settles the value for the whole process. If the file cannot be opened or
    // holds no usable number, 300 stays in force and later calls do not retry.
    static std::once_flag once;
    static unsigned freq = 300;
    std::call_once(once, [] {
        std::string path = px_path(kAxnuFile);
        FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
        if (!f) {
            PX_LOG(kTag, "open %s failed\n", kAxnuFile);
            PX_LOG(kTag, "use default bus_freq %dM", freq);
            return;
        }
        // One byte more than the 64 that fread may deliver, so buf[n] is still inside the array at
        // n = 64. A bus_freq entry beyond those first 64 bytes is not found.
        char buf[65] = {0};
        size_t n = std::fread(buf, 1, 64, f);
        std::fclose(f);
        buf[n] = 0;
        const char *p = std::strstr(buf, "bus_freq=");
        unsigned long v = p ? std::strtoul(p + 9, nullptr, 10) : 0;
        // strtoul gives 0 when no digits follow the key, and that is refused here along with
        // absurdly large values. Callers divide by the result, so it must stay above zero.
        if (v > 0 && v < 100000) {
            freq = static_cast<unsigned>(v);
            PX_LOG(kTag, "bus_freq %d from AXNU_PROC_DEV", freq);
        } else {
            PX_LOG(kTag, "use default bus_freq %dM", freq);
        }
    });
    return freq;
}

// Holds the context lock from before the file is opened until the last command is written, so
// every exit path has to unlock. Problems are only logged; the caller gets no result.
void SetBandwidth(vx_context ctx, int mbps) {
    vxLockContext(ctx);
    std::string path = px_path(kBandwidthFile);
    // The limiter file belongs to its driver: it is never created here.
    int fd = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        PX_LOG(kTag, "open %s failed\n", kBandwidthFile);
        PX_LOG(kTag, "bandwidth not implement");
        vxUnLockContext(ctx);
        return;
    }
    unsigned bus = BusFreq();
    char cmds[5][32];
    std::snprintf(cmds[0], sizeof cmds[0], "AX0-rm-2");
    std::snprintf(cmds[1], sizeof cmds[1], "AX0-cm-3");
    std::snprintf(cmds[2], sizeof cmds[2], "AX0-rs-0");
    std::snprintf(cmds[3], sizeof cmds[3], "AX0-tw-%d", 3000);
    // The product is formed in 64 bits before the integer division: 1000 MB/s on a 300 MHz bus
    // gives 1000 * 3000 / 300 = 10000. The 3000 is the number sent in the command before, so the
    // two must change together.
    std::snprintf(cmds[4], sizeof cmds[4], "AX0-ds-%d", static_cast<int>(static_cast<long long>(mbps) * 3000 / bus));
    // Each command goes out in its own write, terminating zero included, so "AX0-rm-2" counts 9
    // bytes. A short or failed write is logged and the remaining commands are still sent.
    for (auto &c : cmds) {
        int len = static_cast<int>(std::strlen(c)) + 1;
        ssize_t w = write(fd, c, size_t(len));
        if (w != len) PX_LOG(kTag, "write failed, buf_len:%d, count:%d\n", len, static_cast<int>(w));
    }
    close(fd);
    PX_LOG(kTag, "set AX0 read bandwidth %d MB/s time_window %d(%d us)", mbps, 3000, static_cast<int>(3000 / bus));
    vxUnLockContext(ctx);
}

// Reads, sets and reads back one clock; false when a device call fails.
bool SetClock(vx_context ctx, const char *unit, int mhz, const char *fmt) {
    vx_int32 before = 0, now = 0;
    // Each call runs only if the one before succeeded, so st keeps the first failure. When the
    // final read back fails, the new clock has already been set although false is returned.
    vx_status st = vxGetDeviceFreq(ctx, unit, &before);
    if (st == VX_SUCCESS) st = vxSetDeviceFreq(ctx, unit, mhz);
    if (st == VX_SUCCESS) st = vxGetDeviceFreq(ctx, unit, &now);
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "ERROR: failed with status = (%d) at %s#%d\n", st, kSrc, __LINE__);
        return false;
    }
    // fmt has to take exactly three ints, in the order old, requested and current clock.
    PX_LOG(kTag, fmt, before, mhz, now);
    return true;
}

}  // namespace

// Returns an opaque handle, or null when the allocation or the plugin open fails. A bad context
// status is only logged here; nn_attr_set and nn_attr_get check it again on each call.
extern "C" void *nn_attr_create() {
    PX_LOG(kTag, "create nn attr hdl");
    auto *h = static_cast<nn_attr_hdl *>(AX_MALLOC_RECORD(sizeof(nn_attr_hdl)));
    if (!h) return nullptr;
    h->plg = axnn_plg_open(nullptr);
    if (!h->plg) {
        AX_FREE_RECORD(h);
        return nullptr;
    }
    h->ctx = h->plg->context;
    PX_CHECK(kTag, kSrc, vxGetStatus(h->ctx));
    return h;
}

extern "C" int nn_attr_set(void *attr, nn_hw_cfg_t *cfg) {
    auto *h = static_cast<nn_attr_hdl *>(attr);
    if (!h || !cfg) return -1;
    PX_LOG(kTag, "set npu attr, nu_freq %d, vu_freq %d, bandwidth %d", cfg->nu_freq, cfg->vu_freq, cfg->bandwidth);
    vx_status st = vxGetStatus(h->ctx);
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "context not legal %d", st);
        return -1;
    }
    // A value outside 90 to 700 means "leave this clock alone" and is not an error, so a config
    // with nu_freq 0 can still change vu_freq. If the second clock fails, the first one keeps its
    // new value.
    if (cfg->nu_freq >= 90 && cfg->nu_freq <= 700 && !SetClock(h->ctx, "nu", cfg->nu_freq, "nu_freq before %d, set %d, current %d"))
        return -1;
    if (cfg->vu_freq >= 90 && cfg->vu_freq <= 700 && !SetClock(h->ctx, "vu", cfg->vu_freq, "vu_freq before %d, set %d, current %d"))
        return -1;
    if (cfg->bandwidth >= 50 && cfg->bandwidth <= 4096) SetBandwidth(h->ctx, cfg->bandwidth);
    return 0;
}

// Fills in the two clocks only and leaves cfg->bandwidth as the caller had it. If the second query
// fails, nu_freq has already been overwritten.
extern "C" int nn_attr_get(void *attr, nn_hw_cfg_t *cfg) {
    auto *h = static_cast<nn_attr_hdl *>(attr);
    if (!h || !cfg) return -1;
    vx_status st = vxGetStatus(h->ctx);
    if (st != VX_SUCCESS) {
        PX_LOG(kTag, "context not legal %d", st);
        return -1;
    }
    vx_int32 v = 0;
    st = vxGetDeviceFreq(h->ctx, "nu", &v);
    PX_CHECK(kTag, kSrc, st);
    if (st != VX_SUCCESS) return -1;
    cfg->nu_freq = v;
    st = vxGetDeviceFreq(h->ctx, "vu", &v);
    PX_CHECK(kTag, kSrc, st);
    if (st != VX_SUCCESS) return -1;
    cfg->vu_freq = v;
    return 0;
}

extern "C" void nn_attr_release(void *attr) {
    auto *h = static_cast<nn_attr_hdl *>(attr);
    if (!h) return;
    PX_LOG(kTag, "release nn attr hdl");
    // Must come before the record is freed, because plg is read from it.
    axnn_plg_close(h->plg);
    AX_FREE_RECORD(h);
}

// Works on a bare context without a handle and touches only the "nu" clock. It refuses negative
// values but does not apply the 90 to 700 window of nn_attr_set. A failed read back returns -1
// even though the clock was changed.
int nna_setFreq(vx_context ctx, int mhz) {
    vx_status st = vxGetStatus(ctx);
    if (st != VX_SUCCESS || mhz < 0) {
        PX_LOG(kTag, "set freq error status %d, target freq %d", st, mhz);
        return -1;
    }
    vx_int32 v = 0;
    if ((st = vxGetDeviceFreq(ctx, "nu", &v)) != VX_SUCCESS) {
        PX_LOG(kTag, "ERROR: failed with status = (%d) at %s#%d\n", st, kSrc, __LINE__);
        return -1;
    }
    PX_LOG(kTag, "nna get nu freq before %d \n", v);
    if ((st = vxSetDeviceFreq(ctx, "nu", mhz)) != VX_SUCCESS) {
        PX_LOG(kTag, "ERROR: failed with status = (%d) at %s#%d\n", st, kSrc, __LINE__);
        return -1;
    }
    PX_LOG(kTag, "nna set nu freq %d \n", mhz);
    if ((st = vxGetDeviceFreq(ctx, "nu", &v)) != VX_SUCCESS) {
        PX_LOG(kTag, "ERROR: failed with status = (%d) at %s#%d\n", st, kSrc, __LINE__);
        return -1;
    }
    PX_LOG(kTag, "nna get nu freq after %d \n", v);
    return 0;
}
