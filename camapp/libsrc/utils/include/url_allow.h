// Checks of addresses that arrive from outside (cloud replies, cloud
// commands) before the camera sends anything to them.
#pragma once
#include <string>

// 1 when url starts with scheme "://" (any case) and its host matches one of
// the patterns, else 0. Patterns are separated by blanks or commas: "*.x.com"
// or ".x.com" admit every host below x.com, anything else only that exact host
// (no case). Only addresses UrlWellFormed admits can pass: no user
// information ("user@host"), a host of letters, digits, '-' and '.', a valid
// port, no blank, control character, quote or backslash anywhere.
int UrlHostAllowed(const char *url, const char *scheme, const char *patterns);

// 1 when url starts with scheme "://" (any case), has a host as above, a port
// of 1..65535 when it names one, and no blank, control character, quote or
// backslash anywhere; else 0. For destinations a viewer sets, which have no
// allow-list.
int UrlWellFormed(const char *url, const char *scheme);

// url as it may be written to a log: its scheme ("https://"), its host with
// the port, then "/..." for whatever followed ("https://push.example/...").
// Text that does not start with a scheme is "..." whole: a field meant for
// an address may hold a bare token or key. Paths carry secrets as often as queries do
// (a webhook's or a bot's token, a stream key) and a query may be a bare
// token, so nothing after the host is kept, nor the user information before
// it, whatever the text holds. Where the text leaves open which part is the
// host (an '@' that may end a password holding '/' or sit in a query, with a
// host's form on both sides), the part the text names as its host (before
// the first '/', '?', '#') lacks a host's form without being a user and
// password, or no part has a host's form, "..." stands for everything after
// the scheme. A caller that adds a path of its own logs
// that path itself. "" for a null or empty url.
std::string UrlForLog(const char *url);
