// Whole files read and written as the tests hand them to the libraries: bytes as they are,
// no text mode on either system.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testlib {

// The content of the file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
std::vector<std::uint8_t> ReadBytes(const std::string& path);

// Puts the content into the file, in place of what it held; the path.
std::string WriteFile(const std::string& path, const std::string& content);
std::string WriteFile(const std::string& path, const std::vector<std::uint8_t>& content);

}  // namespace testlib
