// Device management: each operation is one request to the reader and the decoding of its answer.
#include "krelvo/device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_answer.h"
#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "export_guard.h"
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
// Seven bytes make 14 hex digits, and the six blanks FormatDevId puts in bring the text to 20
// characters; arrays add one for the terminator.
constexpr int kDevIdTextLength = 20;
constexpr int kDevIdBufferMin = 22;
constexpr int kDevIdArgLimit = 50;  // a device ID text of this many characters or more is refused
// Also the size given to snprintf, so the date text never runs past this many bytes even when the
// caller's buffer is larger.
constexpr int kAppVerBufferMin = 31;
constexpr int kDevTypeBufferMin = 41;
// Two hex digits of one byte and the terminator.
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

// The table has seven entries, so codes 7 to 255 take the empty name, just as code 0 does.
const char* DeviceTypeName(std::uint8_t code) { return code < kDeviceTypeCount ? kDeviceTypeNames[code] : ""; }

// Year, month, day, hour words behind the date numbers (GBK).
constexpr const char* kAppVerBcdFormat = "%d\xc4\xea%d\xd4\xc2%d\xc8\xd5%d\xca\xb1";
// Used where the date bytes are plain binary numbers; kAppVerBcdFormat goes with bytes that have
// passed through BcdValue.
constexpr const char* kAppVerPlainFormat = "%u\xc4\xea%u\xd4\xc2%u\xc8\xd5%u\xca\xb1";

// Direct exchanges keep time limits of their own.
constexpr int kDirectT = 0;
// An answer frame that came short of what its header announces is refused like a bad status.
constexpr int kAnswerRefused = -4;


// One decimal digit per half byte: 0x23 gives 2 * 10 + 3 = 23.
int BcdValue(std::uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// The device ID as "01 02 03 04 05 0607 ": a blank after each of the first five bytes and after the last.
void FormatDevId(const AnswerView& f, char (&text)[kDevIdTextLength + 1]) {
  char* at = text;
  for (int i = 0; i < kDevIdBytes; ++i) {
    std::snprintf(at, 3, "%02X", f.At(i));
    at += 2;
    if (i < 5 || i == kDevIdBytes - 1) *at++ = ' ';
  }
  *at = '\0';
}

void FormatDevType(const AnswerView& f, int first, char* out, std::size_t size) {
  std::snprintf(out, size, "%02X%02X%s", f.At(first), f.At(first + 1), DeviceTypeName(f.At(first + 1)));
}

// A command without an answer beyond its status.
int SimpleCommand(Communicator& comm, std::uint8_t command, int macNo) {
  if (int c = CheckCardLink(comm, macNo)) return c;
  std::uint8_t frame[kSmallFrame];
  const AnswerView f =
      RunCommand(comm, Low(macNo), command, nullptr, 0, frame, sizeof frame, comm.responseTimeout);
  const int r = f.Outcome(kAnswerRefused);
  if (r < 0) return r;
  return f.status != MARK_OK ? -4 : 0;
}

enum class LoopbackData { Caller, Random };

template <int Capacity>
int Loopback(Communicator& comm, const std::uint8_t* callerData, int n, int macNo, LoopbackData kind, int maxN,
             int checkedMax) {
  if (int c = CheckCardLink(comm, macNo)) return c;
  if (n < 0 || n > maxN) return -12;
  if (kind == LoopbackData::Caller && n > 0 && callerData == nullptr) return -12;
  std::uint8_t sent[Capacity] = {};
  for (int i = 0; i < n; ++i)
    sent[i] = kind == LoopbackData::Caller ? callerData[i] : static_cast<std::uint8_t>(std::rand() % 256);
  std::uint8_t frame[Capacity];
  const AnswerView f =
      RunCommand(comm, Low(macNo), CMD_LOOPBACK, sent, n, frame, sizeof frame, comm.responseTimeout);
  const int r = f.Outcome(kAnswerRefused);
  if (r < 0) {
    if (kind == LoopbackData::Random) LogFailure(&comm, "{reader test error,ret=%d}", r);
    return r;
  }
  int checked = std::min(n, checkedMax);
  for (int i = 0; i < checked; ++i)
    if (f.At(i) != static_cast<std::uint8_t>(~sent[i])) return -4;
  return 0;
}

}  // namespace

int GetDevIDAndMacNo(Communicator& comm, char* devId, int devIdLength, int& macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm.kind == COMM_KIND_NONE) return -2;
    // No buffer is refused before the reader is asked; a short one, as ever, after.
    if (devId == nullptr) return -12;
    std::uint8_t frame[kFrame];
    const AnswerView f =
        RunCommand(comm, MAC_NO_ANY, CMD_GET_DEV_ID, nullptr, 0, frame, sizeof frame, kDirectT, ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    if (devIdLength < kDevIdBufferMin) return -12;
    char text[kDevIdTextLength + 1];
    FormatDevId(f, text);
    std::memcpy(devId, text, sizeof text);
    macNo = f.At(kDevIdBytes);
    return f.status != MARK_OK ? -4 : 0;
  });
}

