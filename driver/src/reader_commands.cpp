// The card and reader commands over the command executor. Answers are handed over as the
// reader sent them; the only checks here keep every copy within the answer that came and
// within the room of the caller's buffer. Besides copies there is only the executor's
// export, which lets no exception out.
#include "velmara/reader_commands.h"

#include <cstring>
#include <initializer_list>

#include "common/commands.h"
#include "common/frame.h"
#include "platform/abi.h"
#include "run_command.h"
#include "velmara/executor.h"

namespace velmara {
namespace {

// AnswerOf bounds resultLength by these two data rooms, so each must stay its frame area less the
// frame overhead; otherwise a length could pass the check and still reach beyond the frame.
static_assert(VLM_ANSWER_DATA_ROOM == VLM_ANSWER_ROOM - FRAME_OVERHEAD);
static_assert(VLM_DIRECT_DATA_ROOM == VLM_REPLY_SIZE - FRAME_OVERHEAD);
// Run copies without a length check of its own, so the parameter block that SetReaderParam sends
// back has to fit the request data area.
static_assert(VLM_READER_PARAMS_SIZE <= VLM_DATA_SIZE);

constexpr std::int32_t kBatchResultT1 = 100;
constexpr std::int32_t kBatchResultT2 = 680;
// The interface selector in front of every batch start: interface A.
constexpr std::uint8_t kInterfaceA = 1;
// A batch start's data: the selector, a table number, two 16-bit numbers at the most.
constexpr int kBatchNumbersMax = 2;
constexpr int kBatchStartDataMax = 2 + 2 * kBatchNumbersMax;
// Highest codes SetReaderParam will write; a higher one leaves the reader's setting as it is.
constexpr int kClockCodeMax = 3;
constexpr int kEmvOrIsoMax = 1;

// A view into the context's reply area, not a copy: use it or copy it out before the next exchange
// on the same context.
struct Answer {
  const std::uint8_t* data = nullptr;
  int length = -1;  // -1: no usable answer
};

// The answer data of the last exchange: behind the acknowledgement when one came, else in
// the first frame, where the executor took resultLength from. A length that would run past
// the reply area gives no answer.
Answer AnswerOf(const ReaderContext* c) {
  const bool acknowledged = c->reply[VLM_REPLY_STATUS] == MARK_ACK;
  const int at = acknowledged ? VLM_REPLY_ANSWER_DATA : VLM_REPLY_DIRECT_DATA;
  const int room = acknowledged ? VLM_ANSWER_DATA_ROOM : VLM_DIRECT_DATA_ROOM;
  Answer a;
  // A negative length has to stop here as well, since CopyAnswer casts the length to size_t and
  // would ask memcpy for a huge count.
  if (c->resultLength < 0 || c->resultLength > room) return a;
  a.data = c->reply + at;
  a.length = c->resultLength;
  return a;
}

// The commands that send fixed data and hand nothing over.
int RunChecked(ReaderContext* c, std::uint8_t command, const std::uint8_t* data = nullptr,
               std::uint16_t length = 0) {
  return c == nullptr ? ERR_NULL_CONTEXT : RunCommand(c, command, data, length);
}

// The caller's buffer has the room of its export's kind, wherever the answer was found: an
// acknowledged command's answer that came without acknowledgement may be longer than that.
struct Room {
  int bytes;
  int refused;  // what a longer answer returns
};
constexpr Room kAnswerRoom{VLM_ANSWER_DATA_ROOM, ERR_BAD_ANSWER};
constexpr Room kDeviceRoom{VLM_DIRECT_DATA_ROOM, ERR_DEVICE_COMMAND_FAILED};

// Copies the answer data to out: their length, or refused with nothing written.
int CopyAnswer(const ReaderContext* c, std::uint8_t* out, Room room) {
  const Answer a = AnswerOf(c);
  if (a.length < 0 || a.length > room.bytes) return room.refused;
  if (a.length > 0) std::memcpy(out, a.data, static_cast<std::size_t>(a.length));
  return a.length;
}

int RunAndCopy(ReaderContext* c, std::uint8_t command, std::uint8_t* out, Room room = kAnswerRoom) {
  if (c == nullptr) return ERR_NULL_CONTEXT;
  if (out == nullptr) return ERR_NULL_OUT;
  const int r = RunCommand(c, command);
  return r != 0 ? r : CopyAnswer(c, out, room);
}

int Apdu(ReaderContext* c, std::uint8_t command, std::uint8_t lead, const std::uint8_t* apdu,
         std::uint16_t length, std::uint8_t* out) {
  if (c == nullptr) return ERR_NULL_CONTEXT;
  if (out == nullptr) return ERR_NULL_OUT;
  if (apdu == nullptr && length > 0) return ERR_NULL_DATA;
  if (length > VLM_MAX_APDU) return ERR_REQUEST_TOO_LONG;
  c->command = command;
  c->dataLength = static_cast<std::uint16_t>(length + 1);
  c->data[0] = lead;
  if (length > 0) std::memcpy(c->data + 1, apdu, length);
  const int r = VLM_PubCommandsThread(c);
  return r != 0 ? r : CopyAnswer(c, out, kAnswerRoom);
}

// Reads the parameter block, writes value at place when it is at most highest, reads again;
// returns the byte at place as read last.
int SetReaderParam(ReaderContext* c, int place, int value, int highest) {
  if (c == nullptr) return ERR_NULL_CONTEXT;
  int r = RunCommand(c, CMD_GET_READER_PARAMS);
  if (r != 0) return r;
  const std::uint8_t code = static_cast<std::uint8_t>(value);
  if (code <= highest) {
    const Answer block = AnswerOf(c);
    if (block.length < VLM_READER_PARAMS_SIZE) return ERR_BAD_ANSWER;
    std::uint8_t params[VLM_READER_PARAMS_SIZE];
    std::memcpy(params, block.data, sizeof params);
    params[place] = code;
    r = RunCommand(c, CMD_SET_READER_PARAMS, params, sizeof params);
    if (r != 0) return r;
    r = RunCommand(c, CMD_GET_READER_PARAMS);
    if (r != 0) return r;
  }
  const Answer last = AnswerOf(c);
  if (last.length <= place) return ERR_BAD_ANSWER;
  return last.data[place];
}

bool IsNullArgument(int r) { return r == ERR_NULL_CONTEXT || r == ERR_NULL_OUT; }

// Sends the selector, the table number of a table batch (none for the script area's), then
// the numbers (at most kBatchNumbersMax), each 16 bits high byte first.
int StartBatch(ReaderContext* c, std::uint8_t command, const std::uint8_t* table,
               std::initializer_list<int> numbers) {
  std::uint8_t data[kBatchStartDataMax];
  std::uint16_t length = 0;
  data[length++] = kInterfaceA;
  if (table != nullptr) data[length++] = *table;
  for (const int number : numbers) {
    data[length++] = static_cast<std::uint8_t>(number >> 8);
    data[length++] = static_cast<std::uint8_t>(number);
  }
  return RunChecked(c, command, data, length);
}

}  // namespace
}  // namespace velmara

