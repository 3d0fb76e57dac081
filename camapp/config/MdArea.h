// Motion-area grid conversion. Grids are bit maps, rows top to bottom, each
// row whole bytes, the most significant bit of a row's first byte being its
// leftmost cell; 1 = cell selected.
//   MdArea22: 22 x 18 cells, 3 bytes a row, 54 bytes (app and LAN wire)
//   MdArea44: 44 x 36 cells, 6 bytes a row, 216 bytes (configuration, detector)
// The converters treat every row as its full 24 or 48 bits.
#pragma once
#include <cstdint>

constexpr int MD_AREA22_SIZE = 54;

// Replaces cfg_MotionArea by the 44 x 36 form of a 54-byte grid: every cell
// becomes a 2 x 2 block. Returns 0.
int Convert_MdArea22to44(const uint8_t *grid22);
// The 54-byte 22 x 18 form of a 216-byte grid: the cells at even columns of
// the even rows.
void Convert_MdArea44to22(const uint8_t *grid44, uint8_t *grid22);
// The mask the motion detector reads: each selected cell widened by two cells
// left and right, rows two above and two below included. Writes all 216
// bytes of out44. Returns 0.
int Motion_Area_Extend(const uint8_t *grid44, uint8_t *out44);
