// The card and reader commands against the simulated reader: the request each puts on the
// wire, what it copies out of the answer and what it returns.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"
#include "platform/time.h"
#include "reader_link.h"
#include "velmara/reader_commands.h"

namespace {

using vtest::Kind;
using vtest::Concat;
using vtest::ReaderLink;

// Fill value for output buffers; a byte that still holds it counts as not written.
constexpr std::uint8_t kGuard = 0x5A;
// Leaves 28 guard bytes behind the longest answer copied here, 272 bytes.
constexpr std::size_t kOutSize = 300;

using Call = std::function<int(ReaderContext*, std::uint8_t*)>;

// Values wrap at 256: Range(3, 263) reaches 0xFF at index 252 and goes on with 0x00. Neighbouring
// bytes differ, so a copy shifted by one place is noticed.
sim::Bytes Range(int from, int count) {
  sim::Bytes b(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
  return b;
}

using Out = testlib::GuardedBuffer<kGuard, kOutSize>;

// Each TEST_P below runs once per link kind, because a command must behave the same over the
// serial port, UDP and TCP. The context reference depends on link being declared first.
class CommandTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { ASSERT_TRUE(link.ok()); }
  ReaderLink link{GetParam()};
  ReaderContext& ctx = link.ctx;
};

INSTANTIATE_TEST_SUITE_P(Links, CommandTest, ::testing::Values(Kind::Serial, Kind::Udp, Kind::Tcp),
                         vtest::KindName);

// Five bytes long, which is the length the APDU calls below pass as a literal.
const sim::Bytes kApdu{0x00, 0x84, 0x00, 0x00, 0x08};
const sim::Bytes kAtr{0x3B, 0x9F, 0x11, 0x80, 0x31};

// One command with the exchange it should cause. The reaction is queued before the call; command
// and data give the expected request, while result and copied give what the caller should get.
struct CommandCase {
  const char* name;
  // A common signature for the table. Commands that have no output buffer or take further
  // arguments are wrapped in lambdas.
  Call call;
  std::uint8_t command;
  sim::Bytes data;
  sim::Reaction reaction;
  // For commands that copy data, the number of bytes copied; for the others, the command's own
  // result, such as 0 or the value the reader reported.
  int result;
  sim::Bytes copied;  // what lands in out; nothing beyond it may be written
};

std::vector<CommandCase> CommandCases() {
  // One leading byte, eight data bytes and two closing bytes make the 11 that the APDU call is
  // expected to return.
  const sim::Bytes answer = Concat(sim::Bytes{0x06}, Concat(Range(0x11, 8), {0x90, 0x00}));
  const sim::Bytes devId{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
  const sim::Bytes version{'2', '0', '2', '4', '0', '3', '1', '5', 0x42};
  const sim::Bytes batch{0x00, 0x02, 0x90, 0x00, 0x6A, 0x82};
  // The rows also fix how arguments are cut down. VLM_StartScriptBatchEx sends the low 16 bits of
  // each number, high byte first, so 0x1FFFE goes out as FF FE and -1 as FF FF. VLM_SetIccTA1
  // sends the low byte, 0x96 of 0x196. VLM_StartScriptBatchByNumEx puts its last argument ahead of
  // the other two. ClearMem returns 0 for an empty answer and 2 for the two-byte one.
  return {
      {"IccAtr", VLM_GetIccAtr, 0x03, {}, sim::AckThenAnswer(0, kAtr), 5, kAtr},
      // The status byte of the answer is not looked at.
      {"IccAtrRefused", VLM_GetIccAtr, 0x03, {}, sim::AckThenAnswer(0x01, {0x6F}), 1, {0x6F}},
      {"RfAtr", VLM_GetRfAtr, 0x53, {}, sim::AckThenAnswer(0, kAtr), 5, kAtr},
      {"RfAtsUid", VLM_GetRfAtsUid, 0x52, {}, sim::AckThenAnswer(0, Range(1, 10)), 10, Range(1, 10)},
      {"SamAtr", VLM_GetSamAtr, 0x63, {}, sim::AckThenAnswer(0, kAtr), 5, kAtr},
      {"IccApdu",
       [](ReaderContext* c, std::uint8_t* o) { return VLM_IccApdu(c, 0x06, kApdu.data(), 5, o); },
       0x04, Concat(sim::Bytes{0x06}, kApdu), sim::AckThenAnswer(0, answer), 11, answer},
      {"RfApdu",
       [](ReaderContext* c, std::uint8_t* o) { return VLM_RfApdu(c, 0x07, kApdu.data(), 5, o); },
       0x54, Concat(sim::Bytes{0x07}, kApdu), sim::AckThenAnswer(0, {0x07, 0x90, 0x00}), 3, {0x07, 0x90, 0x00}},
      {"SamApdu",
       [](ReaderContext* c, std::uint8_t* o) { return VLM_SamApdu(c, 0x08, kApdu.data(), 5, o); },
       0x64, Concat(sim::Bytes{0x08}, kApdu), sim::AckThenAnswer(0, {0x08, 0x6D, 0x00}), 3, {0x08, 0x6D, 0x00}},
      {"ApduWithoutBody",
       [](ReaderContext* c, std::uint8_t* o) { return VLM_IccApdu(c, 0x09, nullptr, 0, o); },
       0x04, {0x09}, sim::AckThenAnswer(0, {0x09}), 1, {0x09}},
      {"IccPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_IccPowerdown(c); }, 0x07, {},
       sim::AckThenAnswer(0, {0x90, 0x00}), 0, {}},
      {"RfPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_RfPowerdown(c); }, 0x57, {},
       sim::AckThenAnswer(0, {}), 0, {}},
      {"SamPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_SamPowerdown(c); }, 0x67, {},
       sim::AckThenAnswer(0, {}), 0, {}},
      {"IccTA1LowByte", [](ReaderContext* c, std::uint8_t*) { return VLM_SetIccTA1(c, 0x196); }, 0x18, {0x96},
       sim::AckThenAnswer(0, {0x96, 0x01}), 0x96, {}},
      {"StartBatch", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatch(c); }, 0x0C,
       {0x01, 0x00, 0x00}, sim::AckThenAnswer(0, {}), 0, {}},
      {"StartBatchEx", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchEx(c, 0x0102, 0x0304); },
       0x0C, {0x01, 0x01, 0x02, 0x03, 0x04}, sim::AckThenAnswer(0, {0x00}), 0, {}},
      {"StartBatchExHighBits",
       [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchEx(c, 0x1FFFE, -1); }, 0x0C,
       {0x01, 0xFF, 0xFE, 0xFF, 0xFF}, sim::AckThenAnswer(0, {}), 0, {}},
      {"StartBatchByNum", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchByNum(c, 0x105); },
       0x1C, {0x01, 0x05}, sim::AckThenAnswer(0, {}), 0, {}},
      {"StartBatchByNumEx",
       [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchByNumEx(c, 0x0102, 0x0304, 5); }, 0x1C,
       {0x01, 0x05, 0x01, 0x02, 0x03, 0x04}, sim::AckThenAnswer(0, {}), 0, {}},
      {"BatchResult", VLM_CheckScriptResult, 0x10, {}, sim::AckThenAnswer(0, batch), 6, batch},
      {"ClearMemDone", [](ReaderContext* c, std::uint8_t*) { return ClearMem(c); }, 0x11, {},
       sim::AckThenAnswer(0, {}), 0, {}},
      {"ClearMemBusy", [](ReaderContext* c, std::uint8_t*) { return ClearMem(c); }, 0x11, {},
       sim::AckThenAnswer(0, {0x42, 0x55}), 2, {}},
      {"SerialNum", VLM_GetSerialNum, 0xE1, {}, sim::AnswerOnly(0, devId), 8, devId},
      {"FirmwareVer", VLM_GetFirmwareVer, 0xE4, {}, sim::AnswerOnly(0, version), 9, version},
  };
}

