// The key-map engine over a small record of every type.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cfg_common.h"
#include "test_support.h"

namespace {

// The target of every row in kMap: one member per value type, plus two bytes, dupA and dupB, that
// share a key. Tests fill it through the engine and then read the members directly, so a member's
// C type must match the type constant in its row.
struct TestRecord {
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    int32_t i32;
    int16_t i16;
    int8_t i8;
    float f;
    // Eight bytes to match the row's maximum of 8, which for a string counts the terminator: seven
    // characters fit.
    char text[8];
    // Indexed by weekday and slot: four slices a day (4 * day + slot) and, in mask, three words a
    // day (3 * day + word).
    CfgTimeSlice slices[CFG_WEEK_SLICES];
    uint32_t mask[CFG_WEEK_MASK_WORDS];
    uint8_t dupA;
    uint8_t dupB;
};

// Global because kMap stores the addresses of its members. All tests share it, so SetUp clears it
// before each one.
TestRecord rec;

// Each row gives key, target, type, default as text, access, minimum and maximum. Number defaults
// follow C prefixes, so "0x10" is 16 and "010" is 8. The ranges are narrower than the types: 200
// fits a uint8_t but breaks u8's maximum of 10. The row of null pointers ends the table, and the
// order of the two "dup" rows decides which member each one reads.
const CfgMapItem kMap[] = {
    {"u32", &rec.u32, CFG_TYPE_UINT32, "0x10", "rw", 0, 100, ""},
    {"u16", &rec.u16, CFG_TYPE_UINT16, "010", "rw", 0, 1000, ""},
    {"u8", &rec.u8, CFG_TYPE_UINT8, "5", "rw", 0, 10, ""},
    {"i32", &rec.i32, CFG_TYPE_INT32, "-7", "rw", -100, 100, ""},
    {"i16", &rec.i16, CFG_TYPE_INT16, "3", "rw", -10, 10, ""},
    {"i8", &rec.i8, CFG_TYPE_INT8, "-1", "rw", -5, 5, ""},
    {"f", &rec.f, CFG_TYPE_FLOAT, "0.25", "rw", 0, 10, ""},
    {"text", rec.text, CFG_TYPE_STRING, "abc", "rw", 0, 8, ""},
    {"slices", rec.slices, CFG_TYPE_WEEK_SLICE, "", "rw", 0, 0, ""},
    {"mask", rec.mask, CFG_TYPE_WEEK_MASK, "", "rw", 0, 0, ""},
    {"dup", &rec.dupA, CFG_TYPE_UINT8, "1", "rw", 0, 100, ""},
    {"dup", &rec.dupB, CFG_TYPE_UINT8, "2", "rw", 0, 100, ""},
    {nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
};

class CfgEngine : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        // Drops what the previous test left in the shared record.
        memset(&rec, 0, sizeof(rec));
    }
    // Loads a section text into the record.
    void LoadSection(const char *json)
    {
        cJSON *obj = cJSON_Parse(json);
        // A fatal assertion leaves only this helper: after a text that does not parse, the calling
        // test goes on with the record unchanged.
        ASSERT_NE(obj, nullptr) << json;
        CfgCjsonToDataByMap(kMap, obj);
        cJSON_Delete(obj);
    }
    // The caller owns the returned tree and must delete it.
    cJSON *Saved() { return CfgDataToCjsonByMap(kMap); }
    std::string SavedText()
    {
        cJSON *obj = Saved();
        // Printed without white space, so that tests can search for exact pieces such as "u8":5.
        // The text is a heap block apart from the tree, hence the two releases after the copy.
        char *text = cJSON_PrintUnformatted(obj);
        std::string s = text;
        free(text);
        cJSON_Delete(obj);
        return s;
    }
};

