// Device management: each operation is one request to the reader and the decoding of its answer.
#include "krelvo/device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "hex_text_internal.h"
#include "log_file.h"

namespace {

// Frame buffer sizes of the commands: the request goes out of it and the answer comes back
// into it, so an answer longer than this is refused by the exchange.
constexpr int kSmallFrame = 32;
constexpr int kFrame = 64;
constexpr int kParamsFrame = 128;
constexpr int kLoopbackFrame = 270;
constexpr int kLoopbackXFrame = 300;

constexpr int kParamsTimeoutMs = 3000;
constexpr int kDevIdBytes = 7;
constexpr int kDevIdTextLength = 20;
constexpr int kDevIdBufferMin = 22;
constexpr int kDevIdArgLimit = 50;  // a device ID text of this many characters or more is refused
constexpr int kAppVerBufferMin = 31;
constexpr int kDevTypeBufferMin = 41;
constexpr int kChipIdBufferMin = 3;
constexpr int kGuideCodeMaxBytes = 56;
constexpr int kParamBlockBytes = 16;
constexpr int kLoopbackMax = 262;
constexpr int kLoopbackXMax = 288;
constexpr int kLoopback250 = 250;
constexpr int kLoopbackCheckedMax = 112;
constexpr int kLoopbackXCheckedMax = 90;

// Device-type names by type code, in the readers' own code page (GBK).
const char* const kDeviceTypeNames[] = {
    "",
    "\x28\xb4\xc5\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29",
    // One literal per name: clang takes a name split over two lines for a missing comma.
    "\x28\xbd\xd3\xb4\xa5\xca\xbd\xcd\xac\xb2\xbd\xbf\xa8\xa3\xac\xb4\xe6\xb4\xa2\xbf\xa8\xba\xcd\xbc\xd3\xc3\xdc\xbf\xa8\x29",
    "\x28\xbd\xd3\xb4\xa5\xca\xbd\x43\x50\x55\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29",
    "\x28\xb7\xc7\xbd\xd3\xb4\xa5\xca\xbd\xb4\xe6\xb4\xa2\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29",
    "\x28\xb7\xc7\xbd\xd3\xb4\xa5\xca\xbd\x43\x50\x55\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29",
    "\x28\xcb\xab\xbd\xe7\xc3\xe6\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29",
};
constexpr int kDeviceTypeCount = sizeof kDeviceTypeNames / sizeof kDeviceTypeNames[0];

const char* DeviceTypeName(std::uint8_t code) { return code < kDeviceTypeCount ? kDeviceTypeNames[code] : ""; }

// Year, month, day, hour words behind the date numbers (GBK).
constexpr const char* kAppVerBcdFormat = "%d\xc4\xea%d\xd4\xc2%d\xc8\xd5%d\xca\xb1";
constexpr const char* kAppVerPlainFormat = "%u\xc4\xea%u\xd4\xc2%u\xc8\xd5%u\xca\xb1";

// One command's frame buffer: the request on the way out, the answer after the exchange.
template <int Capacity>
class CommandFrame {
 public:
  CommandFrame(std::uint8_t address, std::uint8_t command, const std::uint8_t* data = nullptr, int count = 0) {
    fits_ = count >= 0 && count + FRAME_OVERHEAD <= Capacity;
    if (fits_) length_ = PrepareBytes(address, command, data, &count, bytes_);
  }

  // The exchange's reply result: the answer's length, or a negative code.
  int Exchange(Communicator& comm, int T) {
    if (!fits_) return reply_ = -12;
    int sent = 0;
    ExchangeFrame(comm, bytes_, Capacity, length_, sent, reply_, T);
    return reply_;
  }
  int ExchangeDirect(Communicator& comm) {
    if (!fits_) return reply_ = -12;
    int sent = 0;
    ExchangeFrameDirect(comm, bytes_, Capacity, length_, sent, reply_);
    return reply_;
  }

  std::uint8_t Status() const { return bytes_[2]; }
  // The data bytes the answer really holds; places past them read as 0.
  int DataLength() const {
    if (reply_ <= FRAME_OVERHEAD) return 0;
    int announced = bytes_[3] * 256 + bytes_[4];
    return std::min({announced, reply_ - FRAME_OVERHEAD, Capacity - FRAME_OVERHEAD});
  }
  std::uint8_t Data(int i) const { return i >= 0 && i < DataLength() ? bytes_[FRAME_HEADER_SIZE + i] : 0; }
  const std::uint8_t* DataBytes() const { return bytes_ + FRAME_HEADER_SIZE; }