TEST_P(CommandTest, RequestOnTheWireAndAnswerCopied) {
  // The reader's request list grows over the whole table, so the test remembers how long it was
  // after the previous case.
  std::size_t sent = 0;
  for (const auto& c : CommandCases()) {
    SCOPED_TRACE(c.name);
    link.reader->Queue(c.reaction);
    Out out;
    EXPECT_EQ(c.result, c.call(&ctx, out.bytes.data()));
    EXPECT_EQ(c.copied, out.First(c.copied.size()));
    // For commands that copy nothing this covers the buffer from its first byte.
    EXPECT_TRUE(out.UntouchedFrom(c.copied.size()));
    auto requests = link.reader->Requests();
    // Exactly one more request: a good answer must not lead to a repeat.
    ASSERT_EQ(sent + 1, requests.size());
    // The comparison is of the raw frame, so address, length, CRC and end byte are checked along
    // with the command and its data.
    EXPECT_EQ(sim::RequestFrame(0xFF, c.command, c.data), requests.back().raw);
    sent = requests.size();
  }
}

// Failures of the executor, without a link behind the context.
TEST(CommandFailure, ExecutorCodePassedOnOrReplacedAndNothingCopied) {
  struct Case {
    const char* name;
    Call call;
    int result;
  };
  const std::uint8_t apdu[] = {0x00, 0xA4};
  // Most commands hand on the executor's code. ClearMem replaces it with -46, and the two device
  // queries replace it with -34.
  const Case cases[] = {
      {"IccAtr", VLM_GetIccAtr, ERR_SEND_FAILED},
      {"RfAtr", VLM_GetRfAtr, ERR_SEND_FAILED},
      {"RfAtsUid", VLM_GetRfAtsUid, ERR_SEND_FAILED},
      {"SamAtr", VLM_GetSamAtr, ERR_SEND_FAILED},
      {"IccApdu", [&](ReaderContext* c, std::uint8_t* o) { return VLM_IccApdu(c, 1, apdu, 2, o); }, ERR_SEND_FAILED},
      {"RfApdu", [&](ReaderContext* c, std::uint8_t* o) { return VLM_RfApdu(c, 1, apdu, 2, o); }, ERR_SEND_FAILED},
      {"SamApdu", [&](ReaderContext* c, std::uint8_t* o) { return VLM_SamApdu(c, 1, apdu, 2, o); }, ERR_SEND_FAILED},
      {"IccPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_IccPowerdown(c); }, ERR_SEND_FAILED},
      {"RfPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_RfPowerdown(c); }, ERR_SEND_FAILED},
      {"SamPowerdown", [](ReaderContext* c, std::uint8_t*) { return VLM_SamPowerdown(c); }, ERR_SEND_FAILED},
      {"IccCLK", [](ReaderContext* c, std::uint8_t*) { return VLM_SetIccCLK(c, 1); }, ERR_SEND_FAILED},
      {"EMVOrISO", [](ReaderContext* c, std::uint8_t*) { return VLM_SetIcc_EMVOrISO(c, 1); }, ERR_SEND_FAILED},
      {"IccTA1", [](ReaderContext* c, std::uint8_t*) { return VLM_SetIccTA1(c, 0x11); }, ERR_SEND_FAILED},
      {"StartBatch", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatch(c); }, ERR_SEND_FAILED},
      {"StartBatchEx", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchEx(c, 1, 2); },
       ERR_SEND_FAILED},
      {"StartBatchByNum", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchByNum(c, 1); },
       ERR_SEND_FAILED},
      {"StartBatchByNumEx", [](ReaderContext* c, std::uint8_t*) { return VLM_StartScriptBatchByNumEx(c, 1, 2, 3); },
       ERR_SEND_FAILED},
      {"BatchResult", VLM_CheckScriptResult, ERR_SEND_FAILED},
      {"ClearMem", [](ReaderContext* c, std::uint8_t*) { return ClearMem(c); }, -46},
      {"SerialNum", VLM_GetSerialNum, -34},
      {"FirmwareVer", VLM_GetFirmwareVer, -34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context per case, so nothing one command leaves behind can influence the next.
    ReaderContext ctx{};
    // No link kind used in these tests has the number 7; the executor ends with ERR_SEND_FAILED
    // before anything is exchanged.
    ctx.transport = 7;
    // Stale bytes of an earlier answer must not reach out.
    std::fill(std::begin(ctx.reply), std::end(ctx.reply), 0x11);
    // A command that overlooked the failure would copy three bytes of 0x11, which differ from the
    // guard value and would be seen.
    ctx.resultLength = 3;
    Out out;
    EXPECT_EQ(c.result, c.call(&ctx, out.bytes.data()));
    EXPECT_TRUE(out.UntouchedFrom(0));
  }
}

