// Texts from outside (the network, a card) checked against the encoding of
// the field that stores them, before they reach a settings file, the picture
// or a log line.
#pragma once
#include <cstddef>
#include <string>

// True when the n bytes at s are whole UTF-8 characters (no overlong forms,
// surrogates or code points past U+10FFFF) and none is a control character
// (C0, DEL, C1) or NUL. An empty text is valid.
bool Utf8TextValid(const char *s, size_t n);
// True when the n bytes at s are printable ASCII (0x20 to 0x7E).
bool AsciiTextPrintable(const char *s, size_t n);
// The length of s (n bytes) cut to at most `most` bytes without splitting a
// UTF-8 character: a cut inside a character's bytes moves before it.
size_t Utf8CutLength(const char *s, size_t n, size_t most);

// A stored text as UTF-8 for a peer that reads UTF-8 (XML, JSON): UTF-8 text
// as it is; any other bytes (a name the LAN set in GB2312 or GBK) converted
// from GBK, each byte that does not convert as U+FFFD. n bytes at s, or up to
// a NUL before them.
std::string Utf8ForPeer(const char *s, size_t n);
