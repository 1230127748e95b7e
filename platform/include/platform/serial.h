// Serial ports by COM number.
//
// On POSIX COM<n> is the entry "COM<n>" of the folder named by the environment variable
// COM_PORT_DIR (links to real devices or pseudo-terminals), otherwise /dev/ttyS<n-1>.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Pointer-sized like the Windows handle it stands for.
using SerialHandle = std::intptr_t;
inline constexpr SerialHandle kInvalidSerial = -1;

// The five Windows read and write time-outs (ms). A read asking for n bytes returns when
// they are all there, or after readTotalConstant + n * readTotalMultiplier ms. With
// readInterval == kReadReturnsAtOnce and both totals 0 a read returns at once with what
// the input queue holds.
struct SerialTimeouts {
  std::uint32_t readInterval = 0;
  std::uint32_t readTotalMultiplier = 0;
  std::uint32_t readTotalConstant = 0;
  std::uint32_t writeTotalMultiplier = 0;
  std::uint32_t writeTotalConstant = 0;
};
inline constexpr std::uint32_t kReadReturnsAtOnce = 0xFFFFFFFFu;

// The wait that a port's write time-outs give a write of count bytes, in ms. Time-outs of 0
// set no limit on Windows; a minute stands in for that, so that a stuck line cannot hold its
// caller for ever.
inline std::uint32_t WriteLimitMs(const SerialTimeouts& t, std::uint32_t count) {
  const std::uint64_t limit = t.writeTotalConstant + static_cast<std::uint64_t>(t.writeTotalMultiplier) * count;
  if (limit == 0) return 60000;
  return static_cast<std::uint32_t>(limit < 0xFFFFFFFEu ? limit : 0xFFFFFFFEu);
}

enum SerialPurge : unsigned {
  kPurgeAbortWrite = 1,
  kPurgeAbortRead = 2,
  kPurgeClearOutput = 4,
  kPurgeClearInput = 8,
};

// The device path that COM<com> opens.
std::string SerialDevicePath(int com);

// Opens the port for reading and writing, exclusively (a second open of the same device
// fails until the first is closed), in raw mode. kInvalidSerial when it cannot be opened.
SerialHandle SerialOpen(int com);
bool SerialClose(SerialHandle h);

bool SerialSetQueueSizes(SerialHandle h, std::uint32_t input, std::uint32_t output);
// 8 data bits, no parity, 1 stop bit at the given rate; false when the rate cannot be set,
// which leaves the earlier line settings in force.
bool SerialSetLine(SerialHandle h, int baud);
// The rate the line runs at now, 0 when it cannot be read.
int SerialGetBaud(SerialHandle h);
bool SerialSetTimeouts(SerialHandle h, const SerialTimeouts& t);
bool SerialGetTimeouts(SerialHandle h, SerialTimeouts* t);
bool SerialSetDtr(SerialHandle h, bool on);
bool SerialPurge(SerialHandle h, unsigned what);
bool SerialClearErrors(SerialHandle h);

// A read with the port's read time-outs. false on failure; otherwise *got holds the bytes
// read (0 after a time-out). The frame readers wait with ReceiveWithin (receive.h) instead.
bool SerialRead(SerialHandle h, void* buffer, std::uint32_t count, std::uint32_t* got);
// A write with the port's write time-outs: it ends when every byte is written or after
// writeTotalConstant + count * writeTotalMultiplier ms. false on failure; otherwise
// *written holds the bytes written.
bool SerialWrite(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t* written);
// The same within waitMs instead of the port's write time-out.
bool SerialWriteWithin(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t* written);
// Waits until every byte written has left the port: false when that fails, or when bytes
// are still queued after waitMs.
bool SerialDrainWithin(SerialHandle h, std::uint32_t waitMs);

// Serial ports the system knows, as COM numbers in ascending order.
std::size_t SerialListPorts(int* numbers, std::size_t capacity);

}  // namespace platform