TEST_P(CommandTest, RefusedLinkPassesTheExchangeCodeOrTheDeviceCode) {
  // Every request is refused, repeats included, so the three calls below fail after a real
  // exchange and not for want of a link.
  link.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0xCE, {}); });
  Out out;
  EXPECT_EQ(ERR_BAD_REPLY, VLM_IccApdu(&ctx, 0x06, kApdu.data(), 5, out.bytes.data()));
  EXPECT_EQ(-34, VLM_GetSerialNum(&ctx, out.bytes.data()));
  EXPECT_EQ(-46, ClearMem(&ctx));
  EXPECT_TRUE(out.UntouchedFrom(0));
  // Three calls with four requests each, the first send and three repeats. The count is the same
  // on each link kind, TCP included.
  EXPECT_EQ(12u, link.reader->RequestCount());
}

TEST_P(CommandTest, ApduLengthLimit) {
  using Apdu = int(PLATFORM_STDCALL*)(ReaderContext*, std::uint8_t, const std::uint8_t*, std::uint16_t,
                                       std::uint8_t*);
  const struct {
    Apdu call;
    std::uint8_t command;
  } cases[] = {{VLM_IccApdu, 0x04}, {VLM_RfApdu, 0x54}, {VLM_SamApdu, 0x64}};
  // The longest body gives 1 + 260 = 261 data bytes and, with the eight frame bytes, 269 on the
  // wire. One more byte is refused.
  const sim::Bytes longest = Range(0, 260);
  const sim::Bytes tooLong = Range(0, 261);
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    Out out;
    // A copy of the whole context shows that the refusal comes before the command, its data or the
    // result length is stored.
    const ReaderContext before = ctx;
    EXPECT_EQ(-1, c.call(&ctx, 0x05, tooLong.data(), 261, out.bytes.data()));
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
    // The refused call put nothing on the wire.
    EXPECT_EQ(sent, link.reader->RequestCount());

    // The accepted call follows on the same context, which shows that the refusal did not leave it
    // unusable.
    link.reader->Queue(sim::AckThenAnswer(0, {0x05, 0x90, 0x00}));
    EXPECT_EQ(3, c.call(&ctx, 0x05, longest.data(), 260, out.bytes.data()));
    auto requests = link.reader->Requests();
    ASSERT_EQ(sent + 1, requests.size());
    EXPECT_EQ(269u, requests.back().raw.size());
    EXPECT_EQ(sim::RequestFrame(0xFF, c.command, Concat(sim::Bytes{0x05}, longest)), requests.back().raw);
    sent = requests.size();
  }
}

