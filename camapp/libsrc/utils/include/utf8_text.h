// Texts from outside (the network, a card) checked against the encoding of
// the field that stores them, before they reach a settings file, the picture
// or a log line.
#pragma once
#include <cstddef>

// True when the n bytes at s are whole UTF-8 characters (no overlong forms,
// surrogates or code points past U+10FFFF) and none is a control character
// (C0, DEL, C1) or NUL. An empty text is valid.
bool Utf8TextValid(const char *s, size_t n);
// True when the n bytes at s are printable ASCII (0x20 to 0x7E).
bool AsciiTextPrintable(const char *s, size_t n);
// The length of s (n bytes) cut to at most `most` bytes without splitting a
// UTF-8 character: a cut inside a character's bytes moves before it.
size_t Utf8CutLength(const char *s, size_t n, size_t most);