using namespace velmara;

extern "C" {

int PLATFORM_STDCALL VLM_GetIccAtr(ReaderContext* context, std::uint8_t* out) {
  // Returns the number of bytes copied to out, or the error; the three calls below work alike.
  return RunAndCopy(context, CMD_ICC_RESET, out);
}

int PLATFORM_STDCALL VLM_GetRfAtr(ReaderContext* context, std::uint8_t* out) {
  return RunAndCopy(context, CMD_RF_RESET, out);
}

int PLATFORM_STDCALL VLM_GetRfAtsUid(ReaderContext* context, std::uint8_t* out) {
  return RunAndCopy(context, CMD_RF_CARD_INFO, out);
}

int PLATFORM_STDCALL VLM_GetSamAtr(ReaderContext* context, std::uint8_t* out) {
  return RunAndCopy(context, CMD_SAM_RESET, out);
}

int PLATFORM_STDCALL VLM_IccApdu(ReaderContext* context, std::uint8_t lead, const std::uint8_t* apdu,
                                 std::uint16_t length, std::uint8_t* out) {
  return Apdu(context, CMD_ICC_APDU, lead, apdu, length, out);
}

int PLATFORM_STDCALL VLM_RfApdu(ReaderContext* context, std::uint8_t lead, const std::uint8_t* apdu,
                                std::uint16_t length, std::uint8_t* out) {
  return Apdu(context, CMD_RF_APDU, lead, apdu, length, out);
}

int PLATFORM_STDCALL VLM_SamApdu(ReaderContext* context, std::uint8_t lead, const std::uint8_t* apdu,
                                 std::uint16_t length, std::uint8_t* out) {
  return Apdu(context, CMD_SAM_APDU, lead, apdu, length, out);
}

int PLATFORM_STDCALL VLM_IccPowerdown(ReaderContext* context) { return RunChecked(context, CMD_ICC_POWER_DOWN); }

int PLATFORM_STDCALL VLM_RfPowerdown(ReaderContext* context) { return RunChecked(context, CMD_RF_POWER_DOWN); }

int PLATFORM_STDCALL VLM_SamPowerdown(ReaderContext* context) { return RunChecked(context, CMD_SAM_POWER_DOWN); }

int PLATFORM_STDCALL VLM_SetIccCLK(ReaderContext* context, int clock) {
  return SetReaderParam(context, VLM_PARAM_CLOCK, clock, kClockCodeMax);
}

int PLATFORM_STDCALL VLM_SetIcc_EMVOrISO(ReaderContext* context, int mode) {
  return SetReaderParam(context, VLM_PARAM_EMV_OR_ISO, mode, kEmvOrIsoMax);
}

int PLATFORM_STDCALL VLM_SetIccTA1(ReaderContext* context, int ta1) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(ta1)};
  const int r = RunChecked(context, CMD_ICC_PPS, data, sizeof data);
  if (r != 0) return r;
  const Answer a = AnswerOf(context);
  if (a.length < 1) return ERR_BAD_ANSWER;
  return a.data[0];
}

