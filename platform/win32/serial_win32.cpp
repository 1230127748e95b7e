// Serial ports through the Windows communications calls.
#include "platform/serial.h"

#include "../shared/system_receive.h"
#include "platform/net.h"
#include "platform/time.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace platform {
namespace {

static_assert(kPurgeAbortWrite == PURGE_TXABORT && kPurgeAbortRead == PURGE_RXABORT &&
              kPurgeClearOutput == PURGE_TXCLEAR && kPurgeClearInput == PURGE_RXCLEAR);
static_assert(kReadReturnsAtOnce == MAXDWORD);
static_assert(sizeof(SerialHandle) == sizeof(HANDLE));

HANDLE Raw(SerialHandle h) { return reinterpret_cast<HANDLE>(h); }

// The most a read that came back early from its time-out is held to finish it.
constexpr DWORD kMaxTopUpMs = 50;

// Room for a value name and its data, as the system's serial-port map holds them.
constexpr DWORD kRegistryRoom = 25;

}  // namespace

std::string SerialDevicePath(int com) { return "\\\\?\\COM" + std::to_string(com); }

SerialHandle SerialOpen(int com) {
  if (com < 0) return kInvalidSerial;
  HANDLE h = ::CreateFileA(SerialDevicePath(com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<SerialHandle>(h);
}

bool SerialClose(SerialHandle h) { return ::CloseHandle(Raw(h)) != 0; }

bool SerialSetQueueSizes(SerialHandle h, std::uint32_t input, std::uint32_t output) {
  return ::SetupComm(Raw(h), input, output) != 0;
}

bool SerialSetLine(SerialHandle h, int baud) {
  if (baud <= 0) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(Raw(h), &dcb)) return false;
  // The definition ends with a blank, which Windows accepts; a stricter parser (Wine's)
  // refuses it, and then gets the same definition without the blank.
  char definition[64];
  int length = std::snprintf(definition, sizeof definition, "baud=%d parity=N data=8 stop=1 ", baud);
  if (!::BuildCommDCBA(definition, &dcb)) {
    definition[length - 1] = '\0';
    if (!::BuildCommDCBA(definition, &dcb)) return false;
  }
  return ::SetCommState(Raw(h), &dcb) != 0;
}

int SerialGetBaud(SerialHandle h) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(Raw(h), &dcb)) return 0;
  return static_cast<int>(dcb.BaudRate);
}

bool SerialSetTimeouts(SerialHandle h, const SerialTimeouts& t) {
  COMMTIMEOUTS c{};
  c.ReadIntervalTimeout = t.readInterval;
  c.ReadTotalTimeoutMultiplier = t.readTotalMultiplier;
  c.ReadTotalTimeoutConstant = t.readTotalConstant;
  c.WriteTotalTimeoutMultiplier = t.writeTotalMultiplier;
  c.WriteTotalTimeoutConstant = t.writeTotalConstant;
  return ::SetCommTimeouts(Raw(h), &c) != 0;
}

bool SerialSetDtr(SerialHandle h, bool on) {
  if (::EscapeCommFunction(Raw(h), on ? SETDTR : CLRDTR)) return true;
  // A line without modem lines (a pseudo-terminal behind the port) is no failure of the port.
  DWORD e = ::GetLastError();
  return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION;
}

bool SerialGetTimeouts(SerialHandle h, SerialTimeouts* t) {
  COMMTIMEOUTS c{};
  if (!::GetCommTimeouts(Raw(h), &c)) return false;
  *t = SerialTimeouts{c.ReadIntervalTimeout, c.ReadTotalTimeoutMultiplier, c.ReadTotalTimeoutConstant,
                      c.WriteTotalTimeoutMultiplier, c.WriteTotalTimeoutConstant};
  return true;
}

bool SerialPurge(SerialHandle h, unsigned what) { return ::PurgeComm(Raw(h), what) != 0; }

bool SerialClearErrors(SerialHandle h) {
  DWORD errors = 0;
  COMSTAT status{};
  return ::ClearCommError(Raw(h), &errors, &status) != 0;
}

bool SerialRead(SerialHandle h, void* buffer, std::uint32_t count, std::uint32_t* got) {
  DWORD n = 0;
  std::uint32_t start = TickCount();
  bool ok = ::ReadFile(Raw(h), buffer, count, &n, nullptr) != 0;
  *got = ok ? n : 0;
  if (ok && n < count) {
    // A read that ran into its total time-out may come back a few ms early by our tick
    // (the driver's timer granularity); the rest is waited out here, so a caller that
    // measures the wait sees the whole time-out.
    COMMTIMEOUTS t{};
    if (::GetCommTimeouts(Raw(h), &t) && t.ReadIntervalTimeout == 0) {
      DWORD total = t.ReadTotalTimeoutConstant + t.ReadTotalTimeoutMultiplier * count;
      DWORD waited = TickCount() - start;
      if (waited < total && total - waited <= kMaxTopUpMs) ::Sleep(total - waited);
    }
  }
  return ok;
}

bool SerialWrite(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t* written) {
  DWORD n = 0;
  bool ok = ::WriteFile(Raw(h), bytes, count, &n, nullptr) != 0;
  *written = ok ? n : 0;
  return ok;
}

