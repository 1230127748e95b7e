// What the script, table and batch commands share: the table sender that the table download
// uses, and the erase-and-download of the plain layer. Their exchanges go through RunCommand,
// whose answers that come short they refuse with DOWNLOAD_ERR_REFUSED.
#pragma once
#include <cstdint>

#include "krelvo/communicator.h"

// Sends length bytes of a table's head (type 2) or body (any other type) in chunks from the
// given offset: 0 or a negative code.
int DownloadTableBin(Communicator& comm, unsigned char table, int type, const unsigned char* data,
                     unsigned int length, unsigned int startOffset, int macNo);

// Erases the script area and downloads the script file into it (machine number 255), the
// file read and compiled whole before the erase: -2 for a handle that is not connected, the
// file's -8, a compile step count or -12 with nothing sent; then the erase's code, or the
// download's result. The path becomes the handle's last on success.
int EraseAndLoadScriptFile(Communicator& comm, const char* path);
