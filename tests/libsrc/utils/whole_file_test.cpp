// Whole-file writes: a write cut short leaves the old file whole (or none),
// and a write that returned replaced the file by a rename, with the mode
// asked for.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "test_support.h"
#include "whole_file.h"

namespace {

namespace fs = std::filesystem;

class WholeFile : public TempRoot {
protected:
    std::string file() const { return Path("/identity"); }
    std::string tmp() const { return file() + kWholeWriteSuffix; }
};

// Writes of the process beyond limit bytes fail (EFBIG) while it lives: a
// disk that fills, a write the power cut.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &was_);
        signal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit cut = was_;
        cut.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &cut);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &was_);
        signal(SIGXFSZ, signal_);
    }

private:
    rlimit was_{};
    sighandler_t signal_;
};

struct CutCase {
    const char *name;
    const char *old; // nullptr: no file yet
};

class WholeFileCut : public WholeFile, public ::testing::WithParamInterface<CutCase> {};

TEST_P(WholeFileCut, WriteCutShortLeavesTheOldFileWhole)
{
    if (GetParam().old != nullptr)
        WriteFile(file(), GetParam().old);
    const std::string fresh(4096, 'N');
    int rc = 0, err = 0;
    {
        FileSizeLimit limit(16);
        rc = WriteFileWhole(file(), fresh, 0644);
        err = errno;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    if (GetParam().old != nullptr)
        EXPECT_EQ(ReadFile(file()), GetParam().old);
    else
        EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(tmp()));
    // Once there is room the same write goes through.
    EXPECT_EQ(WriteFileWhole(file(), fresh, 0644), 0);
    EXPECT_EQ(ReadFile(file()), fresh);
}

INSTANTIATE_TEST_SUITE_P(Files, WholeFileCut,
                         ::testing::Values(CutCase{"Replacing", "SN20260101ABCDEFGH\n"}, CutCase{"First", nullptr}),
                         [](const ::testing::TestParamInfo<CutCase> &info) { return std::string(info.param.name); });

TEST_F(WholeFile, ReplacesByRenameWithTheModeAskedWhateverTheUmask)
{
    WriteFile(file(), "OLDUID0123456789ABCD\n");
    HeldFile old(file());
    // A temporary a killed write left, as a FIFO: neither written through
    // nor waited on.
    ASSERT_EQ(mkfifo(tmp().c_str(), 0600), 0);
    const mode_t umaskWas = umask(077);
    const int rc = WriteFileWhole(file(), std::string("NEWUID0123456789ABCD\n"), 0644);
    umask(umaskWas);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(ReadFile(file()), "NEWUID0123456789ABCD\n");
    EXPECT_EQ(old.Bytes(), "OLDUID0123456789ABCD\n");
    struct stat st {};
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
}

} // namespace
