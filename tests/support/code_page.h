// Text in the readers' code page (GBK), made from UTF-8 test text on either system.
#pragma once
#include <string>

namespace testlib {

// The GBK bytes of a UTF-8 text; empty, and a failure of the running test, when the text
// cannot be converted.
std::string Gbk(const std::string& utf8);

}  // namespace testlib