TEST_F(CfgEngine, DefaultsConvertEveryType)
{
    CfgLoadDefValue(kMap);
    EXPECT_EQ(rec.u32, 16u);  // hexadecimal
    EXPECT_EQ(rec.u16, 8u);   // octal
    EXPECT_EQ(rec.u8, 5u);
    EXPECT_EQ(rec.i32, -7);
    EXPECT_EQ(rec.i8, -1);
    EXPECT_FLOAT_EQ(rec.f, 0.25f);
    EXPECT_STREQ(rec.text, "abc");
    // A schedule nobody has set covers the whole week: each slice runs from 0:00 to 23:59 and each
    // mask word has all its bits set.
    for (const CfgTimeSlice &s : rec.slices) {
        EXPECT_EQ(s.startHour, 0);
        EXPECT_EQ(s.startMin, 0);
        EXPECT_EQ(s.endHour, 23);
        EXPECT_EQ(s.endMin, 59);
    }
    for (uint32_t w : rec.mask)
        EXPECT_EQ(w, 0xFFFFFFFFu);
}

// Saving checks each value against its row and writes the default in place of one out of range:
// 200 is above 10, -6 is below -5. NaN has to be caught as well, although it compares false with
// both bounds.
TEST_F(CfgEngine, OutOfRangeFieldIsSavedAsDefaultButKeptInMemory)
{
    CfgLoadDefValue(kMap);
    rec.u8 = 200;
    rec.i8 = -6;
    rec.f = NAN;
    std::string s = SavedText();
    EXPECT_NE(s.find("\"u8\":5"), std::string::npos) << s;
    EXPECT_NE(s.find("\"i8\":-1"), std::string::npos) << s;
    EXPECT_NE(s.find("\"f\":0.250000"), std::string::npos) << s;
    // Saving only reads the record; the default goes into the text alone.
    EXPECT_EQ(rec.u8, 200);
    // And the file form loads back as the default.
    LoadSection(s.c_str());
    EXPECT_EQ(rec.u8, 5);
    EXPECT_FLOAT_EQ(rec.f, 0.25f);
}

// One section text with the values expected after loading it; `what` labels a failure.
struct LoadCase {
    const char *json;
    const char *what;
    int64_t u8, i32;
    const char *text;
};

TEST_F(CfgEngine, LoadChecksRangesAndTypes)
{
    // A member that is absent, of the wrong JSON type or out of range gives the row's default, and
    // the other rows still load. 3.9 loses its fraction and passes as 3; 1e12 is held at the
    // int32_t limit, which is above 100, so i32 becomes -7. An overlong string is shortened
    // instead of refused: ten digits become seven and the terminator.
    const LoadCase cases[] = {
        {R"({"u8":10,"i32":-100,"text":"xyz"})", "in range", 10, -100, "xyz"},
        {R"({"u8":200,"i32":101,"text":"xyz"})", "above range", 5, -7, "xyz"},
        {R"({"u8":-1,"i32":-101})", "below range, missing string", 5, -7, "abc"},
        {R"({"u8":3.9,"i32":1e12})", "fraction, saturated", 3, -7, "abc"},
        {R"({"u8":"7","i32":null,"text":5})", "wrong JSON types", 5, -7, "abc"},
        {R"({"u8":true,"i32":[],"text":null})", "bool, array, null", 5, -7, "abc"},
        {R"({"u8":1,"i32":2,"text":{"a":1}})", "object for string", 1, 2, "abc"},
        {R"({"text":"0123456789"})", "string cut to max-1", 5, -7, "0123456"},
        {R"({})", "empty section", 5, -7, "abc"},
    };
    for (const LoadCase &c : cases) {
        // The pattern makes u8 170, outside its range, and leaves no zero byte in text, so a row
        // the load skipped, or a missing terminator, would show.
        memset(&rec, 0xAA, sizeof(rec));
        LoadSection(c.json);
        EXPECT_EQ(rec.u8, c.u8) << c.what;
        EXPECT_EQ(rec.i32, c.i32) << c.what;
        EXPECT_STREQ(rec.text, c.text) << c.what;
    }
}

// What a section holds of the record: a load counts the rows that took their
// default instead, which the file's loader writes back.
struct DefaultedCase {
    const char *name;
    const char *edit; // member replaced in the section as saved ("" none), or removed when its value is null
    // JSON text, not a plain value: "\"7\"" puts a string in the section, "7" a number.
    const char *value;
    int defaulted;
};

