#include "draw_box.h"

int DrawBox(DrawBoxRequest *) { return -1; }