 private:
  std::uint8_t bytes_[Capacity] = {};
  int length_ = 0;
  int reply_ = -1;
  bool fits_ = false;
};

int CheckLinkAndMacNo(const Communicator& comm, int macNo) {
  if (comm.kind == COMM_KIND_NONE) return -2;
  if (macNo < 1 || macNo > 255) return -3;
  return 0;
}

std::uint8_t MacNoByte(int macNo) { return static_cast<std::uint8_t>(macNo); }

int BcdValue(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The device ID as "01 02 03 04 05 0607 ": a blank after each of the first five bytes and after the last.
template <int Capacity>
void FormatDevId(const CommandFrame<Capacity>& f, char (&text)[kDevIdTextLength + 1]) {
  char* at = text;
  for (int i = 0; i < kDevIdBytes; ++i) {
    std::snprintf(at, 3, "%02X", f.Data(i));
    at += 2;
    if (i < 5 || i == kDevIdBytes - 1) *at++ = ' ';
  }
  *at = '\0';
}

template <int Capacity>
void FormatDevType(const CommandFrame<Capacity>& f, int first, char* out, std::size_t size) {
  std::snprintf(out, size, "%02X%02X%s", f.Data(first), f.Data(first + 1), DeviceTypeName(f.Data(first + 1)));
}

// A command without an answer beyond its status.
int SimpleCommand(Communicator& comm, std::uint8_t command, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  CommandFrame<kSmallFrame> f(MacNoByte(macNo), command);
  int r = f.Exchange(comm, comm.responseTimeout);
  if (r < 0) return r;
  return f.Status() != MARK_OK ? -4 : 0;
}

enum class LoopbackData { Caller, Random };

template <int Capacity>
int Loopback(Communicator& comm, const std::uint8_t* callerData, int n, int macNo, LoopbackData kind, int maxN,
             int checkedMax) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  if (n < 0 || n > maxN) return -12;
  if (kind == LoopbackData::Caller && n > 0 && callerData == nullptr) return -12;
  std::uint8_t sent[Capacity] = {};
  for (int i = 0; i < n; ++i)
    sent[i] = kind == LoopbackData::Caller ? callerData[i] : static_cast<std::uint8_t>(std::rand() % 256);
  CommandFrame<Capacity> f(MacNoByte(macNo), CMD_LOOPBACK, sent, n);
  int r = f.Exchange(comm, comm.responseTimeout);
  if (r < 0) {
    if (kind == LoopbackData::Random) LogFailure(&comm, "{reader test error,ret=%d}", r);
    return r;
  }
  int checked = std::min(n, checkedMax);
  for (int i = 0; i < checked; ++i)
    if (f.Data(i) != static_cast<std::uint8_t>(~sent[i])) return -4;
  return 0;
}

}  // namespace

int GetDevIDAndMacNo(Communicator& comm, char* devId, int devIdLength, int& macNo) {
  if (comm.kind == COMM_KIND_NONE) return -2;
  // No buffer is refused before the reader is asked; a short one, as ever, after.
  if (devId == nullptr) return -12;
  CommandFrame<kFrame> f(MAC_NO_ANY, CMD_GET_DEV_ID);
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  if (devIdLength < kDevIdBufferMin) return -12;
  char text[kDevIdTextLength + 1];
  FormatDevId(f, text);
  std::memcpy(devId, text, sizeof text);
  macNo = f.Data(kDevIdBytes);
  return f.Status() != MARK_OK ? -4 : 0;
}

int GetDevIDAndMacNo(Communicator& comm, Krelvo::string& devId, int& macNo) {
  if (comm.kind == COMM_KIND_NONE) return -2;
  CommandFrame<kFrame> f(MAC_NO_ANY, CMD_GET_DEV_ID);
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  char text[kDevIdTextLength + 1];
  FormatDevId(f, text);
  devId = text;
  macNo = f.Data(kDevIdBytes);
  return f.Status() != MARK_OK ? -4 : 0;
}

int GetDevIDAndMacNo(Communicator* comm, Krelvo::string& devId, int& macNo) {
  return comm == nullptr ? -2 : GetDevIDAndMacNo(*comm, devId, macNo);
}

