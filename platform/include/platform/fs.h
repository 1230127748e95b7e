// Files and folders the libraries make.
#pragma once
#include <cstdio>
#include <string>

namespace platform {

// Creates one folder; false when it exists already or cannot be made.
bool MakeDirectory(const std::string& path);

// Opens a file for appending in binary mode, creating it readable and writable by its
// owner only. nullptr when it cannot be opened.
std::FILE* OpenAppendPrivate(const std::string& path);

// Creates a file afresh for writing in binary mode, owner-only: an entry already under that
// name (a stale file, a link) is removed first, never followed. nullptr on failure.
std::FILE* CreateFreshPrivate(const std::string& path);

}  // namespace platform
