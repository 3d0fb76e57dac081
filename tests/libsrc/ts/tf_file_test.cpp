// The recorder's file utilities on a temporary folder: names of days and
// recordings, folders made and removed (a link out of the tree is not
// followed), the oldest day and hour, the oldest files removed in name order.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "camera_clock.h"
#include "test_support.h"
#include "tf_file.h"

namespace {

namespace fs = std::filesystem;

class TfFile : public TempRoot {
protected:
    // ofstream does not create folders, so the parents are made first; a file already there is
    // overwritten.
    void Put(const std::string &path, const std::string &text = "x")
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    std::string P(const std::string &rel) const { return root + "/" + rel; }
};

time_t Local(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so January 2026 is stored as 126 and 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative tm_isdst lets mktime work out whether summer time applies on that date; a fixed 0
    // would put summer dates an hour off in zones that have it.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(TfFile, DayFolderNamesAndSecondsOfTheDayAreLocal)
{
    // A one-digit month or day is padded with a space, not a zero, so both names here are eight
    // characters long.
    EXPECT_EQ(TFFILE_GetDayDir(Local(2026, 1, 5, 0, 0, 0)), "2026 1 5");
    EXPECT_EQ(TFFILE_GetDayDir(Local(2026, 12, 17, 23, 59, 59)), "20261217");
    struct tm t {};
    ASSERT_TRUE(Second2time(Local(2024, 2, 29, 13, 45, 10), &t));
    EXPECT_EQ(t.tm_mday, 29);
    EXPECT_EQ(t.tm_hour, 13);

    // The camera's clock moved to 13:45:10 of today.
    const time_t now = time(nullptr);
    ASSERT_TRUE(Second2time(now, &t));
    // The shift is the distance from the real time to 13:45:10 of the same local day, so it is
    // negative when the test runs in the afternoon after that time.
    const int shift = int(Local(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, 13, 45, 10) - now);
    ASSERT_EQ(ShiftCameraClock(shift), 0);
    const int got = TFFILE_GetLocaltime();
    // The clock is put back straight after the reading and before the checks, so that later tests
    // run at the real time.
    ShiftCameraClock(-shift);
    EXPECT_GE(got, 13 * 3600 + 45 * 60 + 10);
    // The expected value is 49510, the seconds since local midnight; two more are allowed because
    // the clock keeps running between the shift and the reading.
    EXPECT_LE(got, 13 * 3600 + 45 * 60 + 12);
}

struct NameCase {
    const char *name;
    int result, start, duration;
    char type;
};

class RecordingName : public ::testing::TestWithParam<NameCase> {};

TEST_P(RecordingName, IsReadOnlyInItsExactForm)
{
    const NameCase &c = GetParam();
    // These start values cannot come from a valid name. The rejected cases expect them back
    // unchanged, which shows that a failed parse writes to none of its outputs.
    int start = -7, duration = -7;
    char type = '?';
    EXPECT_EQ(TFFILE_PareFileName(c.name, &start, &duration, &type), c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(duration, c.duration);
    EXPECT_EQ(type, c.type);
}

// The start is the time of day in seconds: 123456 gives 12 * 3600 + 34 * 60 + 56 = 45296, and
// 235959 gives 86399, the last second of a day. The duration is the four digits read as a decimal
// number, so 0600 is 600.
INSTANTIATE_TEST_SUITE_P(
    Names, RecordingName,
    ::testing::Values(NameCase{"123456-0600-A.mp4", 0, 45296, 600, 'A'}, NameCase{"000000-0002-R.m3u", 0, 0, 2, 'R'},
                      NameCase{"235959-9999-T.mp4", 0, 86399, 9999, 'T'},
                      NameCase{"240000-0600-A.mp4", -1, -7, -7, '?'}, // hour 24
                      NameCase{"126000-0600-A.mp4", -1, -7, -7, '?'}, // minute 60
                      NameCase{"123460-0600-A.mp4", -1, -7, -7, '?'}, // second 60
                      NameCase{"1234567-600-A.mp4", -1, -7, -7, '?'}, NameCase{"123456-06x0-A.mp4", -1, -7, -7, '?'},
                      NameCase{"123456-0600-1.mp4", -1, -7, -7, '?'}, NameCase{"123456-0600-A_mp4", -1, -7, -7, '?'},
                      NameCase{"123456-0600-A.mp40", -1, -7, -7, '?'}, // 18 characters
                      NameCase{"123456-0600-A.mp", -1, -7, -7, '?'}, NameCase{"", -1, -7, -7, '?'}));

TEST_F(TfFile, FilesAndTreesAreRemovedWithoutFollowingLinks)
{
    Put(P("a/file"));
    EXPECT_EQ(TFFILE_HasFile(P("a/file").c_str()), 1);
    EXPECT_EQ(TFFILE_HasFile(nullptr), 0);
    EXPECT_EQ(TFFILE_RemoveFile(P("a").c_str()), 0) << "a folder is no file";
    EXPECT_TRUE(fs::is_directory(P("a")));
    EXPECT_EQ(TFFILE_RemoveFile(P("a/file").c_str()), 1);
    EXPECT_EQ(TFFILE_HasFile(P("a/file").c_str()), 0);
    // A second removal finds nothing and returns 0, the same answer as for a folder.
    EXPECT_EQ(TFFILE_RemoveFile(P("a/file").c_str()), 0);

    Put(P("keep/precious"), "kept");
    Put(P("tree/x/y/z"));
    Put(P("tree/top"));
    // The link sits two levels down in the tree and points at a folder beside it. A removal that
    // descended through it would delete keep/precious, whose text is read back below.
    fs::create_symlink(P("keep"), P("tree/x/link"));
    EXPECT_EQ(TFFILE_RemoveDir(P("tree/top").c_str()), 0) << "a file is no folder";
    EXPECT_EQ(TFFILE_RemoveDir(P("tree").c_str()), 1);
    EXPECT_FALSE(fs::exists(P("tree")));
    std::ifstream kept(P("keep/precious"));
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(TFFILE_RemoveDir(P("tree").c_str()), 0);
}

TEST_F(TfFile, FoldersAreMadeWithTheirParents)
{
    EXPECT_EQ(TFFILE_MakeDir(P("data/cloud/alarm/hls").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(P("data/cloud/alarm/hls")));
    EXPECT_EQ(TFFILE_MakeDir(P("data/cloud/alarm/hls").c_str()), 0) << "already there";
    Put(P("plain"));
    // A regular file stands where a parent folder is needed, so the path cannot be made.
    EXPECT_EQ(TFFILE_MakeDir(P("plain/sub").c_str()), -1);
    EXPECT_EQ(TFFILE_MakeDir(""), -1);
}

TEST_F(TfFile, OldestDayAndHourAreFoundByName)
{
    std::string day = "?", hour = "?";
    fs::create_directories(P("video"));
    // A folder without any day in it gives the same -1 as a folder that does not exist.
    EXPECT_EQ(TFFILE_GetOldDir(P("video").c_str(), &day, &hour), -1);
    EXPECT_EQ(TFFILE_GetOldDir(P("none").c_str(), &day, &hour), -1);
    Put(P("video/00000000")); // a file, not a day
    fs::create_directories(P("video/20261201/08"));
    // This older day is made after the newer one, and its hour 09 after 10, so an answer that
    // followed the order of creation would fail.
    fs::create_directories(P("video/20261130/10"));
    fs::create_directories(P("video/20261130/09"));
    // A plain file whose name sorts before every hour folder of the day; it must not be taken for
    // the oldest hour.
    Put(P("video/20261130/01"));
    EXPECT_EQ(TFFILE_GetOldDir(P("video").c_str(), &day, &hour), 0);
    EXPECT_EQ(day, "20261130");
    EXPECT_EQ(hour, "09");
    fs::remove_all(P("video/20261130"));
    fs::create_directories(P("video/20261129"));
    // A day without hour folders is told apart by -2: the day is still filled in, and the hour is
    // cleared instead of keeping the 09 of the previous call.
    EXPECT_EQ(TFFILE_GetOldDir(P("video").c_str(), &day, &hour), -2);
    EXPECT_EQ(day, "20261129");
    EXPECT_EQ(hour, "");
}

TEST_F(TfFile, OldestFilesGoFirstAndAnEmptiedFolderWithThem)
{
    // The files are written out of name order, so that removing a and b first can only come from
    // sorting by name.
    for (const char *f : {"c", "a", "b"})
        Put(P("hour/") + f);
    fs::create_directories(P("hour/sub"));
    EXPECT_EQ(TFFILE_RemoveOldfile(P("hour").c_str(), 2), 2);
    EXPECT_FALSE(fs::exists(P("hour/a")));
    EXPECT_FALSE(fs::exists(P("hour/b")));
    EXPECT_TRUE(fs::exists(P("hour/c")));
    // Five are asked for but only c is left; the result is the number actually removed. The
    // subfolder keeps hour from being empty, so hour stays.
    EXPECT_EQ(TFFILE_RemoveOldfile(P("hour").c_str(), 5), 1);
    EXPECT_TRUE(fs::is_directory(P("hour/sub"))) << "a folder is not removed with the files";

    Put(P("only/a"));
    Put(P("only/b"));
    // Here the two files were all the folder held, so the folder goes too, and the next call on it
    // returns -1.
    EXPECT_EQ(TFFILE_RemoveOldfile(P("only").c_str(), 2), 2);
    EXPECT_FALSE(fs::exists(P("only")));
    EXPECT_EQ(TFFILE_RemoveOldfile(P("only").c_str(), 2), -1);
}

} // namespace

struct RecTypeCase {
    int bits, bit;
    const char *letter;
};

class RecordType : public ::testing::TestWithParam<RecTypeCase> {};

// Several bits may be set at once, and the highest known one wins: 15 gives 8 and R, 3 gives 2 and
// M. A bit outside these four is ignored, so 16 alone gives 0 and U, while 16 | 1 still gives T.
TEST_P(RecordType, AlarmKindsBeforeTheTimedBit)
{
    const RecTypeCase &c = GetParam();
    EXPECT_EQ(Tfcard_CheckRecType(c.bits), c.bit);
    EXPECT_STREQ(Tfcard_GetRecType(c.bits), c.letter);
}

INSTANTIATE_TEST_SUITE_P(Bits, RecordType,
                         ::testing::Values(RecTypeCase{8, 8, "R"}, RecTypeCase{8 | 4 | 2 | 1, 8, "R"},
                                           RecTypeCase{4, 4, "A"}, RecTypeCase{4 | 2 | 1, 4, "A"},
                                           RecTypeCase{2, 2, "M"}, RecTypeCase{2 | 1, 2, "M"}, RecTypeCase{1, 1, "T"},
                                           RecTypeCase{0, 0, "U"}, RecTypeCase{16, 0, "U"},
                                           RecTypeCase{16 | 1, 1, "T"}));

// Five slots: the sixth file written takes the first slot, removing the
// file it held and, as that file's clip is older, the clip's folder; a slot
// of the same clip leaves the folder alone.
TEST_F(TfFile, StoreRingRemovesTheSlotsFileAndAnOlderClipsFolder)
{
    const std::string hls = P("hls");
    // With no folder set, the write must be refused even though its path is well formed.
    TsFileStore_Init(nullptr);
    EXPECT_EQ(FileStore_Write(P("hls/100/a.ts").c_str(), 100), -1); // no clip folder
    TsFileStore_Init(hls.c_str());
    EXPECT_EQ(FileStore_Write(nullptr, 100), -1);
    EXPECT_EQ(FileStore_Write("", 100), -1);
    for (int i = 0; i < TS_FILE_STORE_SLOTS; i++) {
        // Slots 0 and 1 hold files of clip 100, slots 2 to 4 files of clip 200, so the wrap first
        // meets an older clip and later the same clip.
        const int clip = i < 2 ? 100 : 200;
        const std::string f = P("hls/" + std::to_string(clip) + "/" + std::to_string(i) + ".ts");
        Put(f);
        ASSERT_EQ(FileStore_Write(f.c_str(), clip), 0) << i;
    }
    Put(P("hls/200/5.ts"));
    ASSERT_EQ(FileStore_Write(P("hls/200/5.ts").c_str(), 200), 0); // slot 0: clip 100's 0.ts
    // The whole folder goes, including 1.ts, which slot 1 still names.
    EXPECT_FALSE(fs::exists(P("hls/100")));
    EXPECT_TRUE(fs::exists(P("hls/200/2.ts")));

    Put(P("hls/200/6.ts"));
    // A slot whose file has already disappeared must not make the write fail.
    ASSERT_EQ(FileStore_Write(P("hls/200/6.ts").c_str(), 200), 0); // slot 1: 100/1.ts, already gone
    Put(P("hls/200/7.ts"));
    ASSERT_EQ(FileStore_Write(P("hls/200/7.ts").c_str(), 200), 0); // slot 2: 200/2.ts, same clip
    EXPECT_FALSE(fs::exists(P("hls/200/2.ts")));
    EXPECT_TRUE(fs::exists(P("hls/200/3.ts")));
    EXPECT_TRUE(fs::exists(P("hls/200/7.ts")));

    TsFileStore_Init(hls.c_str()); // emptied: the next write removes nothing
    // This is the ninth file, and 8 modulo 5 is 3: had the ring not been emptied, it would have
    // met the slot of 200/3.ts, whose clip is older than 300, and that file would be gone.
    Put(P("hls/300/8.ts"));
    ASSERT_EQ(FileStore_Write(P("hls/300/8.ts").c_str(), 300), 0);
    EXPECT_TRUE(fs::exists(P("hls/200/3.ts")));
}
