// Settings a run may take from its environment: demos and tests shorten the
// camera's fixed delays and lengths this way; without the variable the
// camera keeps its own value.
#pragma once

// The variable's whole-number value when it is set and within lo..hi;
// otherwise (unset, not a number, out of range) `otherwise`.
int EnvIntInRange(const char *name, int lo, int hi, int otherwise);
