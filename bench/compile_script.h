// The script compiler's two builds on a long script, as the in-memory downloads run them.
#pragma once
#include <string>

namespace bench {

// lines lines of every kind a script holds: resets, delays, power-downs and APDUs with
// status words, expected data and compare ranges.
std::string ScriptText(int lines);

// Compiles text in content mode into two 2048-byte buffers, emptying them whenever a line
// does not fit (where a download sends them): the number of lines compiled, or -1 after a
// syntax error.
int CompileInKrelvoBuild(const std::string& text);
int CompileInVelmaraBuild(const std::string& text);

}  // namespace bench
