// Files of the camera's file system (debug switches, dumps, kernel files) are
// looked up below the sandbox root CAMAPP_ROOT on the host. Without a root
// (unset, empty or "/") the file is not touched: the empty string is returned.
#pragma once

#include <string>

std::string px_path(const char *abs);
