// What the script, table and batch commands share: one request and its answer
// read at the frame's fixed places, the table sender that the table download uses, and the
// erase-and-download of the plain layer.
#pragma once
#include <cstdint>

#include "krelvo/communicator.h"

// The answer of one exchange, pointing into the frame buffer.
struct ScriptAnswer {
  std::uint8_t status = 0;
  const std::uint8_t* data = nullptr;
  int length = 0;
};

enum class ScriptExchange { Acknowledged, FastAck };

// Builds the request (the low byte of macNo as address) into buffer, which has capacity bytes,
// exchanges it with time limit T and points answer into buffer. The exchange's negative code,
// -12 for request data that do not fit the buffer, -4 for an answer frame shorter than its
// header announces, else 0.
int ExchangeScriptCommand(Communicator& comm, int macNo, std::uint8_t command, const std::uint8_t* data,
                          int dataLength, std::uint8_t* buffer, int capacity, int T, ScriptAnswer& answer,
                          ScriptExchange how = ScriptExchange::Acknowledged);

// Sends length bytes of a table's head (type 2) or body (any other type) in chunks from the
// given offset: 0 or a negative code.
int DownloadTableBin(Communicator& comm, unsigned char table, int type, const unsigned char* data,
                     unsigned int length, unsigned int startOffset, int macNo);

// Erases the script area and downloads the script file into it (machine number 255), the
// file read and compiled whole before the erase: -2 for a handle that is not connected, the
// file's -8, a compile step count or -12 with nothing sent; then the erase's code, or the
// download's result. The path becomes the handle's last on success.
int EraseAndLoadScriptFile(Communicator& comm, const char* path);
