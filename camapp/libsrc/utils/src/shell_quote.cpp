/*
 * Puts text in single quotes for a POSIX shell: it's becomes 'it'\''s'.
 */
#include "shell_quote.h"

std::string ShellQuote(std::string_view text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
