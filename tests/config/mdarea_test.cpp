// Motion-area grid conversion against hand-made grids.
#include <cstring>
#include <set>
#include <utility>

#include "Cfg_Video.h"
#include "MdArea.h"
#include "test_support.h"

namespace {

using Cells = std::set<std::pair<int, int>>;  // (column, row)

struct Grid44 {
    uint8_t b[216] = {};
    void Set(int col, int row) { b[row * 6 + col / 8] |= 0x80 >> (col % 8); }
    bool Get(int col, int row) const { return b[row * 6 + col / 8] & (0x80 >> (col % 8)); }
    Cells All() const
    {
        Cells cells;
        for (int r = 0; r < 36; r++)
            for (int c = 0; c < 48; c++)
                if (Get(c, r))
                    cells.insert({c, r});
        return cells;
    }
};

struct Grid22 {
    uint8_t b[54] = {};
    void Set(int col, int row) { b[row * 3 + col / 8] |= 0x80 >> (col % 8); }
};

Cells Block(int c0, int c1, std::initializer_list<int> rows)
{
    Cells cells;
    for (int r : rows)
        for (int c = c0; c <= c1; c++)
            cells.insert({c, r});
    return cells;
}

Cells Extend(std::initializer_list<std::pair<int, int>> set)
{
    Grid44 in, out;
    for (auto [c, r] : set)
        in.Set(c, r);
    memset(out.b, 0xAA, sizeof(out.b));  // every byte must be written
    Motion_Area_Extend(in.b, out.b);
    return out.All();
}

TEST(MdArea, AllOnesConvertBothWays)
{
    uint8_t ones22[54];
    memset(ones22, 0xFF, sizeof(ones22));
    Convert_MdArea22to44(ones22);
    for (uint8_t v : cfg_MotionArea)
        ASSERT_EQ(v, 0xFF);
    uint8_t back[54] = {};
    Convert_MdArea44to22(cfg_MotionArea, back);
    for (uint8_t v : back)
        ASSERT_EQ(v, 0xFF);
}

TEST(MdArea, OneCellBecomesATwoByTwoBlock)
{
    Grid22 g;
    g.Set(0, 0);
    memset(cfg_MotionArea, 0x33, sizeof(cfg_MotionArea));  // replaced, not merged
    Convert_MdArea22to44(g.b);
    EXPECT_EQ(cfg_MotionArea[0], 0xC0);
    EXPECT_EQ(cfg_MotionArea[6], 0xC0);
    Grid44 out;
    memcpy(out.b, cfg_MotionArea, 216);
    EXPECT_EQ(out.All(), Cells({{0, 0}, {1, 0}, {0, 1}, {1, 1}}));

    // A cell in the unused trailing columns (23) and the last row takes part too.
    Grid22 tail;
    tail.Set(23, 17);
    Convert_MdArea22to44(tail.b);
    memcpy(out.b, cfg_MotionArea, 216);
    EXPECT_EQ(out.All(), Cells({{46, 34}, {47, 34}, {46, 35}, {47, 35}}));
}

TEST(MdArea, FortyFourToTwentyTwoKeepsEvenCellsOnly)
{
    Grid44 g;
    g.Set(4, 2);   // even column, even row: kept as (2, 1)
    g.Set(5, 2);   // odd column: dropped
    g.Set(6, 3);   // odd row: dropped
    g.Set(46, 34); // kept as (23, 17)
    uint8_t g22[54];
    memset(g22, 0xAA, sizeof(g22));
    Convert_MdArea44to22(g.b, g22);
    uint8_t expect[54] = {};
    expect[1 * 3 + 0] = 0x20;   // column 2 of row 1
    expect[17 * 3 + 2] = 0x01;  // column 23 of row 17
    EXPECT_EQ(memcmp(g22, expect, 54), 0);

    // And back: each kept cell spread over a 2 x 2 block.
    Convert_MdArea22to44(g22);
    Grid44 back;
    memcpy(back.b, cfg_MotionArea, 216);
    EXPECT_EQ(back.All(), Cells({{4, 2}, {5, 2}, {4, 3}, {5, 3}, {46, 34}, {47, 34}, {46, 35}, {47, 35}}));
}

TEST(MdArea, TwentyTwoRoundTripIsExact)
{
    Grid22 g;
    for (int i = 0; i < 54; i++)
        g.b[i] = static_cast<uint8_t>(i * 37 + 11);
    Convert_MdArea22to44(g.b);
    uint8_t back[54];
    Convert_MdArea44to22(cfg_MotionArea, back);
    EXPECT_EQ(memcmp(back, g.b, 54), 0);
}

TEST(MdArea, ExtendWidensByTwoColumnsAndTakesRowsTwoAway)
{
    EXPECT_EQ(Extend({{20, 10}}), Block(18, 22, {8, 10, 12}));
    EXPECT_TRUE(Extend({}).empty());
    Grid44 ones, out;
    memset(ones.b, 0xFF, 216);
    Motion_Area_Extend(ones.b, out.b);
    EXPECT_EQ(memcmp(out.b, ones.b, 216), 0);
}

TEST(MdArea, ExtendAtTheEdges)
{
    struct Case {
        std::pair<int, int> cell;
        Cells expect;
    } cases[] = {
        // Columns shifted past a row's ends are lost.
        {{0, 10}, Block(0, 2, {8, 10, 12})},
        {{47, 10}, Block(45, 47, {8, 10, 12})},
        // Row 0 reaches no other row; row 1 reaches 2 and 3.
        {{20, 0}, Block(18, 22, {0})},
        {{20, 1}, Block(18, 22, {1, 2, 3})},
        {{20, 2}, Block(18, 22, {0, 2, 4})},
        // Rows 33 and 35 both feed row 34.
        {{20, 33}, Block(18, 22, {31, 33, 34, 35})},
        {{20, 35}, Block(18, 22, {33, 34, 35})},
        {{20, 34}, Block(18, 22, {32, 34})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Extend({c.cell}), c.expect) << "cell " << c.cell.first << "," << c.cell.second;
}

} // namespace