// Found by GoogleTest through the argument's type; failures then show the case's name instead of
// the struct's raw bytes.
void PrintTo(const DefaultedCase &c, std::ostream *os) { *os << c.name; }

class CfgEngineDefaulted : public CfgEngine, public ::testing::WithParamInterface<DefaultedCase> {};

TEST_P(CfgEngineDefaulted, RowsThatTookTheirDefaultAreCounted)
{
    const DefaultedCase &c = GetParam();
    CfgLoadDefValue(kMap);
    // In range but not the default of 5, so the last check can tell a loaded value from a
    // defaulted one.
    rec.u8 = 7;
    cJSON *section = cJSON_Parse(SavedText().c_str()); // as a file holds it
    if (c.edit[0] != '\0') {
        // The old member goes first because adding appends: without this the section would hold
        // the key twice.
        cJSON_DeleteItemFromObjectCaseSensitive(section, c.edit);
        if (c.value != nullptr)
            cJSON_AddItemToObject(section, c.edit, cJSON_Parse(c.value));
    }
    memset(&rec, 0, sizeof(rec));
    EXPECT_EQ(CfgCjsonToDataByMap(kMap, section), c.defaulted);
    cJSON *root = cJSON_CreateObject();
    // The root now owns the section, so deleting the root frees both.
    cJSON_AddItemToObject(root, "sec", section);
    EXPECT_EQ(CfgParseCjson(root, "sec", kMap), c.defaulted);
    // This variant reports only that the section was found: 1 whatever the number of defaulted
    // rows.
    EXPECT_EQ(Cfg_ParseCJsontoStruct(root, "sec", kMap), 1);
    cJSON_Delete(root);
    // u8 falls back to 5 only when it was the member edited. In FloatOutOfRange one row is
    // defaulted too, but that row is f, and u8 keeps the saved 7.
    EXPECT_EQ(rec.u8, c.defaulted == 1 && std::string(c.edit) == "u8" ? 5 : 7);
}

// The out-of-range values lie just past the maximum of 10: 11 for u8 and 10.5 for f. The string
// "7" counts as defaulted, since text is not converted to a number.
INSTANTIATE_TEST_SUITE_P(
    Sections, CfgEngineDefaulted,
    ::testing::Values(DefaultedCase{"AsSaved", "", nullptr, 0}, DefaultedCase{"Missing", "u8", nullptr, 1},
                      DefaultedCase{"WrongType", "u8", "\"7\"", 1}, DefaultedCase{"OutOfRange", "u8", "11", 1},
                      DefaultedCase{"FloatOutOfRange", "f", "10.5", 1}, DefaultedCase{"InRange", "u8", "7", 0},
                      DefaultedCase{"TextMissing", "text", nullptr, 1}),
    [](const ::testing::TestParamInfo<DefaultedCase> &i) { return std::string(i.param.name); });

// A float with a whole value prints like an integer, 2.0 as 2; others get six decimals, which also
// hides the rounding of 0.1f. The comma in each search text proves that the number ends there, so
// 2.000000 would not match "f":2.
TEST_F(CfgEngine, NumbersPrintAsIntegersOrSixDecimals)
{
    CfgLoadDefValue(kMap);
    rec.u32 = 100;
    rec.i16 = -10;
    rec.f = 2.0f;
    std::string s = SavedText();
    EXPECT_NE(s.find("\"u32\":100,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"i16\":-10,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"f\":2,"), std::string::npos) << s;
    rec.f = 0.1f;
    s = SavedText();
    EXPECT_NE(s.find("\"f\":0.100000,"), std::string::npos) << s;
}

