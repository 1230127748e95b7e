#include "common/serial_open.h"

#include <initializer_list>

#include "common/com_table.h"
#include "common/read_ahead.h"

SerialPortOpened OpenComPort(int com, int baud, const SerialPortSetup& setup) {
  SerialPortOpened result;
  if (!ComNumberInTable(com)) return result;
  const platform::SerialHandle h = platform::SerialOpen(com);
  ComHandleTable[com] = h;
  ComReadAheadClear(com);  // nothing read from an earlier handle passes for this one's
  if (h == platform::kInvalidSerial) return result;
  result.opened = true;
  result.queueSizesSet = platform::SerialSetQueueSizes(h, setup.queueSize, setup.queueSize);
  platform::SerialSetLine(h, baud);
  platform::SerialSetTimeouts(h, setup.timeouts);
  if (setup.raiseDtr) platform::SerialSetDtr(h, true);
  for (unsigned what : {platform::kPurgeAbortWrite, platform::kPurgeAbortRead, platform::kPurgeClearOutput,
                        platform::kPurgeClearInput})
    platform::SerialPurge(h, what);
  return result;
}
