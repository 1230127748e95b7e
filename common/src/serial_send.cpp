#include "common/serial_send.h"

#include "platform/receive.h"

std::uint32_t SerialWriteLimitMs(platform::SerialHandle h, std::uint32_t count) {
  platform::SerialTimeouts t;
  return platform::SerialGetTimeouts(h, &t) ? platform::WriteLimitMs(t, count) : 0;
}

bool SerialSendWithin(platform::SerialHandle h, const std::uint8_t* bytes, std::uint32_t count,
                      int maxEmptyWrites, bool drain) {
  const platform::Deadline limit(SerialWriteLimitMs(h, count));
  std::uint32_t sent = 0;
  int empty = 0;
  do {
    std::uint32_t written = 0;
    if (!platform::SerialWriteWithin(h, bytes + sent, count - sent, limit.Left(), &written)) return false;
    if (written == 0 && count > 0 && ++empty >= maxEmptyWrites) return false;
    sent += written;
    if (sent < count && limit.Passed()) return false;
  } while (sent < count);
  // A drain that cannot be asked for is let pass, as the port's own wait once was; only
  // bytes still queued at the deadline fail the send.
  return !drain || platform::SerialDrainWithin(h, limit.Left()) || !limit.Passed();
}
