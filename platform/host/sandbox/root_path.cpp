#include "root_path.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

std::string RootDir()
{
    const char *env = std::getenv("CAMAPP_ROOT");
    if (env == nullptr || *env == '\0')
        return "/";
    return env;
}

std::string RootPath(std::string_view absPath)
{
    std::string root = RootDir();
    if (root == "/")
        return std::string(absPath);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!absPath.empty() && absPath.front() != '/')
        root.push_back('/');
    return root.append(absPath);
}

std::string RootCmdPath(std::string_view absPath)
{
    if (RootDir() == "/")
        return std::string(absPath);
    while (!absPath.empty() && absPath.front() == '/')
        absPath.remove_prefix(1);
    return absPath.empty() ? "." : std::string(absPath);
}

namespace {

// The claims of the machine's sandbox roots on queue keys: a file a key,
// named by it, that holds the root's folder.
constexpr char kKeyClaims[] = "/tmp/camapp-root-keys";

std::string ClaimPath(key_t key)
{
    char name[16];
    snprintf(name, sizeof name, "/%08x", unsigned(key));
    return kKeyClaims + std::string(name);
}

std::string ReadClaim(const std::string &path)
{
    char buf[4096];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A claim holds while its root's folder is there and the root's profile, if
// placed yet, still gives that key (a renewed profile gave its key up).
bool ClaimHolds(const std::string &root, key_t key)
{
    if (root.empty() || access(root.c_str(), F_OK) != 0)
        return false;
    const std::string profile = root + "/etc/profile";
    return access(profile.c_str(), F_OK) != 0 || ftok(profile.c_str(), 103) == key;
}

} // namespace

bool RootClaimKey(key_t key)
{
    std::error_code ec;
    const std::string root = std::filesystem::absolute(RootDir(), ec).lexically_normal().string();
    if (ec || RootDir() == "/")
        return false;
    mkdir(kKeyClaims, 0700);
    const std::string claim = ClaimPath(key);
    const std::string mine = claim + ".new" + std::to_string(getpid());
    const int fd = open(mine.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = write(fd, root.data(), root.size()) == ssize_t(root.size());
    close(fd);
    bool ok = false;
    for (int i = 0; written && i < 2 && !ok; ++i) {
        if (link(mine.c_str(), claim.c_str()) == 0) {
            ok = true;
            break;
        }
        if (errno != EEXIST)
            break;
        const std::string owner = ReadClaim(claim);
        if (owner == root) {
            ok = true;
            break;
        }
        if (ClaimHolds(owner, key))
            break;
        unlink(claim.c_str()); // the claim of a root that is gone
    }
    unlink(mine.c_str());
    return ok;
}

// The command queue's key comes from "/etc/profile" (ftok: a few bits of its
// inode). Gives the root a profile whose key no live queue uses and no other
// root claims, so parallel roots never share a queue: a root whose executor
// has not made its queue yet, or that has none (a test of code that only
// tries the runner), would otherwise reach a queue another root's executor
// made under the same key, and have its commands run in that other root. Candidates whose key is taken stay on disk
// until the end, so the file system cannot hand their inodes straight back. Without `replace`, link() lets the first of
// several processes preparing one root win and the others use its file; with it, the new file is renamed over the old
// one.
static int PlaceProfile(bool replace)
{
    const std::string profile = RootPath("/etc/profile");
    std::vector<std::string> taken;
    int rc = -1;
    for (int i = 0; i < 64 && rc != 0; ++i) {
        if (!replace && access(profile.c_str(), F_OK) == 0) {
            rc = 0;
            break;
        }
        std::string cand = profile + ".new" + std::to_string(getpid()) + "." + std::to_string(i);
        int fd = open(cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            continue;
        close(fd);
        key_t key = ftok(cand.c_str(), 103);
        if (key != -1 && msgget(key, 0) == -1 && errno == ENOENT && RootClaimKey(key)) {
            if (replace)
                rc = rename(cand.c_str(), profile.c_str()) == 0 ? 0 : -1;
            else
                rc = link(cand.c_str(), profile.c_str()) == 0 || errno == EEXIST ? 0 : -1;
            unlink(cand.c_str());
        } else {
            taken.push_back(cand);
        }
    }
    if (rc != 0 && !replace && !taken.empty())
        rc = link(taken.back().c_str(), profile.c_str()) == 0 || errno == EEXIST ? 0 : -1;
    for (const std::string &t : taken)
        unlink(t.c_str());
    return rc;
}

namespace {

// G.711 A-law of one 16-bit sample: sign, 3-bit segment, 4-bit step, with
// the even bits inverted as the standard sends them.
uint8_t ALaw(int16_t sample)
{
    int v = sample >> 3;
    uint8_t mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v >= (0x20 << seg))
        seg++;
    if (seg == 8)
        return 0x7F ^ mask;
    int step = seg < 2 ? v >> 1 : v >> seg;
    return uint8_t((seg << 4 | (step & 0x0F)) ^ mask);
}

// Two short 1 kHz beeps: audible on the host's speaker, told apart from
// silence in a recording.
std::vector<uint8_t> Beeps()
{
    constexpr int kRate = 8000, kBeep = kRate / 5, kGap = kRate / 10;
    std::vector<uint8_t> out;
    for (int beep = 0; beep < 2; ++beep) {
        for (int i = 0; i < kBeep; ++i)
            out.push_back(ALaw(int16_t(8000 * std::sin(2 * M_PI * 1000 * i / kRate))));
        out.insert(out.end(), kGap, ALaw(0));
    }
    return out;
}

// Writes a stand-in for a file the firmware image carries, unless one is
// there already (an earlier start, the real file).
int PlaceStandIn(const std::string &path, const std::vector<uint8_t> &bytes)
{
    if (access(path.c_str(), F_OK) == 0)
        return 0;
    // A temporary name keeps a half-written file from being read.
    const std::string tmp = path + ".new" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Stand-ins for the voice prompts a camera's firmware image carries under
// /app/home/<language>/: the beeps.
int PlacePrompts()
{
    static const char *const folders[] = {"/app/home/Chinese/", "/app/home/English/", "/app/home/Japan/"};
    static const char *const files[] = {
        "ap_start.g711a",        "cable_con_ok.g711a",    "ready_to_con.g711a",  "reset_ok_n_wait.g711a",
        "wireless_set_ok.g711a", "wrless_con_fail.g711a", "wrless_con_ok.g711a", "wrless_con_wait.g711a",
        "alarm_1.g711a",         "alarm_2.g711a",         "alarm_3.g711a",       "switch_succeeded.g711a",
    };
    static const std::vector<uint8_t> sound = Beeps();
    for (const char *folder : folders)
        for (const char *file : files)
            if (PlaceStandIn(RootPath(std::string(folder) + file), sound) != 0)
                return -1;
    return 0;
}

// Stand-ins for the stream logos of the image (/app/tulm.png for the main
// stream, /app/tulm_sub.png for the second): white RGBA frames with a white
// bar, 64x32 and 32x16, transparent elsewhere.
int PlaceLogos()
{
    static const std::vector<uint8_t> mainLogo = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0xA2, 0x9D, 0x7E, 0x84, 0x00,
        0x00, 0x00, 0x4B, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0xED, 0xD9, 0xA1, 0x11, 0x00, 0x40, 0x08, 0x04,
        0x31, 0xFA, 0x6F, 0x1A, 0xD4, 0x37, 0xF0, 0x08, 0xC4, 0x65, 0x15, 0x3A, 0x0A, 0x86, 0xEA, 0xF0, 0x0A,
        0xC0, 0x1B, 0xC2, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEC, 0x01, 0xCE, 0x17, 0x19, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x5F, 0x00, 0xBE, 0xC3, 0xA1, 0x0D, 0x1F, 0x36, 0x35, 0x66, 0xB3, 0x74, 0x31,
        0xEE, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    static const std::vector<uint8_t> subLogo = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x77, 0x00, 0x7D, 0x59, 0x00,
        0x00, 0x00, 0x2A, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xF8, 0x3F, 0xC0, 0x80, 0x61, 0xD0, 0x38,
        0x80, 0x81, 0xCE, 0x60, 0xD4, 0x01, 0x44, 0x3B, 0x80, 0xE2, 0x38, 0x1E, 0x75, 0xC0, 0xA8, 0x03, 0x46,
        0xB3, 0xE1, 0xA8, 0x03, 0x88, 0x75, 0xC0, 0x88, 0xAD, 0x0D, 0x01, 0x2D, 0x1F, 0xFC, 0x2E, 0xA5, 0xA8,
        0x0B, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    if (PlaceStandIn(RootPath("/app/tulm.png"), mainLogo) != 0)
        return -1;
    return PlaceStandIn(RootPath("/app/tulm_sub.png"), subLogo);
}

} // namespace

int RootRenewProfile()
{
    if (RootDir() == "/")
        return -1;
    return PlaceProfile(true);
}

// What RootSeedAtPrepare registered. Built on first use: registrations come
// from static initialisers of other files.
static std::vector<void (*)()> &Seeds()
{
    static std::vector<void (*)()> seeds;
    return seeds;
}

int RootPrepare()
{
    std::error_code ec;
    if (std::filesystem::weakly_canonical(RootDir(), ec) == "/") {
        fprintf(stderr, "host platform: refusing to run with the machine's own root \"/\" as the sandbox root; "
                        "set CAMAPP_ROOT to a folder of its own (make run uses var/ in the checkout)\n");
        errno = EPERM;
        return -1;
    }
    static const char *const folders[] = {
        "/data/config",
        "/data/uid_mac",
        "/data/wifi",
        "/data/cloud/alarm/hls",
        "/tmp",
        "/etc",
        "/var/log",
        "/mnt/sdcard",
        "/app/home/Chinese",
        "/app/home/English",
        "/app/home/Japan",
        "/dev",
        "/dev/block",
        "/sys/class/leds",
        "/sys/class/gpio-in/reset-key",
        "/sys/class/net",
        "/proc/net",
    };
    for (const char *f : folders) {
        std::filesystem::create_directories(RootPath(f), ec);
        if (ec)
            return -1;
    }
    if (PlaceProfile(false) != 0)
        return -1;
    // The mount table that the mount stand-ins keep starts with the root.
    std::string mounts = RootPath("/proc/mounts");
    if (access(mounts.c_str(), F_OK) != 0) {
        int fd = open(mounts.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const char line[] = "rootfs / rootfs rw 0 0\n";
            bool ok = write(fd, line, sizeof line - 1) == ssize_t(sizeof line - 1);
            close(fd);
            if (!ok)
                return -1;
        }
    }
    if (PlacePrompts() != 0 || PlaceLogos() != 0)
        return -1;
    // Settings hold secrets: the data folder is the owner's alone.
    std::filesystem::permissions(RootPath("/data"), std::filesystem::perms::owner_all, ec);
    for (void (*seed)() : Seeds())
        seed();
    return 0;
}

void RootSeedAtPrepare(void (*seed)())
{
    if (RootDir() != "/")
        Seeds().push_back(seed);
}

int RootLockHold(const std::string &path)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        bool locked = false;
        for (int tries = 0; tries < 50 && !locked; tries++) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked && errno != EWOULDBLOCK)
                break;
            if (!locked)
                usleep(2000);
        }
        if (!locked) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        // The holder before may have removed the file as it ended, after
        // this open: the lock counts only while the name still gives its file.
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return fd;
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}