int SetMacNoByDevID(Communicator& comm, const char* devId, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  if (devId == nullptr) return -12;
  Krelvo::string currentId;
  int currentMacNo = 0;
  if (GetDevIDAndMacNo(comm, currentId, currentMacNo) != 0) return -1;
  if (currentMacNo == macNo) return 0;
  int length = 0;
  while (length < kDevIdArgLimit && devId[length] != '\0') ++length;
  if (length >= kDevIdArgLimit) return -12;
  char copy[kDevIdArgLimit] = {};
  std::memcpy(copy, devId, static_cast<std::size_t>(length));
  int digits = RemoveSpaces(copy, length);
  // Missing digits of a short ID count as 0.
  for (int i = digits; i < 2 * kDevIdBytes; ++i) copy[i] = '0';
  std::uint8_t data[kDevIdBytes + 1];
  SVC_DSP_2_HEX(copy, data, kDevIdBytes);
  data[kDevIdBytes] = MacNoByte(macNo);
  CommandFrame<kFrame> f(MAC_NO_ANY, CMD_SET_MAC_NO, data, sizeof data);
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  return f.Status() != MARK_OK ? -4 : 0;
}

int SetMacNoByDevID(Communicator* comm, const char* devId, int macNo) {
  return comm == nullptr ? -2 : SetMacNoByDevID(*comm, devId, macNo);
}

int GetAppVerAndDevType(Communicator& comm, Krelvo::string& appVer, Krelvo::string& devType, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_GET_APP_VER);
  appVer = "";
  devType = "";
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  if (f.Status() != MARK_OK) return -4;
  char text[kDevTypeBufferMin];
  std::snprintf(text, sizeof text, kAppVerBcdFormat, BcdValue(f.Data(2)), BcdValue(f.Data(3)), BcdValue(f.Data(4)),
                BcdValue(f.Data(5)));
  appVer = text;
  FormatDevType(f, 0, text, sizeof text);
  devType = text;
  return 0;
}

int GetAppVerAndDevType(Communicator& comm, char* appVer, int appVerLength, char* devType, int devTypeLength,
                        int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  if (appVer == nullptr || devType == nullptr || appVerLength < kAppVerBufferMin || devTypeLength < kDevTypeBufferMin)
    return -12;
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_GET_APP_VER);
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  std::snprintf(appVer, kAppVerBufferMin, kAppVerPlainFormat, unsigned{f.Data(0)}, unsigned{f.Data(1)},
                unsigned{f.Data(2)}, unsigned{f.Data(3)});
  FormatDevType(f, 4, devType, kDevTypeBufferMin);
  return f.Status() != MARK_OK ? -4 : 0;
}

int GetAppVerAndDevType(Communicator* comm, Krelvo::string& appVer, Krelvo::string& devType, int macNo) {
  return comm == nullptr ? -2 : GetAppVerAndDevType(*comm, appVer, devType, macNo);
}

int GetChipID(Communicator& comm, char* chipId, int chipIdLength, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  // No buffer is refused before the reader is asked; a short one, as ever, after.
  if (chipId == nullptr) return -12;
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_GET_CHIP_ID);
  int r = f.Exchange(comm, comm.responseTimeout);
  if (r < 0) return r;
  if (chipIdLength < kChipIdBufferMin) return -12;
  std::snprintf(chipId, kChipIdBufferMin, "%02X", f.Data(0));
  return f.Status() != MARK_OK ? -4 : 0;
}

int GetChipID(Communicator& comm, Krelvo::string& chipId, int macNo) {
  char text[kChipIdBufferMin] = {};
  int r = GetChipID(comm, text, sizeof text, macNo);
  if (r == 0 || r == -4) chipId = text;
  return r;
}

int GetChipID(Communicator* comm, Krelvo::string& chipId, int macNo) {
  return comm == nullptr ? -2 : GetChipID(*comm, chipId, macNo);
}

int WrGuideCode(Communicator& comm, const char* code, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  if (code == nullptr) return -12;
  std::size_t n = std::strlen(code) / 2;
  if (n > static_cast<std::size_t>(kGuideCodeMaxBytes)) return -12;
  std::uint8_t bytes[kGuideCodeMaxBytes];
  SVC_DSP_2_HEX(code, bytes, static_cast<int>(n));
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_WRITE_GUIDE_CODE, bytes, static_cast<int>(n));
  int r = f.Exchange(comm, comm.responseTimeout);
  if (r < 0) return r;
  // The write's own status is not looked at: reading the chip back tells whether the reader is there.
  Krelvo::string chipId;
  return GetChipID(comm, chipId, MAC_NO_ANY);
}