TEST_F(CfgEngine, ScheduleRowsRoundTrip)
{
    CfgLoadDefValue(kMap);
    rec.slices[0] = {8, 5, 9, 30};
    // The last slot of the last day, 4 * 6 + 3; mask word 20 is likewise 3 * 6 + 2.
    rec.slices[27] = {22, 0, 23, 15};
    rec.mask[20] = 12345;
    cJSON *obj = Saved();
    cJSON *slices = cJSON_GetObjectItem(obj, "slices");
    ASSERT_EQ(cJSON_GetArraySize(slices), CFG_WEEK_SLICES);
    // Hours and minutes are written without leading zeros, and mask words as decimal strings, not
    // JSON numbers.
    EXPECT_STREQ(cJSON_GetArrayItem(slices, 0)->valuestring, "8:5-9:30");
    EXPECT_STREQ(cJSON_GetArrayItem(cJSON_GetObjectItem(obj, "mask"), 0)->valuestring, "4294967295");
    char *text = cJSON_Print(obj);
    cJSON_Delete(obj);
    // Cleared so that the values checked below can come only from the printed text.
    memset(&rec, 0, sizeof(rec));
    LoadSection(text);
    free(text);
    EXPECT_EQ(rec.slices[0].startMin, 5);
    EXPECT_EQ(rec.slices[27].endMin, 15);
    EXPECT_EQ(rec.mask[20], 12345u);
    EXPECT_EQ(rec.mask[0], 0xFFFFFFFFu);
}

TEST_F(CfgEngine, ScheduleEntriesThatAreMissingOrNotTextLeaveNoGap)
{
    CfgLoadDefValue(kMap);
    // Entries that are not strings use up no slot: "1:2-3:4" is second in the array but lands in
    // slice 0, and "5:6-7:8" in slice 1. The masks do the same, so "9" lands in word 1.
    LoadSection(R"({"slices":[1, "1:2-3:4", null, "5:6-7:8"], "mask":["7", {}, "9"]})");
    EXPECT_EQ(rec.slices[0].startHour, 1);
    EXPECT_EQ(rec.slices[1].startHour, 5);
    EXPECT_EQ(rec.slices[2].startHour, 0);  // untouched default
    EXPECT_EQ(rec.mask[0], 7u);
    EXPECT_EQ(rec.mask[1], 9u);
    EXPECT_EQ(rec.mask[2], 0xFFFFFFFFu);
}

// Rows with the same key pair up with the members of that name in order: the first row takes 40,
// the second 60. This relies on the parsed tree keeping both members.
TEST_F(CfgEngine, SharedKeysEachReadTheirOwnMember)
{
    CfgLoadDefValue(kMap);
    LoadSection(R"({"dup":40,"dup":60})");
    EXPECT_EQ(rec.dupA, 40);
    EXPECT_EQ(rec.dupB, 60);
    // Only one member (a file rewritten by a tool that merges keys): both take it.
    LoadSection(R"({"dup":80})");
    EXPECT_EQ(rec.dupA, 80);
    EXPECT_EQ(rec.dupB, 80);
    // Saving writes both under the one name, in row order.
    rec.dupB = 9;
    std::string s = SavedText();
    EXPECT_NE(s.find("\"dup\":80,\"dup\":9"), std::string::npos) << s;
}

TEST_F(CfgEngine, MissingSectionLeavesRecordAndReportsIt)
{
    CfgLoadDefValue(kMap);
    rec.u8 = 9;
    cJSON *root = cJSON_Parse(R"({"other":{}})");
    // A negative result is needed here because 0 from CfgParseCjson already means that no row was
    // defaulted. Cfg_ParseCJsontoStruct reports the same missing section as 0 and a present one as
    // 1, so the two results can't be tested alike.
    EXPECT_EQ(CfgParseCjson(root, "sec", kMap), -1);
    EXPECT_EQ(Cfg_ParseCJsontoStruct(root, "sec", kMap), 0);
    EXPECT_EQ(Cfg_ParseCJsontoStruct(root, "other", kMap), 1);
    cJSON_Delete(root);
    EXPECT_EQ(rec.u8, 5);  // "other" was present but empty: defaults
}

