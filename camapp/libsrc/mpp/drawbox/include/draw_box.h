// The box overlay: detection rectangles drawn into the main and second
// streams with the platform's rectangle regions, in ten layers (even layers
// on the main stream, odd on the second; 0/1 moving humans, 2/3 moving
// vehicles, 4/5 faces). The detection threads hand box lists to DrawBox; the
// thread "DrawBox" takes them from a queue of at most five and redraws the
// addressed layer.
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

// Heap-allocated by the caller (the request with new, its rectangles with
// new[]); the service frees both once it has drawn or dropped the request.
struct DrawBoxRequest {
    uint32_t layer; // 0..9
    uint32_t count;
    DrawBoxRect *rects;
};

constexpr int DRAW_BOX_LAYERS = 10;

// Creates every layer's regions (attached hidden; a failing one is logged
// and the layers after it are left out), sizes the layers from the streams'
// settings, starts the thread "DrawBox" and creates the motion boxes.
// 0; -1 when the service cannot be started (or already runs).
int DrawBoxSvcInit(void);
// Stops the thread, frees the waiting requests, destroys the motion boxes
// and the layers' regions (stopping at the first failure). 0; -1 without a
// service.
int DrawBoxSvcDeInit(void);
// Takes ownership of the request and wakes the drawing thread (with five
// waiting, the oldest is dropped): 0; -1 when the service is not running
// (the request stays the caller's).
int DrawBox(DrawBoxRequest *request);
// Shows (hides) every layer's boxes from the next picture of each layer on;
// hiding also clears every layer's drawn boxes. 0.
int DrawBoxEnable(void);
int DrawBoxDisable(void);
// Hides the layer's drawn boxes: 0, the platform's error (the boxes after the
// failing one stay), or -1 for a layer above 9.
int cleanLastBoxRect(unsigned layer);

// One motion box per stream on regions of its own, hidden until enabled.
int DrawHumanMotionBoxCreat(void);
// Shows box (scaled to each stream) on both streams; a box covering its whole
// reference frame is refused (0). 0 or the platform's error.
int DrawHumanMotionBoxEnable(DrawBoxRect *box);
int DrawHumanMotionBoxDisable(void);
int DrawHumanMotionBoxDestroy(void);
