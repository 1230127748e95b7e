// Every pointer that Krelvo's exports take, passed as null, in one table: the code each
// family gives for it, and whether anything reached the reader. A null that stands for no
// room or no input is refused before the first byte goes out; the few that the interface
// takes as an empty text are sent as such.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krelvo/batches.h"
#include "krelvo/card_params.h"
#include "krelvo/card_slots.h"
#include "krelvo/contactless.h"
#include "krelvo/device.h"
#include "krelvo/downloads.h"
#include "krelvo/firmware.h"
#include "krelvo/hex_text.h"
#include "krelvo/kstring.h"
#include "krelvo/memory_cards.h"
#include "krelvo/plain_layer.h"
#include "krelvo/proxy_path.h"
#include "krelvo/registries.h"
#include "link_rig.h"
#include "platform/proxy_device.h"

namespace {

// A driver that takes every request and answers nothing: the proxy rows get past the device.
class QuietDriver : public platform::ProxyDeviceBackend {
 public:
  // Accepts any device name and gives out the fixed handle 5. Control and Close below ignore the
  // handle they are passed, so the number carries no meaning inside this driver. The class has no
  // state at all, which is why one object can serve every row of the table.
  platform::ProxyHandle Open(const char*) const override { return 5; }
  // Looks at neither the request code nor the input record. This matters for the CardApduK row:
  // its record carries a null APDU address, which a driver that followed it would crash on, while
  // here it passes through without being touched. The output buffer is not written either; only
  // the returned count is set, so the caller finds a defined zero there.
  bool Control(platform::ProxyHandle, std::uint32_t, const void*, std::uint32_t, void*, std::uint32_t,
               std::uint32_t* returned) const override {
    *returned = 0;
    // Reports success with zero bytes returned, which is different from a failed request. The
    // CardApduK row with a null APDU counts on this and expects 0; returning false here would test
    // the error path of the driver call instead.
    return true;
  }
  // Nothing was opened, so there is nothing to release, and closing the same handle any number of
  // times succeeds.
  bool Close(platform::ProxyHandle) const override { return true; }
};

struct Row {
  const char* name;  // the export and the parameter that is null
  // Stored and not run while the table is built, so that the loop can read the reader's request
  // count right before and right after each call. Most lambdas capture by reference, so the
  // variables they use have to be declared ahead of the table and live until the loop is done.
  std::function<int()> call;
  // Everything is compared as an int, so calls with another kind of result are translated by their
  // lambda. A returned handle becomes 0 for null and 1 otherwise, a string gives its length, and a
  // conversion that must leave its output alone returns the first output byte, 0xEE or 'x', as it
  // was set just before the call.
  int result;
  // The default makes silence the rule: a row that leaves this out claims that no request reached
  // the reader. The flag is needed next to the code because -4 is ambiguous. A memory card call
  // returns it for a null buffer without sending, while CardApdu returns it for a null APDU after
  // the exchange, when the empty answer is refused.
  bool sends = false;  // the null is taken as an empty text, and the request goes out
};

// Everything is set up in the body, in an order that matters: the rig, its responder, the proxy
// driver, the variables shared by the rows, then the table and the loop. A new export that takes a
// pointer needs one row per pointer, with the other arguments usable, so that the code can only
// come from the null.
TEST(NullArguments, EveryExportedPointer) {
  // Serial, because the proxy path needs a serial port slot.
  LinkRig rig(Link::Serial);
  // Leaves the test before the proxy driver is registered, so a rig that fails to start cannot
  // leave a pointer to a dead driver behind.
  ASSERT_TRUE(rig.ok());
  // Every request is acknowledged and answered without data, so a row that does send ends
  // at once, refused for its empty answer.
  rig.reader->SetResponder([](const sim::Request&) { return sim::AckThenAnswer(0, {}); });
  // A local object that is registered by its address. It has to outlive every row that goes
  // through the proxy path, and the registration has to be taken back before this scope ends.
  QuietDriver driver;
  // Done before the first row runs. The registration does not end with this scope by itself, so
  // the last statement of the test has to undo it. Only the rows for DownloadFileK and CardApduK
  // are about the proxy path; the others talk to the simulated reader or stop before they reach
  // any device.
  platform::SetProxyDeviceBackend(&driver);

  // The rig's connected handle. Exports that come in two forms are marked in the row names: an
  // ampersand for the form that takes the handle by reference and gets c, a star for the form that
  // takes a pointer and gets &c or a null. The reference form has no null handle to test, so its
  // rows cover the remaining pointers.
  Communicator& c = rig.comm;
  // A null with the handle's type, so overload resolution sees a Communicator pointer and not a
  // bare nullptr, which could fit other parameter types. Rows without a capture write nullptr in
  // place, and those for DownloadScript and ClearMem cast it to the same type.
  Communicator* const none = nullptr;
  // Places for results that the signatures ask for. No row looks at their contents, so whatever an
  // earlier row leaves in them does not influence a later one.
  Krelvo::string text, other;
  // Serves as card code, key, data and output buffer alike. Two rows of the hex text group set
  // bytes[0] themselves and check that it survives, so the first byte is no longer zero
  // afterwards. That does no harm: the later rows that pass this array are refused before anything
  // is sent, and none of the rows that do send uses it.
  unsigned char bytes[64] = {};
  // As long as the largest size the rows state for it. Rows that test one missing buffer pass this
  // one for the other with its true length of 64, so that a -12 can only mean the missing buffer
  // and not a lack of room.
  char chars[64] = {};
  // In the plain layer a length goes in as the room available. The rows there that pass &n or &m
  // set it to 64 inside their lambda, right before the call, because earlier calls receive n as
  // well and may have changed it. Starting from the 0 given here, a row could get its -12 for a
  // buffer without room and hide what it is meant to show.
  int n = 0, m = 0, number = 0;
  // Needed only to fill the signature in the row with a null handle, which is refused before any
  // protocol is fetched.
  T_Protocal protocol = T0_PROTOCAL;
  // Value-initialized, so no field is indeterminate even though the one row that passes it stops
  // at the null handle.
  KvReaderSet_t settings{};
  // The code for a null handle in nearly every family. The APDU calls are the exception: CardApdu,
  // CardApduEx, their RF, SAM and NoID forms and KV_CardApdu return -1, which their rows spell
  // out. CardApduK does not follow them and returns -2 like the rest.
  const int kNoLink = -2;

  // The code for a missing buffer depends on the family: -4 for memory cards, -10 for contactless
  // cards, -12 for device calls and the plain layer, -8 or -5 for downloads. In
  // AccelerateCardCommEx the direction decides: a write with a missing value is refused with -10,
  // while a read with four nulls is sent. KV_TransScript gets a null handle as well as a null path
  // and still answers -5, the code for the path. The two conversion rows that return a constant 0
  // check only that the call comes back.
  const std::vector<Row> rows = {
      // connection handles
      {"GetOneUDPCommunicator ip", [&] { Communicator h; return GetOneUDPCommunicator(h, nullptr, 1, 1, 1); }, -1},
      {"GetOneTCPCommunicator ip", [&] { Communicator h; return GetOneTCPCommunicator(h, nullptr, 1, 1, 1); }, -1},
      {"GetUDPCommunicator ip", [] { return GetUDPCommunicator(nullptr, 1, 1, 1) == nullptr ? 0 : 1; }, 0},
      {"GetTCPCommunicator ip", [] { return GetTCPCommunicator(nullptr, 1, 1, 1) == nullptr ? 0 : 1; }, 0},
      {"ReleaseCommunicator comm", [] { return ReleaseCommunicator(nullptr); }, kNoLink},

      // string class and hex text: a null text is no text
      {"string(text)", [] { return Krelvo::string(static_cast<const char*>(nullptr)).length(); }, 0},
      {"string = text", [] { Krelvo::string s("ab"); s = static_cast<const char*>(nullptr); return s.length(); }, 2},
      {"string += text", [] { Krelvo::string s("ab"); s += static_cast<const char*>(nullptr); return s.length(); }, 2},
      {"string append text", [] { Krelvo::string s("ab"); s.append(static_cast<const char*>(nullptr)); return s.length(); }, 2},
      {"string + text", [] { return (Krelvo::string("ab") + static_cast<const char*>(nullptr)).length(); }, 2},
      {"text + string", [] { return (static_cast<const char*>(nullptr) + Krelvo::string("ab")).length(); }, 2},
      {"string == text", [] { return Krelvo::string("") == static_cast<const char*>(nullptr) ? 1 : 0; }, 0},
      {"string != text", [] { return Krelvo::string("") != static_cast<const char*>(nullptr) ? 1 : 0; }, 1},
      {"text == string", [] { return static_cast<const char*>(nullptr) == Krelvo::string("") ? 1 : 0; }, 0},
      {"text != string", [] { return static_cast<const char*>(nullptr) != Krelvo::string("") ? 1 : 0; }, 1},
      {"KV_Str2Hex bytes", [] { KV_Str2Hex(nullptr, reinterpret_cast<const unsigned char*>("A1B2"), 4); return 0; }, 0},
      {"KV_Str2Hex text", [&] { bytes[0] = 0xEE; KV_Str2Hex(bytes, nullptr, 4); return bytes[0]; }, 0xEE},
      {"KV_Hex2Str text", [&] { KV_Hex2Str(nullptr, bytes, 4); return 0; }, 0},
      {"KV_Hex2Str bytes", [&] { bytes[0] = 'x'; KV_Hex2Str(bytes, nullptr, 4); return bytes[0]; }, 'x'},

      // memory cards
      {"ReadMem_SLE4428 comm", [&] { return ReadMem_SLE4428(none, 0, 4, bytes, 1); }, kNoLink},
      {"ReadMem_SLE4428 buffer", [&] { return ReadMem_SLE4428(&c, 0, 4, nullptr, 1); }, -4},
      {"ReadMemProtect_SLE4428 comm", [&] { return ReadMemProtect_SLE4428(none, 0, 4, bytes, 1); }, kNoLink},
      {"ReadMemProtect_SLE4428 buffer", [&] { return ReadMemProtect_SLE4428(&c, 0, 4, nullptr, 1); }, -4},
      {"WriteMem_SLE4428 comm", [&] { return WriteMem_SLE4428(none, bytes, 0, 4, bytes, 1); }, kNoLink},
      {"WriteMem_SLE4428 psc", [&] { return WriteMem_SLE4428(&c, nullptr, 0, 4, bytes, 1); }, -4},
      {"WriteMem_SLE4428 data", [&] { return WriteMem_SLE4428(&c, bytes, 0, 4, nullptr, 1); }, -4},
      {"WriteMemProtect_SLE4428 comm", [&] { return WriteMemProtect_SLE4428(none, bytes, 0, 4, bytes, 1); }, kNoLink},
      {"WriteMemProtect_SLE4428 psc", [&] { return WriteMemProtect_SLE4428(&c, nullptr, 0, 4, bytes, 1); }, -4},
      {"WriteMemProtect_SLE4428 data", [&] { return WriteMemProtect_SLE4428(&c, bytes, 0, 4, nullptr, 1); }, -4},
      {"ChangePWD_SLE4428 comm", [&] { return ChangePWD_SLE4428(none, bytes, bytes, 1); }, kNoLink},
      {"ChangePWD_SLE4428 old", [&] { return ChangePWD_SLE4428(&c, nullptr, bytes, 1); }, -4},
      {"ChangePWD_SLE4428 new", [&] { return ChangePWD_SLE4428(&c, bytes, nullptr, 1); }, -4},
      {"ReadMem_SLE4442 comm", [&] { return ReadMem_SLE4442(none, 0, 4, bytes, 1); }, kNoLink},
      {"ReadMem_SLE4442 buffer", [&] { return ReadMem_SLE4442(&c, 0, 4, nullptr, 1); }, -4},
      {"ReadMemProtect_SLE4442 comm", [&] { return ReadMemProtect_SLE4442(none, bytes, 1); }, kNoLink},
      {"ReadMemProtect_SLE4442 buffer", [&] { return ReadMemProtect_SLE4442(&c, nullptr, 1); }, -4},
      {"ReadPSC_SLE4442 comm", [&] { return ReadPSC_SLE4442(none, bytes, bytes, 1); }, kNoLink},
      {"ReadPSC_SLE4442 psc", [&] { return ReadPSC_SLE4442(&c, nullptr, bytes, 1); }, -4},
      {"ReadPSC_SLE4442 buffer", [&] { return ReadPSC_SLE4442(&c, bytes, nullptr, 1); }, -4},
      {"WriteMem_SLE4442 comm", [&] { return WriteMem_SLE4442(none, bytes, 0, 4, bytes, 1); }, kNoLink},
      {"WriteMem_SLE4442 psc", [&] { return WriteMem_SLE4442(&c, nullptr, 0, 4, bytes, 1); }, -4},
      {"WriteMem_SLE4442 data", [&] { return WriteMem_SLE4442(&c, bytes, 0, 4, nullptr, 1); }, -4},
      {"WriteMemProtect_SLE4442 comm", [&] { return WriteMemProtect_SLE4442(none, bytes, 0, 4, bytes, 1); }, kNoLink},
      {"WriteMemProtect_SLE4442 psc", [&] { return WriteMemProtect_SLE4442(&c, nullptr, 0, 4, bytes, 1); }, -4},
      {"WriteMemProtect_SLE4442 data", [&] { return WriteMemProtect_SLE4442(&c, bytes, 0, 4, nullptr, 1); }, -4},
      {"ChangePWD_SLE4442 comm", [&] { return ChangePWD_SLE4442(none, bytes, bytes, 1); }, kNoLink},
      {"ChangePWD_SLE4442 old", [&] { return ChangePWD_SLE4442(&c, nullptr, bytes, 1); }, -4},
      {"ChangePWD_SLE4442 new", [&] { return ChangePWD_SLE4442(&c, bytes, nullptr, 1); }, -4},

      // card slots: a null APDU is the empty APDU text
      {"ResetCard* comm", [&] { return ResetCard(none, text, CARD_A, 1); }, kNoLink},
      {"ResetCard_RF comm", [&] { return ResetCard_RF(none, text, CARD_A, 1); }, kNoLink},
      {"ResetCard_SAM comm", [&] { return ResetCard_SAM(none, text, CARD_A, 1); }, kNoLink},
      {"ResetCardEx* comm", [&] { return ResetCardEx(none, text, 0, CARD_A, 1); }, kNoLink},
      {"KV_RawReset comm", [&] { return KV_RawReset(none, text, CARD_A, 1); }, kNoLink},
      {"CardApduEx& apdu", [&] { return CardApduEx(c, nullptr, text, 1000, CARD_A, 1, 0x04); }, -4, true},
      {"CardApduEx* comm", [&] { return CardApduEx(none, "00", text, 1000, CARD_A, 1); }, -1},
      {"CardApduEx* apdu", [&] { return CardApduEx(&c, nullptr, text, 1000, CARD_A, 1); }, -4, true},
      {"CardApdu& apdu", [&] { return CardApdu(c, nullptr, text, CARD_A, 1); }, -4, true},
      {"CardApdu* comm", [&] { return CardApdu(none, "00", text, CARD_A, 1); }, -1},
      {"CardApdu* apdu", [&] { return CardApdu(&c, nullptr, text, CARD_A, 1); }, -4, true},
      {"CardApdu_RF comm", [&] { return CardApdu_RF(none, "00", text, CARD_A, 1); }, -1},
      {"CardApdu_RF apdu", [&] { return CardApdu_RF(&c, nullptr, text, CARD_A, 1); }, -4, true},
      {"CardApdu_SAM comm", [&] { return CardApdu_SAM(none, "00", text, CARD_A, 1); }, -1},
      {"CardApdu_SAM apdu", [&] { return CardApdu_SAM(&c, nullptr, text, CARD_A, 1); }, -4, true},
      {"CardApduNoID comm", [&] { return CardApduNoID(none, "00", text, CARD_A, 1); }, -1},
      {"CardApduNoID apdu", [&] { return CardApduNoID(&c, nullptr, text, CARD_A, 1); }, -4, true},
      {"ShutdownCard* comm", [] { return ShutdownCard(nullptr, 1); }, kNoLink},
      {"ShutdownCard_RF comm", [] { return ShutdownCard_RF(nullptr, 1); }, kNoLink},
      {"ShutdownCard_SAM comm", [] { return ShutdownCard_SAM(nullptr, 1); }, kNoLink},

      // card parameters: a byte the caller gives no place for is not read back
      {"ModifyCardBraudRate* comm", [] { return ModifyCardBraudRate(nullptr, 9600, 1); }, kNoLink},
      {"GetCardBraudRate* comm", [&] { return GetCardBraudRate(none, n, 1); }, kNoLink},
      {"GetSelectedProtocal comm", [&] { return GetSelectedProtocal(none, protocol, 1); }, kNoLink},
      {"ModifyCardPower* comm", [] { return ModifyCardPower(nullptr, CARD_POWER{}, CARD_A, 1); }, kNoLink},
      {"SetWaitResTime comm", [] { return SetWaitResTime(nullptr, 1000, 1); }, kNoLink},
      {"AccelerateCardCommEx comm", [&] { return AccelerateCardCommEx(none, &n, &n, &n, &n, 0, 1); }, kNoLink},
      {"AccelerateCardCommEx write p2", [&] { return AccelerateCardCommEx(&c, &n, &n, nullptr, &n, 1, 1); }, -10},
      {"AccelerateCardCommEx read all", [&] { return AccelerateCardCommEx(&c, nullptr, nullptr, nullptr, nullptr, 0, 1); }, -4, true},
      {"AccelerateCardComm comm", [&] { return AccelerateCardComm(none, &n, 1); }, kNoLink},
      {"AccelerateCardComm enable", [&] { return AccelerateCardComm(&c, nullptr, 1); }, -4, true},
      {"KV_CardPPS comm", [] { return KV_CardPPS(nullptr, 0x11, 1); }, kNoLink},
      {"IsCardReady* comm", [&] { return IsCardReady(none, n, 1); }, kNoLink},

      // device management: a buffer or text that is not there has no room
      {"GetDevIDAndMacNo& devId", [&] { return GetDevIDAndMacNo(c, nullptr, 64, number); }, -12},
      {"GetDevIDAndMacNo* comm", [&] { return GetDevIDAndMacNo(none, text, number); }, kNoLink},
      {"SetMacNoByDevID& devId", [&] { return SetMacNoByDevID(c, nullptr, 2); }, -12},
      {"SetMacNoByDevID* comm", [] { return SetMacNoByDevID(nullptr, "0102030405060708", 2); }, kNoLink},
      {"GetAppVerAndDevType& appVer", [&] { return GetAppVerAndDevType(c, nullptr, 64, chars, 64, 1); }, -12},
      {"GetAppVerAndDevType& devType", [&] { return GetAppVerAndDevType(c, chars, 64, nullptr, 64, 1); }, -12},
      {"GetAppVerAndDevType* comm", [&] { return GetAppVerAndDevType(none, text, other, 1); }, kNoLink},
      {"GetChipID& chipId", [&] { return GetChipID(c, nullptr, 64, 1); }, -12},
      {"GetChipID* comm", [&] { return GetChipID(none, text, 1); }, kNoLink},
      {"WrGuideCode& code", [&] { return WrGuideCode(c, nullptr, 1); }, -12},
      {"EnableAutoAnswer* comm", [] { return EnableAutoAnswer(nullptr, 1); }, kNoLink},
      {"DisableAutoAnswer* comm", [] { return DisableAutoAnswer(nullptr, 1); }, kNoLink},
      {"SetSendInterval* comm", [] { return SetSendInterval(nullptr, 5, 1); }, kNoLink},
      {"GetReaderAllParam comm", [&] { return GetReaderAllParam(none, text, 1); }, kNoLink},
      {"KV_ReaderParamSet comm", [&] { return KV_ReaderParamSet(none, bytes, 1); }, kNoLink},
      {"KV_ReaderParamSet params", [&] { return KV_ReaderParamSet(&c, nullptr, 1); }, -12},
      {"KV_ReaderSet comm", [&] { return KV_ReaderSet(none, settings, 1); }, kNoLink},
      {"KV_PCSC_SET comm", [] { return KV_PCSC_SET(nullptr, 1, 1); }, kNoLink},
      {"CardReaderTest comm", [&] { return CardReaderTest(none, chars, 4, 1); }, kNoLink},
      {"CardReaderTest data", [&] { return CardReaderTest(&c, nullptr, 4, 1); }, -12},
      {"CardReaderTestX comm", [] { return CardReaderTestX(nullptr, 4, 1); }, kNoLink},
      {"CardReaderTest250 comm", [] { return CardReaderTest250(nullptr, 1); }, kNoLink},

      // proxy path: the APDU's address goes to the driver unchecked, as the record has it
      {"DownloadFileK& path", [&] { return DownloadFileK(c, FILE_BODY, nullptr, 1); }, -8},
      {"DownloadFileK* comm", [] { return DownloadFileK(nullptr, FILE_BODY, "f", 1); }, kNoLink},
      {"CardApduK& apdu", [&] { return CardApduK(c, nullptr, text, CARD_A, 1); }, 0},
      {"CardApduK* comm", [&] { return CardApduK(none, "00", text, CARD_A, 1); }, kNoLink},

      // firmware
      {"KV_UpdateReaderProgram comm", [] { return KV_UpdateReaderProgram(nullptr, "f", 1); }, kNoLink},
      {"KV_UpdateReaderProgram path", [&] { return KV_UpdateReaderProgram(&c, nullptr, 1); }, -10},

      // contactless cards
      {"GetCommUID comm", [&] { return GetCommUID(none, text, 1); }, kNoLink},
      {"GetCommATQA comm", [&] { return GetCommATQA(none, text, 1); }, kNoLink},
      {"GetCommSAK comm", [&] { return GetCommSAK(none, text, 1); }, kNoLink},
      {"GetCommCardType comm", [&] { return GetCommCardType(none, text, 1); }, kNoLink},
      {"GetCommATS comm", [&] { return GetCommATS(none, text, 1); }, kNoLink},
      {"ActiveCard_RF comm", [&] { return ActiveCard_RF(none, text, 1); }, kNoLink},
      {"CardSleep_RF comm", [] { return CardSleep_RF(nullptr, 1); }, kNoLink},
      {"Shutdown_RF comm", [] { return Shutdown_RF(nullptr, 1); }, kNoLink},
      {"LoadCodeConfirm_RF comm", [&] { return LoadCodeConfirm_RF(none, 4, RF_KEY_A, bytes, text, 1); }, kNoLink},
      {"LoadCodeConfirm_RF key", [&] { return LoadCodeConfirm_RF(&c, 4, RF_KEY_A, nullptr, text, 1); }, -10},
      {"ReadBlockData_RF comm", [&] { return ReadBlockData_RF(none, 4, bytes, 1); }, kNoLink},
      {"ReadBlockData_RF buffer", [&] { return ReadBlockData_RF(&c, 4, nullptr, 1); }, -10},
      {"WriteBlockData_RF comm", [&] { return WriteBlockData_RF(none, 4, bytes, 1); }, kNoLink},
      {"WriteBlockData_RF data", [&] { return WriteBlockData_RF(&c, 4, nullptr, 1); }, -10},
      {"InitBlockData_RF comm", [&] { return InitBlockData_RF(none, 4, bytes, 1); }, kNoLink},
      {"InitBlockData_RF value", [&] { return InitBlockData_RF(&c, 4, nullptr, 1); }, -10},
      {"EPurseCount_RF comm", [&] { return EPurseCount_RF(none, 1, 2, bytes, 1); }, kNoLink},
      {"EPurseCount_RF value", [&] { return EPurseCount_RF(&c, 1, 2, nullptr, 1); }, -10},
      {"ModifyCode_RF comm", [&] { return ModifyCode_RF(none, 4, bytes, 1); }, kNoLink},
      {"ModifyCode_RF data", [&] { return ModifyCode_RF(&c, 4, nullptr, 1); }, -10},
      {"Transmit_Men_Reg_RF comm", [] { return Transmit_Men_Reg_RF(nullptr, 4, 0, 1); }, kNoLink},
      {"ReadUltralightPage_RF comm", [&] { return ReadUltralightPage_RF(none, 4, bytes, 1); }, kNoLink},
      {"ReadUltralightPage_RF buffer", [&] { return ReadUltralightPage_RF(&c, 4, nullptr, 1); }, -10},
      {"WriteUltralightPage_RF comm", [&] { return WriteUltralightPage_RF(none, 4, bytes, 1); }, kNoLink},
      {"WriteUltralightPage_RF data", [&] { return WriteUltralightPage_RF(&c, 4, nullptr, 1); }, -10},

      // downloads: null input is input that cannot be had (-8, or -5 where it is compiled to
      // files), a null output buffer has no room (-12); a null text without a length is empty
      {"DownloadFile& path", [&] { return DownloadFile(c, FILE_BODY, nullptr, 1); }, -8},
      {"DownloadFile* comm", [] { return DownloadFile(nullptr, FILE_BODY, "f", 1); }, kNoLink},
      {"DownloadBin data", [&] { return DownloadBin(c, FILE_HEAD, nullptr, 10, 1); }, -8},
      {"DownloadBinEx data", [&] { return DownloadBinEx(c, FILE_BODY, nullptr, 10, 0, 1); }, -8},
      {"DownloadScript& path", [&] { return DownloadScript(c, nullptr, 1); }, -5},
      {"DownloadScript* comm", [] { return DownloadScript(static_cast<Communicator*>(nullptr), "f", 1); }, kNoLink},
      {"DownloadScript* path", [&] { return DownloadScript(&c, nullptr, 1); }, -5},
      {"DownloadScriptContent comm", [] { return DownloadScriptContent(nullptr, "Reset()", 1); }, kNoLink},
      {"DownloadScriptContent text", [&] { return DownloadScriptContent(&c, nullptr, 1); }, 0},
      {"DownloadScriptContentEx comm", [] { return DownloadScriptContentEx(nullptr, "Reset()", 7, 1); }, kNoLink},
      {"DownloadScriptContentEx text", [&] { return DownloadScriptContentEx(&c, nullptr, 10, 1); }, -8},
      {"DownLoadScriptV2 comm", [] { return DownLoadScriptV2(nullptr, "f", 1); }, kNoLink},
      {"DownLoadScriptV2 path", [&] { return DownLoadScriptV2(&c, nullptr, 1); }, -8},
      {"KV_LoadTableScript comm", [] { return KV_LoadTableScript(nullptr, 1, "Reset()", 7, 1); }, kNoLink},
      {"KV_LoadTableScript text", [&] { return KV_LoadTableScript(&c, 1, nullptr, 10, 1); }, -8},
      {"KV_LoadTableScriptFile comm", [] { return KV_LoadTableScriptFile(nullptr, 1, "f", 1); }, kNoLink},
      {"KV_LoadTableScriptFile path", [&] { return KV_LoadTableScriptFile(&c, 1, nullptr, 1); }, -8},
      {"KV_TransScript path", [&] { return KV_TransScript(none, nullptr, text, other, CARD_A, 1); }, -5},
      {"KV_EraseTable comm", [] { return KV_EraseTable(nullptr, 1, 1); }, kNoLink},
      {"ClearMem* comm", [] { return ClearMem(static_cast<Communicator*>(nullptr), 1); }, kNoLink},
      {"GetScriptData& buffer", [&] { return GetScriptData(c, 0, 17, nullptr, 17, 1); }, -12},
      {"GetScriptData* comm", [&] { return GetScriptData(none, 0, 4, text, 1); }, kNoLink},
      {"GetScriptBinData comm", [&] { return GetScriptBinData(none, 0, chars, 10, FILE_BODY, 1); }, kNoLink},
      {"GetScriptBinData buffer", [&] { return GetScriptBinData(&c, 0, nullptr, 10, FILE_BODY, 1); }, -12},

      // batches
      {"ExcuteMulAPDU* comm", [] { return ExcuteMulAPDU(nullptr, 1, CARD_A, 1); }, kNoLink},
      {"ExcuteMulAPDUSyn* comm", [] { return ExcuteMulAPDUSyn(nullptr, 1, CARD_A, 1); }, kNoLink},
      {"CheckBatchResult* comm", [&] { return CheckBatchResult(none, text, 1); }, kNoLink},
      {"StartBatch comm", [&] { return StartBatch(none, text, 1, CARD_A, 1); }, kNoLink},
      {"StartBatchEx comm", [&] { return StartBatchEx(none, text, 100, 1, CARD_A, 1); }, kNoLink},
      {"KV_TableBatch comm", [&] { return KV_TableBatch(none, text, 1, 1, CARD_A, 1); }, kNoLink},
      {"KV_TableBatchEx comm", [&] { return KV_TableBatchEx(none, text, 1, 100, 1, CARD_A, 1); }, kNoLink},

      // plain layer: no buffer or no size is no room, found before anything is sent
      {"KV_GetUDPCommunicator ip", [] { return KV_GetUDPCommunicator(nullptr, 1, 1, 1) == nullptr ? 0 : 1; }, 0},
      {"KV_ResetCard comm", [&] { n = 64; return KV_ResetCard(nullptr, chars, &n); }, kNoLink},
      {"KV_ResetCard atr", [&] { n = 64; return KV_ResetCard(&c, nullptr, &n); }, -12},
      {"KV_ResetCard atrLength", [&] { return KV_ResetCard(&c, chars, nullptr); }, -12},
      {"KV_ResetCard_RF atr", [&] { n = 64; return KV_ResetCard_RF(&c, nullptr, &n); }, -12},
      {"KV_ResetCard_RF atrLength", [&] { return KV_ResetCard_RF(&c, chars, nullptr); }, -12},
      {"KV_CardApdu comm", [&] { n = 64; return KV_CardApdu(nullptr, "00", chars, &n); }, -1},
      {"KV_CardApdu apdu", [&] { n = 64; return KV_CardApdu(&c, nullptr, chars, &n); }, -4, true},
      {"KV_CardApdu response", [&] { n = 64; return KV_CardApdu(&c, "00", nullptr, &n); }, -12},
      {"KV_CardApdu responseLength", [&] { return KV_CardApdu(&c, "00", chars, nullptr); }, -12},
      {"KV_ShutdownCard comm", [] { return KV_ShutdownCard(nullptr); }, kNoLink},
      {"KV_ReleaseReader comm", [] { return KV_ReleaseReader(nullptr); }, kNoLink},
      {"KV_LoadScript comm", [] { return KV_LoadScript(nullptr, "f"); }, kNoLink},
      {"KV_LoadScript path", [&] { return KV_LoadScript(&c, nullptr); }, -8},
      {"KV_StartBatch comm", [&] { n = 64; return KV_StartBatch(nullptr, chars, &n, 1, 100); }, kNoLink},
      {"KV_StartBatch result", [&] { n = 64; return KV_StartBatch(&c, nullptr, &n, 1, 100); }, -12},
      {"KV_StartBatch resultLength", [&] { return KV_StartBatch(&c, chars, nullptr, 1, 100); }, -12},
      {"KV_CardPPs comm", [] { return KV_CardPPs(nullptr, 0x11); }, kNoLink},
      {"KV_EraseTableC comm", [] { return KV_EraseTableC(nullptr, 1); }, kNoLink},
      {"KV_LoadTableScriptFileC comm", [] { return KV_LoadTableScriptFileC(nullptr, 1, "f"); }, kNoLink},
      {"KV_LoadTableScriptFileC path", [&] { return KV_LoadTableScriptFileC(&c, 1, nullptr); }, -8},
      {"KV_TableBatchExC comm", [&] { n = 64; return KV_TableBatchExC(nullptr, chars, &n, 1, 100, 1); }, kNoLink},
      {"KV_TableBatchExC result", [&] { m = 64; return KV_TableBatchExC(&c, nullptr, &m, 1, 100, 1); }, -12},
      {"KV_TableBatchExC resultLength", [&] { return KV_TableBatchExC(&c, chars, nullptr, 1, 100, 1); }, -12},
  };

  // Rows run in the order of the table on one rig, and the request count keeps growing, so each
  // row is judged by the difference and not by the total. The checks are not fatal: one wrong row
  // does not hide the ones after it, and the driver is still unregistered at the end.
  for (const auto& row : rows) {
    // Has to be read immediately before the call; taken once for the whole loop, it would charge
    // every row with the requests of the rows before it.
    const std::size_t before = rig.reader->RequestCount();
    // The row name is added to the message because all rows share this one line, and a failure
    // would otherwise show two numbers without saying which export they belong to.
    EXPECT_EQ(row.result, row.call()) << row.name;
    // A row that sends returns only after the reader's answer has been handled, so its request has
    // been counted by the time this is read.
    const std::size_t after = rig.reader->RequestCount();
    // Asks for at least one new request, not exactly one, so an export that exchanges more than
    // one frame would pass too. GoogleTest's macros expand to a complete if and else of their own,
    // which is why the else on the next line still belongs to row.sends. The CardApduK row falls
    // on that side although its call succeeds, because its request goes to the driver and not to
    // the reader.
    if (row.sends) EXPECT_LT(before, after) << row.name;
    else EXPECT_EQ(before, after) << row.name;
  }
  // The driver object dies at the end of this scope, so its address must not stay registered for
  // tests that run later in the same process.
  platform::SetProxyDeviceBackend(nullptr);
}

}  // namespace
