// Reset, APDU and power-down of the card in the contact, contactless and SAM slots.
#include "krelvo/card_slots.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "card_answer.h"
#include "com_port_slot.h"
#include "common/commands.h"
#include "common/frame.h"
#include "common/hex.h"
#include "exchange.h"
#include "export_guard.h"
#include "krelvo/device.h"
#include "log_file.h"
#include "settings.h"
#include "tcp_conn.h"
#include "udp_conn.h"

namespace {

// Frame buffers, which also take the answer: their sizes bound the answers taken.
constexpr int kShutdownCapacity = 32;
constexpr int kShortResetCapacity = 64;
constexpr int kResetCapacity = 128;
constexpr int kApduCapacity = 300;

constexpr int kResetTimeoutMs = 5000;
constexpr int kNoIdTimeoutMs = 7000;

constexpr std::uint8_t kLastApduSeq = 127;
// The 32 spare bytes hold the fixed text around an address: "ip=" and ",port=" take 9, an int at
// most 11, and the terminator 1, which makes 21.
constexpr int kLinkTextSize = CONN_ADDRESS_SIZE + 32;

bool AtrStartsWell(const AnswerView& answer) {
  return answer.length >= 1 && (answer.data[0] == 0x3B || answer.data[0] == 0x3F);
}

// A count of zero gives an empty text, so a caller's string never keeps an earlier result.
void SetHex(Krelvo::string& text, const std::uint8_t* bytes, int count) {
  text = count > 0 ? HexText(bytes, count).c_str() : "";
}

// The word goes into log lines only. A command other than the RF and SAM resets counts as the
// contact slot.
const char* ResetWord(int command) {
  if (command == CMD_RF_RESET) return "RF Reset";
  if (command == CMD_SAM_RESET) return "SAM Reset";
  return "reset";
}

// The trailing space is part of the word because the log formats join it straight to "APDU error".
const char* ApduWord(std::uint8_t command) {
  if (command == CMD_SAM_APDU) return "SAM ";
  if (command == CMD_RF_APDU) return "RF ";
  return "";
}

// n / 2 bytes of the text; a last odd character is left out.
int ApduByteCount(const char* apdu) { return static_cast<int>(std::strlen(apdu) / 2); }

// "COM%d" on a serial link, "ip=%s,port=%d" on TCP, empty otherwise.
std::string NoIdLinkText(const Communicator& comm) {
  // Zero-filled, so the text is already a valid empty string when neither branch below writes to
  // it.
  char text[kLinkTextSize] = {};
  if (comm.kind == COMM_KIND_SERIAL && comm.comSlot != nullptr) {
    std::snprintf(text, sizeof text, "COM%d", comm.comSlot->com);
  } else if (comm.kind == COMM_KIND_TCP && comm.tcpConn != nullptr) {
    // The precision stops the read of ip after CONN_ADDRESS_SIZE - 1 characters, even if no
    // terminator comes before that.
    std::snprintf(text, sizeof text, "ip=%.*s,port=%d", CONN_ADDRESS_SIZE - 1, comm.tcpConn->ip,
                  comm.tcpConn->port);
  }
  return text;
}

// Repeats the contact reset only while it returns CARD_ERR_REFUSED; success or another error ends
// the loop at once. ResetTryTimes counts the repeats, so a setting of 2 allows three attempts. The
// sum is made in long long because the largest int plus one would overflow.
int ResetWithRetries(Communicator& comm, Krelvo::string& atr, int cardAB, int macNo) {
  // A negative count still makes the one attempt: no reset must not pass for a good one.
  const long long attempts = static_cast<long long>(std::max(0, g_Settings.ResetTryTimes)) + 1;
  int r = 0;
  for (long long i = 0; i < attempts; ++i) {
    r = ResetCardEx(comm, atr, 0, cardAB, macNo, CMD_ICC_RESET);
    if (r != CARD_ERR_REFUSED) break;
  }
  return r;
}

}  // namespace

