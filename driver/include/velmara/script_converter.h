// Whole-file conversion of a Velmara script text into a head image and a body image held
// in caller buffers, the size query that tells the caller how large to make them, and the
// small text routine left.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/abi.h"

extern "C" {
// Sizes of the buffers that VLM_ConverScript needs for the file at path: headSize = 16 per
// non-empty line plus 8, bodySize = the file size divided by two. Returns 0; -38 when the
// file cannot be opened or read (a null path too); -10 when seeking in it fails; -11 when
// no memory is left for its text or the sizes do not fit an int; ERR_NULL_OUT
// (reader_context.h) for a null size. Both sizes are 0 after a failure.
PLATFORM_EXPORT int PLATFORM_CDECL VLM_CheckSrpHBSize(const char* path, int* headSize,
                                                      int* bodySize);

// Converts the file at path into head and body, which hold at least the sizes that
// VLM_CheckSrpHBSize reports for the same file; never writes more than those. Returns 0
// with headLength and bodyLength set; -38, -10, -11 as above; kConvertImageTooLarge, with
// nothing written, when the image is larger than those sizes (fields that share characters,
// as a '#' inside a '$' pair, are converted once for each and can make it so) or a line's
// body exceeds kLineBodyMax bytes; ERR_NULL_OUT for a null buffer or length. Both lengths
// are 0 after a failure.
PLATFORM_EXPORT int PLATFORM_CDECL VLM_ConverScript(const char* path, unsigned char* head,
                                                    int* headLength, unsigned char* body,
                                                    int* bodyLength);

// Copies the first n characters of source (all of it when shorter) into dest, ends dest
// with a NUL and returns dest. Writes at most n + 1 bytes; a negative n copies nothing.
PLATFORM_EXPORT char* PLATFORM_CDECL left(char* dest, const char* source, int n);
}

namespace velmara {

// Result codes of the converter and its size query.
inline constexpr int kConvertOk = 0;
inline constexpr int kConvertSeekFailed = -10;
inline constexpr int kConvertNoMemory = -11;
inline constexpr int kConvertCannotOpen = -38;
// The image does not fit the room it has (or a line's body its work area): nothing of it
// is written, and a download sends nothing.
inline constexpr int kConvertImageTooLarge = -50;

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