// The longest answers fill exactly the room the caller must provide, and no more.
TEST_P(CommandTest, LongestAnswersFitTheCallersRoom) {
  // Both longest forms fill the same 280 bytes: 9 for the acknowledgement plus 8 + 263, or 8 + 272
  // when the answer comes alone.
  const sim::Bytes acknowledged = Range(3, VLM_ANSWER_DATA_ROOM);
  link.reader->Queue(sim::AckThenAnswer(0, acknowledged));
  Out out;
  EXPECT_EQ(263, VLM_GetRfAtsUid(&ctx, out.bytes.data()));
  EXPECT_EQ(acknowledged, out.First(263));
  EXPECT_TRUE(out.UntouchedFrom(263));

  const sim::Bytes direct = Range(7, VLM_DIRECT_DATA_ROOM);
  link.reader->Queue(sim::AnswerOnly(0, direct));
  Out device;
  EXPECT_EQ(272, VLM_GetFirmwareVer(&ctx, device.bytes.data()));
  EXPECT_EQ(direct, device.First(272));
  EXPECT_TRUE(device.UntouchedFrom(272));
}

// An answer that came in the other form than the command's usual one is taken from where
// it lies, not from a fixed place past its end.
TEST_P(CommandTest, AnswerTakenFromWhereItCame) {
  link.reader->Queue(sim::AnswerOnly(0, kAtr));
  Out out;
  EXPECT_EQ(5, VLM_GetIccAtr(&ctx, out.bytes.data()));
  EXPECT_EQ(kAtr, out.First(5));
  EXPECT_TRUE(out.UntouchedFrom(5));

  const sim::Bytes id = Range(0x40, 8);
  link.reader->Queue(sim::AckThenAnswer(0, id));
  Out device;
  EXPECT_EQ(8, VLM_GetSerialNum(&ctx, device.bytes.data()));
  EXPECT_EQ(id, device.First(8));
  EXPECT_TRUE(device.UntouchedFrom(8));
}

