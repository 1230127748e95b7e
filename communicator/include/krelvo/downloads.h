// Scripts and numbered tables put into the reader's script memory: compiled from text or a
// file, sent in chunks of at most 128 bytes, erased and read back.
// Workers take Communicator&; forwarders take Communicator* and give -2 for null.
#pragma once

#include "krelvo/abi.h"
#include "krelvo/card_slots.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// Which part of a script image a transfer carries: 2 the head, anything else the body.
enum FILE_TYPE { FILE_BODY = 1, FILE_HEAD = 2 };


// Codes of this family. Every input is opened, read and compiled whole before anything is
// sent: a file, text or image that cannot be used returns its code with nothing sent.
inline constexpr int DOWNLOAD_ERR_NOT_CONNECTED = -2;
inline constexpr int DOWNLOAD_ERR_MAC_NO = -3;
// Also a file that cannot be read to its end.
inline constexpr int DOWNLOAD_ERR_REFUSED = -4;
inline constexpr int DOWNLOAD_ERR_COMPILE = -5;
// A file that does not open or has no content; null data or text with a length above 0.
inline constexpr int DOWNLOAD_ERR_FILE = -8;
// Too long, no memory to hold it, or a caller buffer without room (a null one too, refused
// before anything is sent).
inline constexpr int DOWNLOAD_ERR_TOO_LONG = -12;
inline constexpr int DOWNLOAD_ERR_TABLE_NUMBER = -15;
inline constexpr int DOWNLOAD_ERR_TABLE_FULL = -16;

// Bytes of one chunk, and the tables a reader keeps (0..73).
inline constexpr int DOWNLOAD_CHUNK_SIZE = 128;
inline constexpr int DOWNLOAD_TABLE_COUNT = 74;
// Read-back: the head area's first address; the body area starts at 0.
inline constexpr int SCRIPT_HEAD_AREA_ADDRESS = 0xE0000;

// Sends a file as chunks from offset 0: the bytes sent, or a negative code (-8 no file).
KRELVO_EXPORT int KRELVO_CDECL DownloadFile(Communicator& comm, int type, const char* path, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DownloadFile(Communicator* comm, FILE_TYPE type, const char* path, int macNo);
// Sends length bytes as chunks from offset 0, or from startOffset: 0 or a negative code.
KRELVO_EXPORT int KRELVO_CDECL DownloadBin(Communicator& comm, int type, const char* data, unsigned int length,
                                           int macNo);
KRELVO_EXPORT int KRELVO_CDECL DownloadBinEx(Communicator& comm, int type, const char* data,
                                             unsigned int length, int startOffset, int macNo);

// Compiles a script file and sends its body, then its head, to machine 255: 0, the number of
// the first bad line, or a negative code. The pointer form skips the path downloaded last and
// tries once more after a failure when LoadScriptRetry is 1.
KRELVO_EXPORT int KRELVO_CDECL DownloadScript(Communicator& comm, const char* path, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DownloadScript(Communicator* comm, const char* path, int macNo);
// Compiles text in memory line by line and streams the image: 0, the compile step count at a
// bad line, or a negative code. length 0: the text ends at its NUL.
KRELVO_EXPORT int KRELVO_CDECL DownloadScriptContent(Communicator* comm, const char* text, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DownloadScriptContentEx(Communicator* comm, const char* text, int length,
                                                       int macNo);
// The same from a file (-8 when it cannot be read), skipping the path downloaded last.
KRELVO_EXPORT int KRELVO_CDECL DownLoadScriptV2(Communicator* comm, const char* path, int macNo);

// A script into table 0..73 (-15 another number, -16 over the table's size).
KRELVO_EXPORT int KRELVO_CDECL KV_LoadTableScript(Communicator* comm, int table, const char* text, int length,
                                                  int macNo);
KRELVO_EXPORT int KRELVO_CDECL KV_LoadTableScriptFile(Communicator* comm, int table, const char* path,
                                                      int macNo);
// Compiles a script file into its two temporary files and names them; nothing is sent.
KRELVO_EXPORT int KRELVO_CDECL KV_TransScript(Communicator* comm, const char* path, Krelvo::string& headFile,
                                              Krelvo::string& bodyFile, CARD_AB cardAB, int macNo);

// Erase a table, and the script area (which also forgets the path downloaded last).
KRELVO_EXPORT int KRELVO_CDECL KV_EraseTable(Communicator* comm, int table, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ClearMem(Communicator& comm, int macNo);
KRELVO_EXPORT int KRELVO_CDECL ClearMem(Communicator* comm, int macNo);

// Reads count bytes of script memory at address, into a buffer of size bytes or as hex.
KRELVO_EXPORT int KRELVO_CDECL GetScriptData(Communicator& comm, int address, unsigned char count, char* buffer,
                                             int size, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetScriptData(Communicator& comm, int address, unsigned char count,
                                             Krelvo::string& text, int macNo);
KRELVO_EXPORT int KRELVO_CDECL GetScriptData(Communicator* comm, int address, unsigned char count,
                                             Krelvo::string& text, int macNo);
// Reads length bytes of the head (type 2) or body area from offset: length, or a negative code.
KRELVO_EXPORT int KRELVO_CDECL GetScriptBinData(Communicator* comm, int offset, char* buffer, int length,
                                                FILE_TYPE type, int macNo);