PLATFORM_EXPORT int PLATFORM_CDECL ResetCardEx(Communicator& comm, Krelvo::string& atr, int option, int cardAB,
                                               int macNo, int command) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    atr = "";
    if (int check = CheckCardLink(comm, macNo)) return check;
    const std::uint8_t data[] = {Low(cardAB), Low(option), 0x00};
    const int dataLength = cardAB == CARD_A ? 0 : static_cast<int>(sizeof data);
    std::uint8_t buffer[kResetCapacity];
    const char* word = ResetWord(command);
    const AnswerView answer =
        RunCommand(comm, Low(macNo), Low(command), data, dataLength, buffer, sizeof buffer, kResetTimeoutMs);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) {
      LogFailure(&comm, "{%s error,ret=%d}{timeout=%d}", word, r, kResetTimeoutMs);
      return r;
    }
    SetHex(atr, answer.data, answer.length);
    if (AtrStartsWell(answer)) return 0;
    if (cardAB == CARD_A) {
      LogFailure(&comm, "{%s error,ATR=%s}", word, atr.c_str());
      return CARD_ERR_REFUSED;
    }
    // Interface B takes any ATR, but an empty one is no answer to a reset.
    return answer.length == 0 ? CARD_ERR_REFUSED : 0;
  });
}

// Makes a single attempt. The overload that takes a pointer goes through ResetWithRetries instead,
// so the two differ in how often they ask the card.
PLATFORM_EXPORT int PLATFORM_CDECL ResetCard(Communicator& comm, Krelvo::string& atr, int cardAB, int macNo) {
  return ResetCardEx(comm, atr, 0, cardAB, macNo, CMD_ICC_RESET);
}

// The null check comes before the dereference and also empties atr, as the path with a valid
// handle does.
PLATFORM_EXPORT int PLATFORM_CDECL ResetCard(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB, int macNo) {
  if (comm == nullptr) {
    atr = "";
    return CARD_ERR_NOT_CONNECTED;
  }
  return ResetWithRetries(*comm, atr, cardAB, macNo);
}

// Goes straight to ResetCardEx, so ResetTryTimes has no effect on a contactless reset.
PLATFORM_EXPORT int PLATFORM_CDECL ResetCard_RF(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB,
                                                int macNo) {
  if (comm == nullptr) {
    atr = "";
    return CARD_ERR_NOT_CONNECTED;
  }
  return ResetCardEx(*comm, atr, 0, cardAB, macNo, CMD_RF_RESET);
}

// One attempt only, like the RF reset; just the command differs, and with it the word in the log.
PLATFORM_EXPORT int PLATFORM_CDECL ResetCard_SAM(Communicator* comm, Krelvo::string& atr, CARD_AB cardAB,
                                                 int macNo) {
  if (comm == nullptr) {
    atr = "";
    return CARD_ERR_NOT_CONNECTED;
  }
  return ResetCardEx(*comm, atr, 0, cardAB, macNo, CMD_SAM_RESET);
}

PLATFORM_EXPORT int PLATFORM_CDECL ResetCardEx(Communicator* comm, Krelvo::string& atr, int option,
                                               CARD_AB cardAB, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    atr = "";
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    const std::uint8_t data[] = {Low(cardAB), Low(option), 0x00};
    std::uint8_t buffer[kShortResetCapacity];
    const AnswerView answer =
        RunCommand(*comm, Low(macNo), CMD_ICC_RESET, data, sizeof data, buffer, sizeof buffer, comm->responseTimeout);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) return r;
    SetHex(atr, answer.data, answer.length);
    return AtrStartsWell(answer) ? 0 : CARD_ERR_REFUSED;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL KV_RawReset(Communicator* comm, Krelvo::string& atr, CARD_AB /*cardAB*/,
                                               int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    atr = "";
    if (comm == nullptr) return CARD_ERR_NOT_CONNECTED;
    if (int check = CheckCardLink(*comm, macNo)) return check;
    std::uint8_t buffer[kResetCapacity];
    const AnswerView answer =
        RunCommand(*comm, Low(macNo), CMD_ICC_RAW_RESET, nullptr, 0, buffer, sizeof buffer, comm->responseTimeout);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) {
      LogFailure(comm, "{reset error,ret=%d}{timeout=%d}", r, comm->responseTimeout);
      return r;
    }
    SetHex(atr, answer.data, answer.length);
    if (AtrStartsWell(answer)) return 0;
    LogFailure(comm, "{reset error,ATR=%s}", atr.c_str());
    return CARD_ERR_REFUSED;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL CardApduEx(Communicator& comm, const char* apdu, Krelvo::string& response,
                                              unsigned int timeoutMs, int cardAB, int macNo, int command) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    response = "";
    if (apdu == nullptr) apdu = "";
    const std::uint8_t effective = cardAB == CARD_B ? CMD_APDU_B : Low(command);
    const char* word = ApduWord(effective);
    const int apduBytes = ApduByteCount(apdu);
    if (apduBytes > CARD_MAX_APDU) return CARD_ERR_TOO_LONG;

    comm.apduSeq = comm.apduSeq + 1 > kLastApduSeq ? COMM_FIRST_APDU_SEQ : static_cast<std::uint8_t>(comm.apduSeq + 1);
    const std::uint8_t seq = comm.apduSeq;
    std::uint8_t data[1 + CARD_MAX_APDU];
    data[0] = seq;
    SVC_DSP_2_HEX(apdu, data + 1, apduBytes);
    const int dataLength = apduBytes + 1;

    const int T = static_cast<int>(timeoutMs);
    std::uint8_t buffer[kApduCapacity];
    const AnswerView answer = RunCommand(comm, Low(macNo), effective, data, dataLength, buffer, sizeof buffer, T);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) {
      LogFailure(&comm, "{%sAPDU error,ret=%d,apdu=%s}{timeout=%d}", word, r, LoggedApduText(apdu).c_str(), T);
      return r;
    }
    // Without a first data byte there is no echo to compare: a CRC byte must not pass for it.
    if (answer.length >= 1 && answer.data[0] != seq) {
      std::uint8_t request[kApduCapacity];
      int length = dataLength;
      const int requestLength = PrepareBytes(Low(macNo), effective, data, &length, request);
      const std::string sent = LoggedRequestFrame(request, requestLength, FRAME_HEADER_SIZE + 1);
      const std::string received = HexText(buffer, answer.length + FRAME_OVERHEAD);
      LogFailure(&comm, "{%sapdu response ID error,send=%s,rec=%s}", word, sent.c_str(), received.c_str());
      return CARD_ERR_SEQUENCE;
    }
    if (answer.length > 2) {
      SetHex(response, answer.data + 1, answer.length - 1);
      return 0;
    }
    if (answer.length == 2) {
      response = ("00" + HexText(answer.data + 1, 1)).c_str();
    }
    LogFailure(&comm, "{%sAPDU error,sw=%s,apdu=%s}", word, response.c_str(), LoggedApduText(apdu).c_str());
    return CARD_ERR_REFUSED;
  });
}