// The exports of acknowledged commands have 263 bytes of room whatever form the answer came
// in: one without acknowledgement may carry up to 272 data bytes, and a longer one than the
// room is refused with nothing written.
TEST_P(CommandTest, AnswerWithoutAcknowledgementNeverOverrunsTheRoom) {
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"IccAtr", VLM_GetIccAtr},
      {"RfAtr", VLM_GetRfAtr},
      {"RfAtsUid", VLM_GetRfAtsUid},
      {"SamAtr", VLM_GetSamAtr},
      {"IccApdu", [](ReaderContext* c, std::uint8_t* o) { return VLM_IccApdu(c, 0x06, kApdu.data(), 5, o); }},
      {"RfApdu", [](ReaderContext* c, std::uint8_t* o) { return VLM_RfApdu(c, 0x06, kApdu.data(), 5, o); }},
      {"SamApdu", [](ReaderContext* c, std::uint8_t* o) { return VLM_SamApdu(c, 0x06, kApdu.data(), 5, o); }},
      {"BatchResult", VLM_CheckScriptResult},
  };
  for (const auto& c : cases) {
    for (const int length : {264, VLM_DIRECT_DATA_ROOM}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
      link.reader->Queue(sim::AnswerOnly(0, Range(9, length)));
      Out out;  // VLM_ANSWER_DATA_ROOM bytes of room, guard bytes behind them
      EXPECT_EQ(ERR_BAD_ANSWER, c.call(&ctx, out.bytes.data()));
      EXPECT_TRUE(out.UntouchedFrom(0));
    }
    SCOPED_TRACE(c.name);
    const sim::Bytes fits = Range(9, VLM_ANSWER_DATA_ROOM);
    link.reader->Queue(sim::AnswerOnly(0, fits));
    Out out;
    EXPECT_EQ(VLM_ANSWER_DATA_ROOM, c.call(&ctx, out.bytes.data()));
    EXPECT_EQ(fits, out.First(VLM_ANSWER_DATA_ROOM));
    EXPECT_TRUE(out.UntouchedFrom(VLM_ANSWER_DATA_ROOM));
  }
  EXPECT_EQ(std::size(cases) * 3, link.reader->RequestCount());
}

TEST_P(CommandTest, Ta1ResultNeedsAnAnswerByte) {
  link.reader->Queue(sim::AckThenAnswer(0, {0xF0}));
  // The result is the byte the reader answered, not the value asked for.
  EXPECT_EQ(0xF0, VLM_SetIccTA1(&ctx, 0x97));
  link.reader->Queue(sim::AckThenAnswer(0, {}));
  // An empty answer is an error. Without that check the 0xF0 left over from the previous exchange
  // could be reported as the new value.
  EXPECT_EQ(ERR_BAD_ANSWER, VLM_SetIccTA1(&ctx, 0x97));
}

// A reader with a parameter block that the test may shorten or freeze.
class ParamReader {
 public:
  // The responder keeps a pointer to this object, so the object must stay where it was built, and
  // the responder must be removed before the object goes.
  explicit ParamReader(sim::Reader& reader, sim::Bytes block, bool takesWrites = true)
      : block_(std::move(block)) {
    reader.SetResponder([this, takesWrites](const sim::Request& r) {
      if (r.command == 0x21) return sim::AckThenAnswer(0, block_);
      // A frozen reader still acknowledges the write. The command can find out that nothing
      // changed only by reading the block again.
      if (r.command == 0x20 && takesWrites) block_ = r.data;
      return sim::AckThenAnswer(0, {});
    });
  }

 private:
  sim::Bytes block_;
};