// The plain start sends 0 where the Ex form sends its first number.
int PLATFORM_STDCALL VLM_StartScriptBatch(ReaderContext* context) {
  return StartBatch(context, CMD_BATCH_START, nullptr, {0});
}

int PLATFORM_STDCALL VLM_StartScriptBatchEx(ReaderContext* context, int first, int second) {
  return StartBatch(context, CMD_BATCH_START, nullptr, {first, second});
}

int PLATFORM_STDCALL VLM_StartScriptBatchByNum(ReaderContext* context, int table) {
  const auto number = static_cast<std::uint8_t>(table);
  return StartBatch(context, CMD_TABLE_BATCH_START, &number, {});
}

int PLATFORM_STDCALL VLM_StartScriptBatchByNumEx(ReaderContext* context, int first, int second, int table) {
  const auto number = static_cast<std::uint8_t>(table);
  return StartBatch(context, CMD_TABLE_BATCH_START, &number, {first, second});
}

int PLATFORM_STDCALL VLM_CheckScriptResult(ReaderContext* context, std::uint8_t* out) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  if (out == nullptr) return ERR_NULL_OUT;
  const std::int32_t t1 = context->t1;
  const std::int32_t t2 = context->t2;
  context->t1 = kBatchResultT1;
  context->t2 = kBatchResultT2;
  const int r = RunCommand(context, CMD_BATCH_RESULT);
  context->t1 = t1;
  context->t2 = t2;
  return r != 0 ? r : CopyAnswer(context, out, kAnswerRoom);
}

int PLATFORM_CDECL ClearMem(ReaderContext* context) {
  if (context == nullptr) return ERR_NULL_CONTEXT;
  if (RunCommand(context, CMD_SCRIPT_CLEAR) != 0) return ERR_CLEAR_MEM_FAILED;
  return context->resultLength;
}

int PLATFORM_CDECL VLM_GetSerialNum(ReaderContext* context, std::uint8_t* out) {
  const int r = RunAndCopy(context, CMD_GET_DEV_ID, out, kDeviceRoom);
  return r < 0 && !IsNullArgument(r) ? ERR_DEVICE_COMMAND_FAILED : r;
}

int PLATFORM_CDECL VLM_GetFirmwareVer(ReaderContext* context, std::uint8_t* out) {
  const int r = RunAndCopy(context, CMD_GET_APP_VER, out, kDeviceRoom);
  return r < 0 && !IsNullArgument(r) ? ERR_DEVICE_COMMAND_FAILED : r;
}

}  // extern "C"
