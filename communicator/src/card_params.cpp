// Card baud rate, protocol, clock acceleration, PPS and presence of the contact slot.
#include "card_params_internal.h"

#include <array>

#include "card_answer.h"
#include "common/commands.h"
#include "common/frame.h"
#include "exchange.h"
#include "export_guard.h"

namespace {

constexpr int kBaudCapacity = 32;
constexpr int kParamCapacity = 64;

struct BaudCode {
  int baud;
  int code;
};
// Each code is 115200 divided by its baud: 115200 / 9600 = 12. No entry uses 0, which leaves it
// free as the not-found value of both lookups.
constexpr BaudCode kBaudCodes[] = {{9600, 12},  {12800, 9},  {14400, 8},  {19200, 6},  {23040, 5},
                                   {28800, 4},  {38400, 3},  {57600, 2},  {115200, 1}};

constexpr std::uint8_t kPpsRefused = 0x0C;
constexpr std::uint8_t kPpsSecondByte = 0xFF;
constexpr std::uint8_t kPresentFirst = 0x04;
constexpr std::uint8_t kPresentSecond = 0x08;
constexpr int kClockBytes = 4;
constexpr int kModeWrite = 1;
constexpr int kModeRead = 0;
constexpr int kClockAccelerated = 1;
constexpr int kClockNormal = 2;
constexpr int kKeepByte = 0xFF;

// Fi and Di of ISO/IEC 7816-3 by nibble; 0 marks a value reserved for future use.
constexpr std::uint16_t kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr std::uint8_t kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// Filled by BuildTA1Table and only read by LookupTA1, so the build must run before the first
// lookup. With 256 entries, a byte index cannot leave it.
std::array<TA1Entry, 256> g_TA1Table{};

// Every command here waits the handle's response time-out.
AnswerView Run(Communicator& comm, int macNo, std::uint8_t command, const std::uint8_t* data, int dataLength,
               std::uint8_t* buffer, int capacity) {
  return RunCommand(comm, Low(macNo), command, data, dataLength, buffer, capacity, comm.responseTimeout);
}

}  // namespace

// Exact matches only: 19200 gives 6, while 19000 gives 0, on which ModifyCardBraudRate refuses
// before anything is sent.
int CardBaudCode(int baud) {
  for (const auto& entry : kBaudCodes)
    if (entry.baud == baud) return entry.code;
  return 0;
}

// The reverse lookup: code 3 gives 38400, and a code without an entry, such as 7, gives 0.
int CardBaudOfCode(int code) {
  for (const auto& entry : kBaudCodes)
    if (entry.code == code) return entry.baud;
  return 0;
}

void BuildTA1Table() {
  for (int ta1 = 0; ta1 < 256; ++ta1) {
    TA1Entry& entry = g_TA1Table[static_cast<std::size_t>(ta1)];
    // The high nibble selects F and the low nibble D: 0x95 gives kFi[9] = 512 and kDi[5] = 16.
    entry.F = kFi[ta1 >> 4];
    entry.D = kDi[ta1 & 0x0F];
    // One reserved nibble is enough to rule the byte out: 0x91 is supported, 0x90 is not, since
    // kDi[0] is 0.
    entry.supported = entry.F != 0 && entry.D != 0;
  }
}

TA1Entry LookupTA1(std::uint8_t ta1) { return g_TA1Table[ta1]; }

PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardBraudRate(Communicator& comm, int baud, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (int check = CheckCardLink(comm, macNo)) return check;
    const int code = CardBaudCode(baud);
    if (code == 0) return CARD_ERR_BAUD;
    const std::uint8_t data[] = {Low(code)};
    std::uint8_t buffer[kBaudCapacity];
    const AnswerView answer = Run(comm, macNo, CMD_SET_CARD_BAUD, data, sizeof data, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    const bool echoed = answer.length >= 1 && answer.data[0] == code;
    return answer.status == MARK_OK && echoed ? 0 : CARD_ERR_REFUSED;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardBraudRate(Communicator* comm, int baud, int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : ModifyCardBraudRate(*comm, baud, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCardBraudRate(Communicator& comm, int& baud, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (int check = CheckCardLink(comm, macNo)) return check;
    std::uint8_t buffer[kBaudCapacity];
    const AnswerView answer = Run(comm, macNo, CMD_GET_CARD_BAUD, nullptr, 0, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    const int rate = answer.length >= 1 ? CardBaudOfCode(answer.data[0]) : 0;
    if (rate == 0) return CARD_ERR_BAUD;
    baud = rate;
    return 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL GetCardBraudRate(Communicator* comm, int& baud, int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : GetCardBraudRate(*comm, baud, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL GetSelectedProtocal(Communicator* comm, T_Protocal& protocol, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    std::uint8_t buffer[kParamCapacity];
    const AnswerView answer = Run(*comm, macNo, CMD_GET_CARD_BAUD, nullptr, 0, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    // The protocol is the second byte; an answer without it names none.
    if (answer.length < 2) return CARD_ERR_REFUSED;
    protocol = answer.data[1] != 0 ? T1_PROTOCAL : T0_PROTOCAL;
    return 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardPower(Communicator& comm, int /*power*/, int /*cardAB*/, int macNo) {
  return CheckCardLink(comm, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL ModifyCardPower(Communicator* comm, CARD_POWER power, CARD_AB cardAB,
                                                   int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : ModifyCardPower(*comm, power, cardAB, macNo);
}

PLATFORM_EXPORT int PLATFORM_CDECL SetWaitResTime(Communicator* comm, int milliseconds, int macNo) {
  if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
  if (int check = CheckCardLink(*comm, macNo)) return check;
  // Nothing is sent: only the handle's limit changes, without a range check, and it stays for
  // later exchanges, batch starts and state queries included.
  comm->responseTimeout = milliseconds;
  return 0;
}

PLATFORM_EXPORT int PLATFORM_CDECL AccelerateCardCommEx(Communicator* comm, int* p0, int* p1, int* p2, int* p3,
                                                        int mode, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    int* const bytes[kClockBytes] = {p0, p1, p2, p3};
    std::uint8_t data[kClockBytes] = {};
    int dataLength = 0;
    std::uint8_t command = CMD_GET_READER_PARAMS;
    if (mode == kModeWrite) {
      // A byte the caller gives no place for cannot be written.
      for (int i = 0; i < kClockBytes; ++i) {
        if (bytes[i] == nullptr) return CARD_ERR_BAUD;
        data[i] = Low(*bytes[i]);
      }
      dataLength = kClockBytes;
      command = CMD_SET_READER_PARAMS;
    }
    std::uint8_t buffer[kParamCapacity];
    const AnswerView answer = Run(*comm, macNo, command, data, dataLength, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    if (mode != kModeRead) return 0;
    if (answer.length < kClockBytes) return CARD_ERR_REFUSED;
    for (int i = 0; i < kClockBytes; ++i)
      if (bytes[i] != nullptr) *bytes[i] = answer.data[i];
    return 0;
  });
}

// Reads first in both cases, so a failed read stops the call before a write. Requests go out under
// MAC_NO_ANY, whatever the caller passes as machine number.
PLATFORM_EXPORT int PLATFORM_CDECL AccelerateCardComm(Communicator* comm, int* enable, int /*macNo*/) {
  int b0 = kKeepByte, b1 = kKeepByte, b2 = kKeepByte, b3 = kKeepByte;
  int r = AccelerateCardCommEx(comm, &b0, &b1, &b2, &b3, kModeRead, MAC_NO_ANY);
  if (r < 0) return r;
  // A null enable turns the call into a question: a first byte of 0 or 1 returns 1, and 2 or more
  // returns 0.
  if (enable == nullptr) return b0 < kClockNormal ? 1 : 0;
  b0 = *enable != 0 ? kClockAccelerated : kClockNormal;
  // Replaces the values just read, so the write sends 01 FF FF FF for a nonzero *enable and 02 FF
  // FF FF for zero.
  b1 = b2 = b3 = kKeepByte;
  return AccelerateCardCommEx(comm, &b0, &b1, &b2, &b3, kModeWrite, MAC_NO_ANY);
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_CardPPS(Communicator* comm, int pps, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    const std::uint8_t data[] = {Low(pps), kPpsSecondByte};
    std::uint8_t buffer[kParamCapacity];
    const AnswerView answer = Run(*comm, macNo, CMD_ICC_PPS, data, sizeof data, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    if (answer.status != MARK_OK) return CARD_ERR_REFUSED;
    // Without an answer byte there is nothing that says the PPS was taken.
    if (answer.length < 1 || answer.data[0] == kPpsRefused) return CARD_ERR_REFUSED;
    return 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL IsCardReady(Communicator& comm, int& first, int& second, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    if (int check = CheckCardLink(comm, macNo)) return check;
    std::uint8_t buffer[kParamCapacity];
    const AnswerView answer = Run(comm, macNo, CMD_CARD_DETECT, nullptr, 0, buffer, sizeof buffer);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    const std::uint8_t flags = answer.length >= 1 ? answer.data[0] : 0;
    first = (flags & kPresentFirst) != 0 ? 1 : 0;
    second = (flags & kPresentSecond) != 0 ? 1 : 0;
    if (answer.length < 1) return CARD_ERR_REFUSED;
    return answer.status != MARK_OK ? CARD_ERR_REFUSED : 0;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL IsCardReady(Communicator* comm, int& ready, int macNo) {
  int first = 0;
  int second = 0;
  int r = comm == nullptr ? CARD_ERR_NOT_CONNECTED : IsCardReady(*comm, first, second, macNo);
  // Written on failure too: the locals start at 0, so a null handle or a failed exchange gives 0.
  // Either flag makes it 1.
  ready = first | second;
  return r;
}
