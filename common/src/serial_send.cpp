#include "common/serial_send.h"

#include <algorithm>

#include "platform/receive.h"

namespace {
// A line without a write time-out (both values 0) would let a stuck send hold its caller for
// ever; a minute stands in for it, as in the platform's own write.
constexpr std::uint32_t kNoTimeoutStandIn = 60000;
}  // namespace

std::uint32_t SerialWriteLimitMs(platform::SerialHandle h, std::uint32_t count) {
  platform::SerialTimeouts t;
  if (!platform::SerialGetTimeouts(h, &t)) return 0;
  const std::uint64_t limit = t.writeTotalConstant + static_cast<std::uint64_t>(t.writeTotalMultiplier) * count;
  if (limit == 0) return kNoTimeoutStandIn;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFEu));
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
