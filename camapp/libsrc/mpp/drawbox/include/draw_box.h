// Box overlay: the detection threads hand it lists of boxes per layer, which
// it draws into the video streams (layers 0/1 moving humans, 2/3 moving
// vehicles, 4/5 faces).
//
// Until the overlay service itself lands, DrawBox is its least form here: it
// refuses every request as a service not started does (src/draw_box.cpp).
#pragma once
#include <cstdint>

// x1, y1, x2, y2 in a reference frame of width x height, scaled to each
// layer's size by the overlay; colour 0xRRGGBB.
struct DrawBoxRect {
    uint32_t x1;
    uint32_t y1;
    uint32_t x2;
    uint32_t y2;
    uint32_t width;
    uint32_t height;
    uint32_t colour;
    uint32_t lineWidth;
};

// Heap-allocated by the caller (the request with new, its rectangles with new[]).
struct DrawBoxRequest {
    uint32_t layer; // 0..9
    uint32_t count;
    DrawBoxRect *rects;
};

// Takes ownership of the request and its rectangles and wakes the overlay: 0;
// -1 when the overlay service is not running (the request stays the caller's).
int DrawBox(DrawBoxRequest *request);
