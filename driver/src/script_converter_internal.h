// The script converter's sizes and steps, shared with the downloads and the tests.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/abi.h"
#include "result_codes.h"
#include "velmara/script_converter.h"

namespace velmara {

// One head record per converted line, and the end marker that closes the head.
inline constexpr int kHeadRecordSize = 16;
inline constexpr int kHeadEndMarkerSize = 8;
inline constexpr unsigned char kHeadEndMarkerByte = 0xFF;

// A line's body bytes pass through a work area of this size; a line with more is refused.
inline constexpr int kLineBodyMax = 1024;

// A script file as read, whole and once: every later step works on these bytes.
struct ScriptText {
  std::unique_ptr<char[]> bytes;
  std::size_t length = 0;
};

// Reads the whole file without text translation: 0; -38 it cannot be opened or read; -10
// seeking in it fails; -11 no memory (after the message on standard output).
int ReadScriptText(const char* path, ScriptText& text);
// The one read of the converted downloads goes through here, so that a test can act
// between that read and what follows it.
using ScriptFileReader = int (*)(const char* path, ScriptText& text);
extern ScriptFileReader scriptFileReader;

// The sizes VLM_CheckSrpHBSize reports for a text: 0, or -11 (sizes 0 then).
int ScriptImageSizes(const ScriptText& text, int& headSize, int& bodySize);
// Converts a text into head (headRoom bytes) and body (bodyRoom bytes): 0 with the lengths
// set, or kConvertImageTooLarge with nothing written and both lengths 0.
int ConvertScriptText(const ScriptText& text, unsigned char* head, int headRoom, unsigned char* body,
                      int bodyRoom, int& headLength, int& bodyLength);

}  // namespace velmara