// Sixteen bytes. The clock setting is at place 0 and holds 1, the mode is at place 3 and holds 0.
// The remaining bytes differ from one another, so a write that disturbs or shifts them shows on
// the wire.
const sim::Bytes kParams{0x01, 0xA1, 0xA2, 0x00, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Takes the block by value, so the shared constant stays as it is and the caller gets a changed
// copy.
sim::Bytes With(sim::Bytes block, int place, std::uint8_t value) {
  block[static_cast<std::size_t>(place)] = value;
  return block;
}

// A setting is made by reading the block, changing one byte, writing the whole block back and
// reading it again. The result is the byte from the last read.
TEST_P(CommandTest, ParameterBlockSettings) {
  using Setter = int(PLATFORM_STDCALL*)(ReaderContext*, int);
  const sim::Bytes get = sim::RequestFrame(0xFF, 0x21, {});
  // An out-of-range value causes a single read and returns the current byte. The low byte is taken
  // before the range check: 0x103 becomes clock 3 and is written, whereas 4 is not. When the
  // reader does not take the write, the old byte 0x01 comes back and not the 0 that was asked for.
  const struct {
    const char* name;
    Setter call;
    int value;
    bool takesWrites;
    int result;
    // The complete series of frames expected for the case, in order.
    std::vector<sim::Bytes> wire;
  } cases[] = {
      {"ClockOutOfRangeOnlyReads", VLM_SetIccCLK, 4, true, 0x01, {get}},
      {"ClockWritten", VLM_SetIccCLK, 2, true, 2, {get, sim::RequestFrame(0xFF, 0x20, With(kParams, 0, 2)), get}},
      {"ClockLowByte", VLM_SetIccCLK, 0x103, true, 3, {get, sim::RequestFrame(0xFF, 0x20, With(kParams, 0, 3)), get}},
      {"ClockNotTaken", VLM_SetIccCLK, 0, false, 0x01, {get, sim::RequestFrame(0xFF, 0x20, With(kParams, 0, 0)), get}},
      {"ModeOutOfRangeOnlyReads", VLM_SetIcc_EMVOrISO, 2, true, 0x00, {get}},
      {"ModeWritten", VLM_SetIcc_EMVOrISO, 1, true, 1, {get, sim::RequestFrame(0xFF, 0x20, With(kParams, 3, 1)), get}},
      {"ModeLowByte", VLM_SetIcc_EMVOrISO, 0x201, true, 1,
       {get, sim::RequestFrame(0xFF, 0x20, With(kParams, 3, 1)), get}},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional lets each case build a new ParamReader in place, with the original block.
    // Moving one in would leave the responder pointing at the wrong object.
    std::optional<ParamReader> params;
    params.emplace(*link.reader, kParams, c.takesWrites);
    EXPECT_EQ(c.result, c.call(&ctx, c.value));
    // Detached here because params is destroyed at the end of this round while the reader lives
    // on.
    link.reader->SetResponder(nullptr);
    auto requests = link.reader->Requests();
    std::vector<sim::Bytes> wire;
    // Only the requests made since the previous case belong to this one.
    for (std::size_t i = sent; i < requests.size(); ++i) wire.push_back(requests[i].raw);
    EXPECT_EQ(c.wire, wire);
    sent = requests.size();
  }
}

TEST_P(CommandTest, ParameterWriteFailureEndsTheSetting) {
  // The queued answer serves the first read; the responder takes over from the second request,
  // which is the write.
  link.reader->Queue(sim::AckThenAnswer(0, kParams));
  link.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0xCE, {}); });
  EXPECT_EQ(ERR_BAD_REPLY, VLM_SetIccCLK(&ctx, 2));
  auto requests = link.reader->Requests();
  ASSERT_EQ(5u, requests.size());  // one read, the write and its three resends
  // Nothing but writes follow the first read, so after a failed write the block is not read back.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(0x20, requests[i].command);
}