// Contact slot with a timeout chosen by the caller. A null handle gives CARD_ERR_NO_LINK here,
// where the reset calls give CARD_ERR_NOT_CONNECTED.
PLATFORM_EXPORT int PLATFORM_CDECL CardApduEx(Communicator* comm, const char* apdu, Krelvo::string& response,
                                              unsigned int timeoutMs, CARD_AB cardAB, int macNo) {
  if (comm == nullptr) {
    response = "";
    return CARD_ERR_NO_LINK;
  }
  return CardApduEx(*comm, apdu, response, timeoutMs, cardAB, macNo, CMD_ICC_APDU);
}

PLATFORM_EXPORT int PLATFORM_CDECL CardApdu(Communicator& comm, const char* apdu, Krelvo::string& response,
                                            int cardAB, int macNo) {
  return CardApduEx(comm, apdu, response, static_cast<unsigned int>(comm.responseTimeout), cardAB, macNo,
                    CMD_ICC_APDU);
}

namespace {
// Checks for null before it reads responseTimeout from the handle, which is why the three exported
// calls below leave that check to it.
int ApduWithResponseTimeout(Communicator* comm, const char* apdu, Krelvo::string& response, int cardAB, int macNo,
                            std::uint8_t command) {
  if (comm == nullptr) {
    response = "";
    return CARD_ERR_NO_LINK;
  }
  return CardApduEx(*comm, apdu, response, static_cast<unsigned int>(comm->responseTimeout), cardAB, macNo,
                    command);
}
}  // namespace

PLATFORM_EXPORT int PLATFORM_CDECL CardApdu(Communicator* comm, const char* apdu, Krelvo::string& response,
                                            CARD_AB cardAB, int macNo) {
  return ApduWithResponseTimeout(comm, apdu, response, cardAB, macNo, CMD_ICC_APDU);
}

PLATFORM_EXPORT int PLATFORM_CDECL CardApdu_RF(Communicator* comm, const char* apdu, Krelvo::string& response,
                                               CARD_AB cardAB, int macNo) {
  return ApduWithResponseTimeout(comm, apdu, response, cardAB, macNo, CMD_RF_APDU);
}

PLATFORM_EXPORT int PLATFORM_CDECL CardApdu_SAM(Communicator* comm, const char* apdu, Krelvo::string& response,
                                                CARD_AB cardAB, int macNo) {
  return ApduWithResponseTimeout(comm, apdu, response, cardAB, macNo, CMD_SAM_APDU);
}