TEST_F(CfgEngine, FilesLiveUnderTheRootInTheirFolders)
{
    EXPECT_EQ(CfgFilePath("DeviceCfg.CFG"), root + "/data/DeviceCfg.CFG");
    EXPECT_EQ(CfgFilePath("Alarm.CFG"), root + "/data/config/Alarm.CFG");
    // With the folder gone, the read finds no file and returns null, yet the folder exists again
    // afterwards, open to its owner only.
    std::filesystem::remove_all(Path("/data/config"));
    EXPECT_EQ(CfgReadFromFile("Alarm.CFG"), nullptr);
    struct stat st {};
    ASSERT_EQ(stat(Path("/data/config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(CfgWriteToFile("Alarm.CFG", "{}"), 0);
    ASSERT_EQ(stat(Path("/data/config/Alarm.CFG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char *text = CfgReadFromFile("Alarm.CFG");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{}");
    // The text read is a heap block that the caller frees.
    free(text);
}

// New content goes to a .tmp name beside the file first, so a failure there never touches the old
// content. A folder under that name blocks the write even for root, whom permission bits would not
// stop.
TEST_F(CfgEngine, FailedWriteKeepsTheOldFile)
{
    ASSERT_EQ(CfgWriteToFile("Alarm.CFG", "{\"old\":1}"), 0);
    // The temporary name is taken by a folder: the write cannot start.
    std::filesystem::create_directory(Path("/data/config/Alarm.CFG.tmp"));
    EXPECT_EQ(CfgWriteToFile("Alarm.CFG", "{\"new\":1}"), -1);
    EXPECT_EQ(ReadFile(Path("/data/config/Alarm.CFG")), "{\"old\":1}");
}

TEST_F(CfgEngine, OneSectionLoadFallsBackToDefaultsAndSaves)
{
    const std::string file = Path("/data/config/Test.CFG");
    // An empty file, one cut off in the middle, one that is not JSON, and valid JSON without the
    // section. Each load still returns 0, fills the record with defaults and rewrites the file so
    // that it parses and holds the section.
    const char *bad[] = {"", "{\"sec\":{\"u8\":", "garbage", "{\"other\":{}}"};
    for (const char *text : bad) {
        WriteFile(file, text);
        memset(&rec, 0, sizeof(rec));
        EXPECT_EQ(Cfg_LoadFromFile("Test.CFG", "sec", kMap), 0);
        EXPECT_EQ(rec.u8, 5) << "'" << text << "'";
        cJSON *root = cJSON_Parse(ReadFile(file).c_str());
        ASSERT_NE(root, nullptr) << text;
        EXPECT_NE(cJSON_GetObjectItem(root, "sec"), nullptr) << text;
        cJSON_Delete(root);
    }
    rec.u8 = 7;
    EXPECT_EQ(Cfg_SavetoFile("Test.CFG", "sec", kMap), 0);
    // Cleared so that the 7 below must come from the saved file.
    rec.u8 = 0;
    Cfg_LoadFromFile("Test.CFG", "sec", kMap);
    EXPECT_EQ(rec.u8, 7);
}

TEST_F(CfgEngine, DefaultByName)
{
    uint32_t u = 0;
    EXPECT_EQ(CfgGetDefByName(kMap, "u32", &u), 0);
    EXPECT_EQ(u, 16u);
    // The call takes no size: it writes in the row's type, so the caller's variable must match the
    // row, here 8 bytes for the string's maximum of 8.
    char text[8];
    EXPECT_EQ(CfgGetDefByName(kMap, "text", text), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(CfgGetDefByName(kMap, "nope", &u), -1);
    EXPECT_EQ(CfgGetDefByName(kMap, nullptr, &u), -1);
    EXPECT_EQ(CfgGetDefByName(kMap, "u32", nullptr), -1);
}

TEST_F(CfgEngine, BadRowsAreSkipped)
{
    uint8_t v = 3;
    // Holds no terminator, so reading it as a string would run past its end; with a maximum of 1
    // the row has no room for text either.
    char small[1] = {'x'};
    // An unknown type, a string without a target and a string too small for any character. Loading
    // defaults leaves their targets alone, and saving leaves the rows out of the section.
    const CfgMapItem bad[] = {
        {"unknown", &v, 42, "1", "rw", 0, 10, ""},
        {"nullstr", nullptr, CFG_TYPE_STRING, "a", "rw", 0, 8, ""},
        {"tiny", small, CFG_TYPE_STRING, "a", "rw", 0, 1, ""},
        {nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
    };
    CfgLoadDefValue(bad);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(small[0], 'x');
    cJSON *obj = CfgDataToCjsonByMap(bad);
    EXPECT_EQ(cJSON_GetArraySize(obj), 0);
    cJSON_Delete(obj);
}

TEST_F(CfgEngine, PrintedMapShowsEveryTypeAndHidesSecrets)
{
    CfgLoadDefValue(kMap);
    // Day 2, second slice; the mask word below is day 4, third word. Its top bit is set, so it
    // must print unsigned, as 2147483649.
    rec.slices[4 * 2 + 1] = {7, 5, 9, 30};
    rec.mask[3 * 4 + 2] = 0x80000001u;
    const char secretRow[] = "Passwd";
    char secret[16] = "hunter2secret";
    const CfgMapItem secrets[] = {
        {secretRow, secret, CFG_TYPE_STRING, "", "rw", 0, sizeof secret, ""},
        {nullptr, nullptr, 0, nullptr, nullptr, 0, 0, nullptr},
    };
    testing::internal::CaptureStdout();
    CfgPrintMap(kMap);
    // The Passwd row has the same type as the text row, which prints its value, but shows only
    // ***.
    CfgPrintMap(secrets);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *line : {"u32 : 16 ", "u16 : 8 ", "i32 : -7 ", "i8 : -1 ", "f : 0.250000 ", "text : abc ",
                             "dup : 1 ", "dup : 2 ", "    date 2: 0:0 - 23:59, 7:5 - 9:30, 0:0 - 23:59, 0:0 - 23:59, ",
                             "    date 4: 4294967295, 4294967295, 2147483649, ", "Passwd : *** "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("hunter2secret"), std::string::npos) << out;
}

// The result reads backwards as a condition: 0 means the path exists, a folder included, and -1
// that it does not or is null.
TEST_F(CfgEngine, FileExistsMeansZero)
{
    EXPECT_EQ(is_file_exist(root.c_str()), 0);
    EXPECT_EQ(is_file_exist(Path("/nothing").c_str()), -1);
    EXPECT_EQ(is_file_exist(nullptr), -1);
}

TEST_F(CfgEngine, ScheduleTests)
{
    uint32_t mask[CFG_WEEK_MASK_WORDS];
    memset(mask, 0xFF, sizeof(mask));
    EXPECT_EQ(is_in_schedule_slice(mask), 1);
    memset(mask, 0, sizeof(mask));
    EXPECT_EQ(is_in_schedule_slice(mask), 0);
    // Only the current quarter hour set, then every bit but it.
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        // Each bit is a quarter of an hour, so a 32-bit word spans eight hours and a day takes
        // three words. Wednesday (3) at 13:50 gives word 3 * 3 + 1 = 10 and bit 4 * 5 + 3 = 23.
        const int word = 3 * tm.tm_wday + tm.tm_hour / 8;
        const uint32_t bit = 1u << (4 * (tm.tm_hour % 8) + tm.tm_min / 15);
        memset(mask, 0, sizeof(mask));
        mask[word] = bit;
        int only = is_in_schedule_slice(mask);
        memset(mask, 0xFF, sizeof(mask));
        mask[word] &= ~bit;
        int allBut = is_in_schedule_slice(mask);
        // The engine reads the clock itself, so the two results count only if the quarter hour
        // used to build the mask still holds.
        if (time(nullptr) / 900 != now / 900)
            continue; // the quarter hour turned: try again
        EXPECT_EQ(only, 1);
        EXPECT_EQ(allBut, 0);
        break;
    }

    CfgTimeSlice slices[CFG_WEEK_SLICES] = {};
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        // Today's slice covering exactly this minute; another day's covers all.
        memset(slices, 0, sizeof(slices));
        // Start and end are the same minute: a match shows that the end minute belongs to the
        // slice.
        slices[4 * tm.tm_wday + 2] = {tm.tm_hour, tm.tm_min, tm.tm_hour, tm.tm_min};
        int in = is_in_schedule_timepoint(slices);
        slices[4 * tm.tm_wday + 2] = {0, 0, 0, 0};
        // The modulo wraps Saturday to Sunday.
        slices[4 * ((tm.tm_wday + 1) % 7)] = {0, 0, 23, 59};
        int other = is_in_schedule_timepoint(slices);
        time_t after = time(nullptr);
        if (after / 60 != now / 60)
            continue;  // the minute turned: try again
        EXPECT_EQ(in, 1);
        // A zeroed slice runs from 0:00 to 0:00 and, with its end included, still covers that one
        // minute. In the first minute of the day the emptied slices therefore match.
        EXPECT_EQ(other, tm.tm_hour == 0 && tm.tm_min == 0 ? 1 : 0);
        break;
    }
    uint64_t start = 0, end = 0;
    CfgTimeSlice s = {8, 0, 8, 0};
    timepoint_to_u64(&s, &start, &end);
    // 8:00 becomes 800, the hour times 100, not the 480 minutes since midnight.
    EXPECT_EQ(start, 800u);
    EXPECT_EQ(end, 800u);
}

TEST_F(CfgEngine, JsonPathHelpers)
{
    cJSON *root = cJSON_Parse(R"({"a":{"b":[{"c":"x"},{"c":4}]},"n":3})");
    ASSERT_NE(root, nullptr);
    // The result is an untyped pointer whose target depends on the node: characters for a string,
    // a double for a number. The caller must know which to cast to.
    EXPECT_STREQ(static_cast<char *>(cJSON_GetItemValue(root, "a.b[0].c")), "x");
    EXPECT_DOUBLE_EQ(*static_cast<double *>(cJSON_GetItemValue(root, "a.b[1].c")), 4.0);
    // An index past the end, an overlong name and a path of eleven levels all give null.
    EXPECT_EQ(cJSON_GetItemValue(root, "a.b[5].c"), nullptr);
    EXPECT_EQ(cJSON_GetItemValue(root, "a.this_name_is_too_long_.c"), nullptr);
    EXPECT_EQ(cJSON_GetItemValue(root, "a.a.a.a.a.a.a.a.a.a.a"), nullptr);
    EXPECT_EQ(cJSON_SetItemValue(root, "a.b[0].c", "y"), 0);
    double v = 7.5;
    // Setting follows the same rule as reading: a number node takes a pointer to double, a string
    // node the text itself.
    EXPECT_EQ(cJSON_SetItemValue(root, "a.b[1].c", &v), 0);
    EXPECT_STREQ(static_cast<char *>(cJSON_GetItemValue(root, "a.b[0].c")), "y");
    EXPECT_DOUBLE_EQ(*static_cast<double *>(cJSON_GetItemValue(root, "a.b[1].c")), 7.5);
    EXPECT_EQ(cJosn_Read_Int(root, "n"), 3);
    // A missing number reads as -1, so a stored -1 looks the same; a number read as a string gives
    // null.
    EXPECT_EQ(cJosn_Read_Int(root, "m"), -1);
    EXPECT_EQ(cJosn_Read_String(root, "n"), nullptr);

    const std::string file = Path("/data/x.json");
    EXPECT_EQ(cJSON_WriteFile(file.c_str(), root), 0);
    // Deleted before reading back, so the 3 below comes from the file; the tree read is again the
    // caller's to delete.
    cJSON_Delete(root);
    root = cJSON_ReadFile(file.c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(cJosn_Read_Int(root, "n"), 3);
    cJSON_Delete(root);
    EXPECT_EQ(cJSON_ReadFile(Path("/data/none.json").c_str()), nullptr);
}

} // namespace