int GetDevIDAndMacNo(Communicator& comm, Krelvo::string& devId, int& macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm.kind == COMM_KIND_NONE) return -2;
    std::uint8_t frame[kFrame];
    const AnswerView f =
        RunCommand(comm, MAC_NO_ANY, CMD_GET_DEV_ID, nullptr, 0, frame, sizeof frame, kDirectT, ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    char text[kDevIdTextLength + 1];
    FormatDevId(f, text);
    devId = text;
    macNo = f.At(kDevIdBytes);
    return f.status != MARK_OK ? -4 : 0;
  });
}

// A null pointer is reported like a link that is not open, with -2; the other pointer overloads do
// the same.
int GetDevIDAndMacNo(Communicator* comm, Krelvo::string& devId, int& macNo) {
  return comm == nullptr ? -2 : GetDevIDAndMacNo(*comm, devId, macNo);
}

int SetMacNoByDevID(Communicator& comm, const char* devId, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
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
    data[kDevIdBytes] = Low(macNo);
    std::uint8_t frame[kFrame];
    const AnswerView f = RunCommand(comm, MAC_NO_ANY, CMD_SET_MAC_NO, data, sizeof data, frame, sizeof frame, kDirectT,
                                    ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    return f.status != MARK_OK ? -4 : 0;
  });
}

int SetMacNoByDevID(Communicator* comm, const char* devId, int macNo) {
  return comm == nullptr ? -2 : SetMacNoByDevID(*comm, devId, macNo);
}

int GetAppVerAndDevType(Communicator& comm, Krelvo::string& appVer, Krelvo::string& devType, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
    appVer = "";
    devType = "";
    std::uint8_t frame[kFrame];
    const AnswerView f = RunCommand(comm, Low(macNo), CMD_GET_APP_VER, nullptr, 0, frame, sizeof frame, kDirectT,
                                    ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    if (f.status != MARK_OK) return -4;
    char text[kDevTypeBufferMin];
    std::snprintf(text, sizeof text, kAppVerBcdFormat, BcdValue(f.At(2)), BcdValue(f.At(3)), BcdValue(f.At(4)),
                  BcdValue(f.At(5)));
    appVer = text;
    FormatDevType(f, 0, text, sizeof text);
    devType = text;
    return 0;
  });
}

int GetAppVerAndDevType(Communicator& comm, char* appVer, int appVerLength, char* devType, int devTypeLength,
                        int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
    if (appVer == nullptr || devType == nullptr || appVerLength < kAppVerBufferMin || devTypeLength < kDevTypeBufferMin)
      return -12;
    std::uint8_t frame[kFrame];
    const AnswerView f = RunCommand(comm, Low(macNo), CMD_GET_APP_VER, nullptr, 0, frame, sizeof frame, kDirectT,
                                    ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    std::snprintf(appVer, kAppVerBufferMin, kAppVerPlainFormat, unsigned{f.At(0)}, unsigned{f.At(1)}, unsigned{f.At(2)},
                  unsigned{f.At(3)});
    FormatDevType(f, 4, devType, kDevTypeBufferMin);
    return f.status != MARK_OK ? -4 : 0;
  });
}

int GetAppVerAndDevType(Communicator* comm, Krelvo::string& appVer, Krelvo::string& devType, int macNo) {
  return comm == nullptr ? -2 : GetAppVerAndDevType(*comm, appVer, devType, macNo);
}

int GetChipID(Communicator& comm, char* chipId, int chipIdLength, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
    // No buffer is refused before the reader is asked; a short one, as ever, after.
    if (chipId == nullptr) return -12;
    std::uint8_t frame[kFrame];
    const AnswerView f =
        RunCommand(comm, Low(macNo), CMD_GET_CHIP_ID, nullptr, 0, frame, sizeof frame, comm.responseTimeout);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    if (chipIdLength < kChipIdBufferMin) return -12;
    std::snprintf(chipId, kChipIdBufferMin, "%02X", f.At(0));
    return f.status != MARK_OK ? -4 : 0;
  });
}

int GetChipID(Communicator& comm, Krelvo::string& chipId, int macNo) {
  char text[kChipIdBufferMin] = {};
  int r = GetChipID(comm, text, sizeof text, macNo);
  // The char version writes its text on these two results; on others the caller's string keeps its
  // old value. The text starts out empty in case -4 came without one.
  if (r == 0 || r == -4) chipId = text;
  return r;
}

int GetChipID(Communicator* comm, Krelvo::string& chipId, int macNo) {
  return comm == nullptr ? -2 : GetChipID(*comm, chipId, macNo);
}