PLATFORM_EXPORT int PLATFORM_CDECL CardApduNoID(Communicator* comm, const char* apdu, Krelvo::string& response,
                                                CARD_AB cardAB, int macNo) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    response = "";
    if (comm == nullptr) return CARD_ERR_NO_LINK;
    if (apdu == nullptr) apdu = "";
    const std::uint8_t command = cardAB == CARD_B ? CMD_APDU_B : CMD_ICC_APDU;
    const int apduBytes = ApduByteCount(apdu);
    if (apduBytes > CARD_MAX_APDU) return CARD_ERR_TOO_LONG;
    std::uint8_t data[CARD_MAX_APDU];
    SVC_DSP_2_HEX(apdu, data, apduBytes);

    std::uint8_t buffer[kApduCapacity];
    const AnswerView answer =
        RunCommand(*comm, Low(macNo), command, data, apduBytes, buffer, sizeof buffer, kNoIdTimeoutMs);
    if (int r = answer.Outcome(CARD_ERR_REFUSED)) {
      const std::string link = NoIdLinkText(*comm);
      const std::string logged = LoggedApduText(apdu);
      Krelvo::string params;
      int g = GetReaderAllParam(comm, params, MAC_NO_ANY);
      if (g == 0) {
        LogFailure(nullptr, "%s:{APDU error,ret=%d,apdu=%s}{GetReaderAllParam OK:%s}{timeout=%d}", link.c_str(), r,
                   logged.c_str(), params.c_str(), comm->responseTimeout);
      } else {
        LogFailure(nullptr, "%s:{APDU error,ret=%d,apdu=%s}{GetReaderAllParam error,ret=%d}{timeout=%d}", link.c_str(),
                   r, logged.c_str(), g, comm->responseTimeout);
      }
      return r;
    }
    SetHex(response, answer.data, answer.length);
    const bool hasStatusWord = answer.length >= 2;
    if (!hasStatusWord || (answer.data[answer.length - 2] >> 4) != 0x9) {
      const std::string link = NoIdLinkText(*comm);
      Krelvo::string params;
      GetReaderAllParam(comm, params, MAC_NO_ANY);
      LogFailure(nullptr, "%s:{APDU error,sw=%s,apdu=%s}{GetReaderAllParam OK:%s}", link.c_str(), response.c_str(),
                 LoggedApduText(apdu).c_str(), params.c_str());
    }
    // An answer without a status word is no card response.
    return hasStatusWord ? 0 : CARD_ERR_REFUSED;
  });
}

PLATFORM_EXPORT int PLATFORM_CDECL ShutdownCard(Communicator& comm, int macNo, int command) {
  return Guarded<int>(CARD_ERR_TOO_LONG, [&]() -> int {
    int r = CheckCardLink(comm, macNo);
    if (r == 0) {
      std::uint8_t buffer[kShutdownCapacity];
      const AnswerView answer =
          RunCommand(comm, Low(macNo), Low(command), nullptr, 0, buffer, sizeof buffer, comm.responseTimeout);
      r = answer.Outcome(CARD_ERR_REFUSED);
      if (r == 0 && answer.status != MARK_OK) r = CARD_ERR_REFUSED;
    }
    if (r == 0) return 0;
    if (comm.kind == COMM_KIND_SERIAL) {
      LogFailure(nullptr, "COM%d:ShutdownCard return %d.", comm.comSlot != nullptr ? comm.comSlot->com : 0, r);
    } else if (comm.kind == COMM_KIND_UDP && comm.udpConn != nullptr) {
      LogFailure(nullptr, "IP:%.*s,Port:%d,ShutdownCard return %d.", CONN_ADDRESS_SIZE - 1, comm.udpConn->ip,
                 comm.udpConn->port, r);
    }
    return r;
  });
}

// Only the null check is done here; the link check and the logging happen in the overload it
// calls.
PLATFORM_EXPORT int PLATFORM_CDECL ShutdownCard(Communicator* comm, int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : ShutdownCard(*comm, macNo, CMD_ICC_POWER_DOWN);
}

PLATFORM_EXPORT int PLATFORM_CDECL ShutdownCard_RF(Communicator* comm, int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : ShutdownCard(*comm, macNo, CMD_RF_POWER_DOWN);
}

PLATFORM_EXPORT int PLATFORM_CDECL ShutdownCard_SAM(Communicator* comm, int macNo) {
  return comm == nullptr ? CARD_ERR_NOT_CONNECTED : ShutdownCard(*comm, macNo, CMD_SAM_POWER_DOWN);
}
