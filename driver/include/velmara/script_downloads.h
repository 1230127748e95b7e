// Putting a script image into the reader's script area or into a numbered table: streamed
// from script text, converted whole from a script file, or sent from an image the host holds.
#pragma once
#include "velmara/abi.h"
#include "velmara/reader_context.h"

// Every export here refuses a null context with ERR_NULL_CONTEXT and a null image with a
// length above 0 with ERR_NULL_DATA (reader_context.h), before anything is sent; a null path
// is a file that cannot be read. The downloads of a file read it once and have its whole
// image in hand before they erase anything: a file that cannot be used leaves the reader's
// script area or table as it was, with nothing sent.
#ifdef __cplusplus
extern "C" {
#endif
// Reads the file and compiles it line by line into 2048-byte portions of each part, then
// erases the script area once (a busy answer is a failure) and streams the portions, body
// then head at each flush, keeping a copy of what it sends in "head12343.bin" and
// "body12343.bin" in the current folder (one download of the process at a time uses them).
// Uses the context's t1 and t2. 0; -46 the script has an error, the copies cannot be made,
// the erase or the download failed; -38 the file cannot be read (an empty one too), nothing
// sent; -37 releasing it failed.
VELMARA_EXPORT int VELMARA_CDECL DownloadScript(ReaderContext* context, const char* path);

// Reads the file once, checks and converts that text whole (the body gets its reported size
// plus 1024 bytes of room), erases the script area (up to 4098 requests while the reader is
// busy), then sends the whole head and the whole body. 0; -41 the file cannot be read or the
// check failed; -46 the erase failed; -47 a chunk failed; -48 no memory for the images; -49
// the conversion failed; -50 the image does not fit its room (nothing sent).
VELMARA_EXPORT int VELMARA_CDECL VLM_DownloadScriptEx(ReaderContext* context, const char* path);

// The same into table number table (its low byte is sent, no range check): the table is
// erased once, then head and body go with the table commands at t1 = t2 = 2000 ms.
VELMARA_EXPORT int VELMARA_CDECL VLM_DownloadScriptExByNum(ReaderContext* context, const char* path,
                                                           int table);

// Send an image the host holds in 128-byte chunks from offset 0, at t1 = t2 = 2000 ms (left so
// in the context). 0, also for a length of 0 or less; -47 when a chunk's exchange failed.
VELMARA_EXPORT int VELMARA_CDECL VLM_LoadScriptHead(ReaderContext* context, const unsigned char* image,
                                                    int length);
VELMARA_EXPORT int VELMARA_CDECL VLM_LoadScriptBody(ReaderContext* context, const unsigned char* image,
                                                    int length);
#ifdef __cplusplus
}  // extern "C"
#endif
