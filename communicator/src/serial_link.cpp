// The serial link: ports opened by COM number, their handles in ComHandleTable.
#include "krelvo/serial_link.h"

#include "common/com_table.h"

PLATFORM_EXPORT platform::SerialHandle PLATFORM_CDECL GetCOMHandle(int com) {
  return ComNumberInTable(com) ? ComHandleTable[com] : platform::kInvalidSerial;
}