int ResetDev(Communicator& comm, int macNo) { return CheckLinkAndMacNo(comm, macNo); }

int EnableAutoAnswer(Communicator& comm, int macNo) { return SimpleCommand(comm, CMD_AUTO_ANSWER_ON, macNo); }
int EnableAutoAnswer(Communicator* comm, int macNo) { return comm == nullptr ? -2 : EnableAutoAnswer(*comm, macNo); }
int DisableAutoAnswer(Communicator& comm, int macNo) { return SimpleCommand(comm, CMD_AUTO_ANSWER_OFF, macNo); }
int DisableAutoAnswer(Communicator* comm, int macNo) {
  return comm == nullptr ? -2 : DisableAutoAnswer(*comm, macNo);
}

int SetSendInterval(Communicator& comm, unsigned char interval, int macNo) {
  if (int c = CheckLinkAndMacNo(comm, macNo)) return c;
  CommandFrame<kSmallFrame> f(MacNoByte(macNo), CMD_REREAD, &interval, 1);
  int r = f.ExchangeDirect(comm);
  if (r < 0) return r;
  if (f.Status() != MARK_OK) return -4;
  return f.Data(0) != interval ? -4 : 0;
}

int SetSendInterval(Communicator* comm, unsigned char interval, int macNo) {
  return comm == nullptr ? -2 : SetSendInterval(*comm, interval, macNo);
}

int GetReaderAllParam(Communicator* comm, Krelvo::string& params, int macNo) {
  params = "";
  if (comm == nullptr) return -2;
  if (int c = CheckLinkAndMacNo(*comm, macNo)) return c;
  CommandFrame<kParamsFrame> f(MacNoByte(macNo), CMD_GET_READER_PARAMS);
  int r = f.Exchange(*comm, kParamsTimeoutMs);
  if (r < 0) return r;
  params = HexText(f.DataBytes(), f.DataLength()).c_str();
  return 0;
}

int KV_ReaderParamSet(Communicator* comm, unsigned char* params, int macNo) {
  if (comm == nullptr) return -2;
  if (int c = CheckLinkAndMacNo(*comm, macNo)) return c;
  if (params == nullptr) return -12;
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_SET_READER_PARAMS, params, kParamBlockBytes);
  int r = f.Exchange(*comm, comm->responseTimeout);
  if (r < 0) return r;
  return f.Status() != MARK_OK ? -4 : 0;
}

int KV_ReaderSet(Communicator* comm, KvReaderSet_t& /*settings*/, int macNo) {
  return comm == nullptr ? -2 : CheckLinkAndMacNo(*comm, macNo);
}

int PLATFORM_STDCALL KV_PCSC_SET(Communicator* comm, int enable, int macNo) {
  if (comm == nullptr) return -2;
  if (int c = CheckLinkAndMacNo(*comm, macNo)) return c;
  std::uint8_t mode = enable != 0 ? 0x00 : 0x01;
  CommandFrame<kFrame> f(MacNoByte(macNo), CMD_SET_PCSC, &mode, 1);
  int r = f.Exchange(*comm, comm->responseTimeout);
  return r < 0 ? r : 0;
}

int CardReaderTest(Communicator* comm, char* data, int n, int macNo) {
  if (comm == nullptr) return -2;
  return Loopback<kLoopbackFrame>(*comm, reinterpret_cast<const std::uint8_t*>(data), n, macNo, LoopbackData::Caller,
                                  kLoopbackMax, kLoopbackCheckedMax);
}

int CardReaderTestX(Communicator* comm, int n, int macNo) {
  if (comm == nullptr) return -2;
  return Loopback<kLoopbackXFrame>(*comm, nullptr, n, macNo, LoopbackData::Random, kLoopbackXMax,
                                   kLoopbackXCheckedMax);
}

int CardReaderTest250(Communicator* comm, int macNo) {
  if (comm == nullptr) return -2;
  return Loopback<kLoopbackFrame>(*comm, nullptr, kLoopback250, macNo, LoopbackData::Random, kLoopback250,
                                  kLoopbackXCheckedMax);
}
