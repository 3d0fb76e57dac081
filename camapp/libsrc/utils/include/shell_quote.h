// Quoting for command lines handed to the shell-command runner: any text
// (paths under the sandbox root, names from settings) becomes one shell word.
#pragma once
#include <string>
#include <string_view>

// 'text' with every ' written as '\'' : the shell reads it back unchanged,
// spaces, $, ;, quotes and all.
std::string ShellQuote(std::string_view text);
