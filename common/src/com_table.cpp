#include "common/com_table.h"

#include "common/read_ahead.h"

namespace {
constexpr std::array<platform::SerialHandle, COM_TABLE_SIZE> EmptyTable() {
  std::array<platform::SerialHandle, COM_TABLE_SIZE> table{};
  table.fill(platform::kInvalidSerial);
  return table;
}
}  // namespace

// Constant-initialised, so it is empty before any constructor of the library runs.
constinit std::array<platform::SerialHandle, COM_TABLE_SIZE> ComHandleTable = EmptyTable();

extern "C" int PLATFORM_CDECL CloseCom(int com) {
  if (!ComNumberInTable(com)) return 0;
  platform::SerialHandle h = ComHandleTable[com];
  if (h == platform::kInvalidSerial) return 0;
  ComHandleTable[com] = platform::kInvalidSerial;
  ComReadAheadClear(com);
  return platform::SerialClose(h) ? 0 : -7;
}