// A block shorter than 16 bytes is never written back with stale bytes, and a byte the
// answer does not hold is not reported.
TEST_P(CommandTest, ShortParameterBlockIsRefused) {
  // Three bytes hold the clock at place 0 but not the mode at place 3, which separates the two
  // refusals below.
  const sim::Bytes shortBlock{0x02, 0xB1, 0xB2};
  ParamReader params{*link.reader, shortBlock};
  EXPECT_EQ(ERR_BAD_ANSWER, VLM_SetIccCLK(&ctx, 1));
  // Value 9 is out of range, so this is a plain read, and place 0 is present in the short block.
  EXPECT_EQ(0x02, VLM_SetIccCLK(&ctx, 9));
  // Also a plain read, but place 3 lies behind the end of the answer.
  EXPECT_EQ(ERR_BAD_ANSWER, VLM_SetIcc_EMVOrISO(&ctx, 5));
  for (const auto& r : link.reader->Requests()) EXPECT_EQ(0x21, r.command);
  EXPECT_EQ(3u, link.reader->RequestCount());
  // The responder refers to params, which is destroyed before the fixture's reader.
  link.reader->SetResponder(nullptr);
}

TEST_P(CommandTest, BatchResultRunsWithItsOwnLimitsAndRestoresTheHosts) {
  // The limits found in the context at the moment each request reaches the reader.
  std::vector<std::pair<std::int32_t, std::int32_t>> seen;
  // Guards seen and refuse, which the responder uses while the test's own thread is inside the
  // command.
  std::mutex lock;
  bool refuse = false;
  link.reader->SetResponder([&](const sim::Request&) {
    std::lock_guard<std::mutex> hold(lock);
    // The limits are loaded atomically because they are read from the responder while the command
    // is still using the context.
    seen.emplace_back(std::atomic_ref<std::int32_t>(ctx.t1).load(), std::atomic_ref<std::int32_t>(ctx.t2).load());
    return refuse ? sim::AnswerOnly(0xCE, {}) : sim::AckThenAnswer(0, {0x00, 0x01, 0x90, 0x00});
  });
  // The host's values differ from each other and from the command's own, so swapped or forgotten
  // limits would show.
  ctx.t1 = 3000;
  ctx.t2 = 2500;
  Out out;
  EXPECT_EQ(4, VLM_CheckScriptResult(&ctx, out.bytes.data()));
  EXPECT_EQ(sim::Bytes({0x00, 0x01, 0x90, 0x00}), out.First(4));
  EXPECT_EQ(3000, ctx.t1);
  EXPECT_EQ(2500, ctx.t2);
  {
    // The block releases the lock before the next command. Held any longer, it would stop the
    // responder, and the command would get no answer.
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(std::make_pair(100, 680), seen[0]);
    refuse = true;
  }
  // The failing path has to put the host's limits back as well, not just the successful one.
  EXPECT_EQ(ERR_BAD_REPLY, VLM_CheckScriptResult(&ctx, out.bytes.data()));
  EXPECT_EQ(3000, ctx.t1);
  EXPECT_EQ(2500, ctx.t2);
  // Taken off before the final checks, because the responder refers to locals of this test.
  link.reader->SetResponder(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  // One request for the good answer and four for the refused one. The short limits hold for the
  // repeats too.
  EXPECT_EQ(5u, seen.size());
  for (const auto& limits : seen) EXPECT_EQ(std::make_pair(100, 680), limits);
}

// The serial link waits t1 for each of the four sends: 100 ms each, not the host's 3000.
TEST(CommandTiming, Slow_SilentBatchResultUsesTheShortLimits) {
  // Nothing is queued and no responder is set, so the reader stays silent and the time limits
  // alone decide how long the call takes.
  ReaderLink link{Kind::Serial};
  ASSERT_TRUE(link.ok());
  link.ctx.t1 = 3000;
  link.ctx.t2 = 3000;
  Out out;
  const auto start = platform::TickCount();
  EXPECT_EQ(ERR_NO_REPLY, VLM_CheckScriptResult(&link.ctx, out.bytes.data()));
  const auto spent = platform::TickCount() - start;
  // Four sends of 100 ms make at least 400 ms. Staying below 3000 shows that not even one wait
  // used the host's limit.
  EXPECT_GE(spent, 400u);
  EXPECT_LT(spent, 3000u);
  // The host's limits must also be back after a timeout.
  EXPECT_EQ(3000, link.ctx.t1);
  EXPECT_EQ(3000, link.ctx.t2);
  EXPECT_TRUE(out.UntouchedFrom(0));
}

}  // namespace