int WrGuideCode(Communicator& comm, const char* code, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
    if (code == nullptr) return -12;
    std::size_t n = std::strlen(code) / 2;
    if (n > static_cast<std::size_t>(kGuideCodeMaxBytes)) return -12;
    std::uint8_t bytes[kGuideCodeMaxBytes];
    SVC_DSP_2_HEX(code, bytes, static_cast<int>(n));
    std::uint8_t frame[kFrame];
    const AnswerView f = RunCommand(comm, Low(macNo), CMD_WRITE_GUIDE_CODE, bytes, static_cast<int>(n), frame,
                                    sizeof frame, comm.responseTimeout);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    // The write's own status is not looked at: reading the chip back tells whether the reader is there.
    Krelvo::string chipId;
    return GetChipID(comm, chipId, MAC_NO_ANY);
  });
}

int ResetDev(Communicator& comm, int macNo) { return CheckCardLink(comm, macNo); }

int EnableAutoAnswer(Communicator& comm, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&] { return SimpleCommand(comm, CMD_AUTO_ANSWER_ON, macNo); });
}
int EnableAutoAnswer(Communicator* comm, int macNo) { return comm == nullptr ? -2 : EnableAutoAnswer(*comm, macNo); }
int DisableAutoAnswer(Communicator& comm, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&] { return SimpleCommand(comm, CMD_AUTO_ANSWER_OFF, macNo); });
}
int DisableAutoAnswer(Communicator* comm, int macNo) {
  return comm == nullptr ? -2 : DisableAutoAnswer(*comm, macNo);
}

int SetSendInterval(Communicator& comm, unsigned char interval, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (int c = CheckCardLink(comm, macNo)) return c;
    std::uint8_t frame[kSmallFrame];
    const AnswerView f = RunCommand(comm, Low(macNo), CMD_REREAD, &interval, 1, frame, sizeof frame, kDirectT,
                                    ExchangeMode::Direct);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    if (f.status != MARK_OK) return -4;
    return f.At(0) != interval ? -4 : 0;
  });
}

int SetSendInterval(Communicator* comm, unsigned char interval, int macNo) {
  return comm == nullptr ? -2 : SetSendInterval(*comm, interval, macNo);
}

int GetReaderAllParam(Communicator* comm, Krelvo::string& params, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    params = "";
    if (comm == nullptr) return -2;
    if (int c = CheckCardLink(*comm, macNo)) return c;
    std::uint8_t frame[kParamsFrame];
    const AnswerView f =
        RunCommand(*comm, Low(macNo), CMD_GET_READER_PARAMS, nullptr, 0, frame, sizeof frame, kParamsTimeoutMs);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    params = HexText(f.data, f.length).c_str();
    return 0;
  });
}

int KV_ReaderParamSet(Communicator* comm, unsigned char* params, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return -2;
    if (int c = CheckCardLink(*comm, macNo)) return c;
    if (params == nullptr) return -12;
    std::uint8_t frame[kFrame];
    const AnswerView f = RunCommand(*comm, Low(macNo), CMD_SET_READER_PARAMS, params, kParamBlockBytes, frame,
                                    sizeof frame, comm->responseTimeout);
    const int r = f.Outcome(kAnswerRefused);
    if (r < 0) return r;
    return f.status != MARK_OK ? -4 : 0;
  });
}

int KV_ReaderSet(Communicator* comm, KvReaderSet_t& /*settings*/, int macNo) {
  return comm == nullptr ? -2 : CheckCardLink(*comm, macNo);
}

int PLATFORM_STDCALL KV_PCSC_SET(Communicator* comm, int enable, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return -2;
    if (int c = CheckCardLink(*comm, macNo)) return c;
    std::uint8_t mode = enable != 0 ? 0x00 : 0x01;
    std::uint8_t frame[kFrame];
    const AnswerView f =
        RunCommand(*comm, Low(macNo), CMD_SET_PCSC, &mode, 1, frame, sizeof frame, comm->responseTimeout);
    const int r = f.Outcome(kAnswerRefused);
    return r < 0 ? r : 0;
  });
}

int CardReaderTest(Communicator* comm, char* data, int n, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return -2;
    return Loopback<kLoopbackFrame>(*comm, reinterpret_cast<const std::uint8_t*>(data), n, macNo, LoopbackData::Caller,
                                    kLoopbackMax, kLoopbackCheckedMax);
  });
}

int CardReaderTestX(Communicator* comm, int n, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return -2;
    return Loopback<kLoopbackXFrame>(*comm, nullptr, n, macNo, LoopbackData::Random, kLoopbackXMax,
                                     kLoopbackXCheckedMax);
  });
}

int CardReaderTest250(Communicator* comm, int macNo) {
  return Guarded<int>(EXPORT_ERR_NO_ROOM, [&]() -> int {
    if (comm == nullptr) return -2;
    return Loopback<kLoopbackFrame>(*comm, nullptr, kLoopback250, macNo, LoopbackData::Random, kLoopback250,
                                    kLoopbackXCheckedMax);
  });
}