bool SerialWriteWithin(SerialHandle h, const void* bytes, std::uint32_t count, std::uint32_t waitMs,
                       std::uint32_t* written) {
  *written = 0;
  COMMTIMEOUTS own{};
  if (!::GetCommTimeouts(Raw(h), &own)) return false;
  // Where the port's own write time-out ends this write within the wait, it is the wait.
  const std::uint64_t ownTotal =
      own.WriteTotalTimeoutConstant + static_cast<std::uint64_t>(own.WriteTotalTimeoutMultiplier) * count;
  if (ownTotal != 0 && ownTotal <= waitMs) return SerialWrite(h, bytes, count, written);
  // For this write the whole wait is one total write time-out; the port keeps its own.
  COMMTIMEOUTS bounded = own;
  bounded.WriteTotalTimeoutMultiplier = 0;
  bounded.WriteTotalTimeoutConstant = std::clamp<DWORD>(waitMs, 1, MAXDWORD - 1);
  if (!::SetCommTimeouts(Raw(h), &bounded)) return false;
  DWORD n = 0;
  const bool ok = ::WriteFile(Raw(h), bytes, count, &n, nullptr) != 0;
  // Unchecked: the bytes are written whatever it says, and the port took the same call a
  // moment ago.
  ::SetCommTimeouts(Raw(h), &own);
  *written = ok ? n : 0;
  return ok;
}

bool SerialDrainWithin(SerialHandle h, std::uint32_t waitMs) {
  // The port's own wait for an empty output queue knows no limit; the queue is looked at
  // instead, at the pace the line empties it.
  const std::uint32_t start = TickCount();
  DWORD baud = 0;  // the line's rate, read once the queue is found waiting
  for (;;) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(Raw(h), &errors, &status)) return false;
    if (status.cbOutQue == 0) return true;
    const std::uint32_t spent = TickCount() - start;
    if (spent >= waitMs) return false;
    if (baud == 0) {
      const int rate = SerialGetBaud(h);
      baud = rate > 0 ? static_cast<DWORD>(rate) : 9600;
    }
    const DWORD ms = std::max<DWORD>(1, static_cast<DWORD>(status.cbOutQue * 10000ull / baud));
    ::Sleep(std::min<DWORD>(ms, waitMs - spent));
  }
}

namespace {

// The bytes in the port's input queue; false when the port cannot tell.
bool Queued(HANDLE h, DWORD* count) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!::ClearCommError(h, &errors, &status)) return false;
  *count = status.cbInQue;
  return true;
}

}  // namespace

// Asking the queue first is this backend's look at the port, as cheap as a wait on it: waitFirst
// changes nothing.
Arrival SystemSerialReceive(std::intptr_t handle, void* buffer, int capacity, std::uint32_t waitMs,
                            bool /*waitFirst*/) {
  const HANDLE h = Raw(handle);
  if (capacity <= 0) return Arrival{Outcome::kBytes, 0, 0, 0};
  auto* out = static_cast<unsigned char*>(buffer);
  DWORD queued = 0;
  if (!Queued(h, &queued)) return Arrival{Outcome::kFailed, 0, net::kBadHandle, 0};
  DWORD got = 0;
  if (queued == 0) {
    if (waitMs == 0) return Arrival{};
    // Nothing there: one byte, with the whole wait as the port's total read time-out, so
    // the read ends with the first byte to come (Wine does not end a longer read early on
    // the interval time-out of MAXDWORD). The port's own time-outs are put back after.
    COMMTIMEOUTS own{};
    if (!::GetCommTimeouts(h, &own)) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    COMMTIMEOUTS wait = own;
    wait.ReadIntervalTimeout = 0;
    wait.ReadTotalTimeoutMultiplier = 0;
    wait.ReadTotalTimeoutConstant = std::min<DWORD>(waitMs, MAXDWORD - 1);
    if (!::SetCommTimeouts(h, &wait)) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    const bool ok = ::ReadFile(h, out, 1, &got, nullptr) != 0;
    // Unchecked, as for a write: what was read is the caller's either way.
    ::SetCommTimeouts(h, &own);
    if (!ok) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    if (got == 0) return Arrival{};
    if (!Queued(h, &queued)) queued = 0;
  }
  // What the queue holds is there: a read of no more than that returns at once, whatever
  // the port's time-outs.
  const DWORD take = std::min<DWORD>(queued, static_cast<DWORD>(capacity) - got);
  if (take > 0) {
    DWORD more = 0;
    const bool ok = ::ReadFile(h, out + got, take, &more, nullptr) != 0;
    if (!ok && got == 0) return Arrival{Outcome::kFailed, 0, net::kOther, 0};
    got += ok ? more : 0;
  }
  return Arrival{Outcome::kBytes, static_cast<int>(got), 0, 0};
}

std::size_t SerialListPorts(int* numbers, std::size_t capacity) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM\\", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return 0;
  std::vector<int> found;
  for (DWORD index = 0;; ++index) {
    char name[kRegistryRoom];
    BYTE data[kRegistryRoom + 1] = {};
    DWORD nameLength = kRegistryRoom;
    DWORD dataLength = kRegistryRoom;
    DWORD type = 0;
    LONG r = ::RegEnumValueA(key, index, name, &nameLength, nullptr, &type, data, &dataLength);
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) break;
    // The data names the port ("COM7"); its number follows the first three characters.
    const char* text = reinterpret_cast<const char*>(data);
    if (type != REG_SZ || dataLength <= 3) continue;
    char* end = nullptr;
    long n = std::strtol(text + 3, &end, 10);
    if (end != text + 3 && n >= 0 && n <= 255) found.push_back(static_cast<int>(n));
  }
  ::RegCloseKey(key);
  std::sort(found.begin(), found.end());
  std::size_t n = std::min(found.size(), capacity);
  std::copy_n(found.begin(), n, numbers);
  return n;
}

}  // namespace platform
