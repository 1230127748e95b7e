// Card baud rate, protocol, clock acceleration, PPS, presence and the response time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "card_params_internal.h"
#include "card_rig.h"
#include "common/commands.h"
#include "log_capture.h"

namespace {

using sim::Bytes;
using sim::CardSlot;
using Clock = std::chrono::steady_clock;

// Runs the card parameter calls against a simulated reader, once for each of the three links. A
// call goes through the handle in CardRig to the reader, where the handler in before gets the
// request first and the card model answers what it leaves. The tests then compare the return code,
// the output variables, and the raw frame or request count the reader recorded. Settings on the
// model and the handle carry over between the steps of a test, so their order matters. The TA1
// test at the end needs no reader.
class CardParamsTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override { ASSERT_TRUE(card.ok()); }
  // This pointer picks the pointer overloads, while card.comm() picks those that take a reference.
  // The two can differ, as the presence test shows after a failed exchange.
  Communicator* comm() { return &card.comm(); }
  // Answers the reader parameter reads with these bytes and records the writes.
  void ReaderParams(Bytes bytes) {
    params = std::move(bytes);
    card.before = [this](const sim::Request& r) -> std::optional<sim::Reaction> {
      if (r.command == CMD_GET_READER_PARAMS) return sim::AckThenAnswer(0, params);
      if (r.command == CMD_SET_READER_PARAMS) return sim::AckThenAnswer(0, {});
      // nullopt hands the request on to the card model, so just the two parameter commands are
      // taken over here.
      return std::nullopt;
    };
  }
  // Declared before card and so destroyed after it: the handler stored in card reads this member
  // at each parameter request.
  Bytes params;
  CardRig card{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, CardParamsTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

TEST_P(CardParamsTest, CardBaudRatesAndTheirCodes) {
  // Each code is 115200 divided by the rate, for example 115200 / 9600 = 12 and 115200 / 38400 =
  // 3. The codes 7, 10 and 11 are gaps.
  const std::vector<std::pair<int, std::uint8_t>> table = {{9600, 12},  {12800, 9}, {14400, 8},
                                                           {19200, 6},  {23040, 5}, {28800, 4},
                                                           {38400, 3},  {57600, 2}, {115200, 1}};
  for (const auto& [baud, code] : table) {
    SCOPED_TRACE(baud);
    EXPECT_EQ(0, ModifyCardBraudRate(comm(), baud, 1));
    EXPECT_EQ(sim::RequestFrame(1, 0x08, {code}), card.LastRequest());
    int read = 0;
    // The read relies on the code the write just left in the card model. Machine number 2, against
    // 1 above, would expose a fixed address.
    EXPECT_EQ(0, GetCardBraudRate(comm(), read, 2));
    EXPECT_EQ(sim::RequestFrame(2, 0x09, {}), card.LastRequest());
    EXPECT_EQ(baud, read);
  }
  // Rates outside the table are refused before anything is sent.
  const std::size_t sent = card.reader().RequestCount();
  for (int baud : {4800, 0, -9600, 115201, 76800}) EXPECT_EQ(-10, ModifyCardBraudRate(card.comm(), baud, 1));
  EXPECT_EQ(sent, card.reader().RequestCount());
}

TEST_P(CardParamsTest, BaudRateIsTakenOnlyWhenEchoedWithStatus0) {
  struct Case {
    std::uint8_t status;
    Bytes data;
    int result;
  };
  // 38400 has code 3, so an answer passes when it starts with 0x03 under status 0. A second byte
  // is ignored, and a correct echo under status 1 still gives -4.
  const std::vector<Case> cases = {
      {0, {0x03}, 0}, {0, {0x02}, -4}, {1, {0x03}, -4}, {0, {}, -4}, {0, {0x03, 0x00}, 0},
  };
  for (const auto& c : cases) {
    card.cards.Refuse(CMD_SET_CARD_BAUD, c.status, c.data, 1);
    EXPECT_EQ(c.result, ModifyCardBraudRate(comm(), 38400, 1));
  }
}

TEST_P(CardParamsTest, ReadBaudCodeOutsideTheTableLeavesTheRateAlone) {
  // These are 0, the gaps in the table and values above 12. Code 10 shows that the rate is looked
  // up and not divided out: 115200 / 10 would give 11520.
  for (std::uint8_t code : {0, 7, 10, 11, 13, 255}) {
    SCOPED_TRACE(static_cast<int>(code));
    card.cards.SetCardBaudCode(code);
    int baud = 1234;
    EXPECT_EQ(-10, GetCardBraudRate(comm(), baud, 1));
    EXPECT_EQ(1234, baud);
  }
  // An answer without a code names none; the status byte is not looked at.
  int baud = 1234;
  card.cards.Refuse(CMD_GET_CARD_BAUD, 0, {}, 1);
  EXPECT_EQ(-10, GetCardBraudRate(comm(), baud, 1));
  card.cards.Refuse(CMD_GET_CARD_BAUD, 7, {12}, 1);
  EXPECT_EQ(0, GetCardBraudRate(card.comm(), baud, 1));
  EXPECT_EQ(9600, baud);
}

TEST_P(CardParamsTest, SelectedProtocol) {
  T_Protocal protocol = T0_PROTOCAL;
  card.cards.SetProtocol(1);
  EXPECT_EQ(0, GetSelectedProtocal(comm(), protocol, 3));
  EXPECT_EQ(sim::RequestFrame(3, 0x09, {}), card.LastRequest());
  EXPECT_EQ(T1_PROTOCAL, protocol);
  // 0x80 has its lowest bit clear and is not 1, yet it must read as T1.
  card.cards.SetProtocol(0x80);
  EXPECT_EQ(0, GetSelectedProtocal(comm(), protocol, 3));
  EXPECT_EQ(T1_PROTOCAL, protocol);
  card.cards.SetProtocol(0);
  EXPECT_EQ(0, GetSelectedProtocal(comm(), protocol, 3));
  EXPECT_EQ(T0_PROTOCAL, protocol);
  // Without the second byte there is no protocol to report.
  protocol = T1_PROTOCAL;
  // The protocol comes with the same command as the baud code and is the byte after it, so this
  // answer holds the code for 9600 and nothing more.
  card.cards.Refuse(CMD_GET_CARD_BAUD, 0, {0x0C}, 1);
  EXPECT_EQ(-4, GetSelectedProtocal(comm(), protocol, 3));
  EXPECT_EQ(T1_PROTOCAL, protocol);
}

TEST_P(CardParamsTest, PpsSendsTa1AndFFAndIsRefusedBy0C) {
  card.cards.RefuseTA1(0x97);
  // The low byte of the argument is what travels: 0x118 is sent as 0x18, followed by the fixed
  // 0xFF.
  EXPECT_EQ(0, KV_CardPPS(comm(), 0x118, 5));
  EXPECT_EQ(sim::RequestFrame(5, 0x18, {0x18, 0xFF}), card.LastRequest());
  EXPECT_EQ(-4, KV_CardPPS(comm(), 0x97, 5));
  EXPECT_EQ(sim::RequestFrame(5, 0x18, {0x97, 0xFF}), card.LastRequest());
  EXPECT_EQ((std::vector<Bytes>{{0x18, 0xFF}, {0x97, 0xFF}}), card.cards.PpsRequests());
  struct Case {
    std::uint8_t status;
    Bytes data;
    int result;
  };
  // An empty answer must not pass by what follows it in the frame.
  const std::vector<Case> cases = {{0, {0x00}, 0}, {0, {0x0C}, -4}, {2, {0x00}, -4}, {0, {}, -4}, {0, {0x11}, 0}};
  for (const auto& c : cases) {
    card.cards.Refuse(CMD_ICC_PPS, c.status, c.data, 1);
    EXPECT_EQ(c.result, KV_CardPPS(comm(), 0x11, 1));
  }
}

TEST_P(CardParamsTest, PresenceFlags) {
  struct Case {
    std::uint8_t flags;
    int first, second, ready;
  };
  // Bit 0x04 is the first flag and bit 0x08 the second; ready is 1 when either is set. 0xF3 sets
  // the six other bits and must still give zeros.
  const std::vector<Case> cases = {
      {0x00, 0, 0, 0}, {0x04, 1, 0, 1}, {0x08, 0, 1, 1}, {0x0C, 1, 1, 1}, {0xF3, 0, 0, 0}, {0xFF, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    card.cards.SetPresenceFlags(c.flags);
    int ready = 7;
    EXPECT_EQ(0, IsCardReady(comm(), ready, 4));
    EXPECT_EQ(sim::RequestFrame(4, 0x02, {}), card.LastRequest());
    EXPECT_EQ(c.ready, ready);
    int first = 7, second = 7;
    EXPECT_EQ(0, IsCardReady(card.comm(), first, second, 4));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.second, second);
  }
  // The model's own byte follows the contact card.
  card.cards.SetPresenceFlags(std::nullopt);
  card.cards.SetPresent(CardSlot::Contact, false);
  int ready = 7;
  EXPECT_EQ(0, IsCardReady(comm(), ready, 4));
  EXPECT_EQ(0, ready);

  // A refusal still sets the flags; a failed exchange leaves them, and the pointer form says 0.
  card.cards.Refuse(CMD_CARD_DETECT, 0x01, {0x04}, 1);
  int first = 7, second = 7;
  EXPECT_EQ(-4, IsCardReady(card.comm(), first, second, 4));
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second);
  // Framing adds 8 bytes, so 57 data bytes make a 65-byte answer. The count of 2 covers one
  // exchange for each overload below.
  card.cards.Refuse(CMD_CARD_DETECT, 0x00, Bytes(57, 0x0C), 2);  // too long for the 64-byte buffer
  first = second = 7;
  EXPECT_EQ(-12, IsCardReady(card.comm(), first, second, 4));
  EXPECT_EQ(7, first);
  ready = 7;
  EXPECT_EQ(-12, IsCardReady(comm(), ready, 4));
  EXPECT_EQ(0, ready);
  card.cards.Refuse(CMD_CARD_DETECT, 0x00, {}, 1);
  ready = 7;
  EXPECT_EQ(-4, IsCardReady(comm(), ready, 4));
  EXPECT_EQ(0, ready);
}

TEST_P(CardParamsTest, ReaderParameterBytesAndClockAcceleration) {
  ReaderParams({0x02, 0x11, 0x22, 0x33, 0x44});
  int p[4] = {-1, -1, -1, -1};
  EXPECT_EQ(0, AccelerateCardCommEx(comm(), &p[0], &p[1], &p[2], &p[3], 0, 6));
  EXPECT_EQ(sim::RequestFrame(6, 0x21, {}), card.LastRequest());
  EXPECT_EQ((std::vector<int>{2, 0x11, 0x22, 0x33}), std::vector<int>(p, p + 4));
  // Other modes read without filling.
  int q[4] = {-1, -1, -1, -1};
  EXPECT_EQ(0, AccelerateCardCommEx(comm(), &q[0], &q[1], &q[2], &q[3], 2, 6));
  EXPECT_EQ(sim::RequestFrame(6, 0x21, {}), card.LastRequest());
  EXPECT_EQ((std::vector<int>{-1, -1, -1, -1}), std::vector<int>(q, q + 4));
  // Mode 1 writes the low byte of each value: 0x101 becomes 0x01 and -1 becomes 0xFF.
  int w[4] = {0x101, 0x7F, -1, 0};
  EXPECT_EQ(0, AccelerateCardCommEx(comm(), &w[0], &w[1], &w[2], &w[3], 1, 6));
  EXPECT_EQ(sim::RequestFrame(6, 0x20, {0x01, 0x7F, 0xFF, 0x00}), card.LastRequest());

  // A null enable asks: accelerated while byte 0 is below 2. Both calls go to 255.
  for (const auto& [byte0, answer] : std::vector<std::pair<std::uint8_t, int>>{{0, 1}, {1, 1}, {2, 0}, {9, 0}}) {
    ReaderParams({byte0, 0, 0, 0});
    // With a null enable the return value is the answer itself, so 0 means not accelerated here.
    EXPECT_EQ(answer, AccelerateCardComm(comm(), nullptr, 7));
    EXPECT_EQ(sim::RequestFrame(255, 0x21, {}), card.LastRequest());
  }
  // Each switch reads the parameters and then writes them, so two calls make four requests. The
  // handler from the last loop pass still answers the read with four bytes, which the write needs.
  const std::size_t before = card.reader().RequestCount();
  int on = 5, off = 0;
  EXPECT_EQ(0, AccelerateCardComm(comm(), &on, 7));
  // 5 counts as on and sends 1, while 0 sends 2. The other three bytes go out as 0xFF although the
  // read returned zeros for them.
  EXPECT_EQ(sim::RequestFrame(255, 0x20, {0x01, 0xFF, 0xFF, 0xFF}), card.LastRequest());
  EXPECT_EQ(0, AccelerateCardComm(comm(), &off, 7));
  EXPECT_EQ(sim::RequestFrame(255, 0x20, {0x02, 0xFF, 0xFF, 0xFF}), card.LastRequest());
  EXPECT_EQ(before + 4, card.reader().RequestCount());

  // A parameter answer shorter than four bytes gives nothing, and no write follows.
  ReaderParams({0x00, 0x01});
  EXPECT_EQ(-4, AccelerateCardCommEx(comm(), &p[0], &p[1], &p[2], &p[3], 0, 6));
  EXPECT_EQ((std::vector<int>{2, 0x11, 0x22, 0x33}), std::vector<int>(p, p + 4));
  const std::size_t sent = card.reader().RequestCount();
  EXPECT_EQ(-4, AccelerateCardComm(comm(), &on, 7));
  EXPECT_EQ(sent + 1, card.reader().RequestCount());
}

TEST_P(CardParamsTest, CommonChecksSendNothing) {
  Communicator unconnected;
  int a = 0, b = 0, c = 0, d = 0;
  T_Protocal protocol = T0_PROTOCAL;
  using Op = std::function<int(Communicator*, int macNo)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"ModifyCardBraudRate", [&](Communicator* x, int m) { return ModifyCardBraudRate(x, 9600, m); }},
      {"GetCardBraudRate", [&](Communicator* x, int m) { return GetCardBraudRate(x, a, m); }},
      {"GetSelectedProtocal", [&](Communicator* x, int m) { return GetSelectedProtocal(x, protocol, m); }},
      {"ModifyCardPower", [&](Communicator* x, int m) { return ModifyCardPower(x, CARD_POWER{}, CARD_A, m); }},
      {"SetWaitResTime", [&](Communicator* x, int m) { return SetWaitResTime(x, 10, m); }},
      {"AccelerateCardCommEx", [&](Communicator* x, int m) { return AccelerateCardCommEx(x, &a, &b, &c, &d, 1, m); }},
      {"KV_CardPPS", [&](Communicator* x, int m) { return KV_CardPPS(x, 0x11, m); }},
      {"IsCardReady", [&](Communicator* x, int m) { return IsCardReady(x, a, m); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(-2, op(nullptr, 1));
    EXPECT_EQ(-2, op(&unconnected, 0));
    EXPECT_EQ(-3, op(comm(), 0));
    EXPECT_EQ(-3, op(comm(), 256));
  }
  EXPECT_EQ(-2, AccelerateCardComm(&unconnected, nullptr, 1));
  // SetWaitResTime is in the table with 10 ms, so an unchanged 7000 shows that the refused calls
  // stored nothing.
  EXPECT_EQ(7000, card.comm().responseTimeout);
  EXPECT_EQ(0u, card.reader().RequestCount());
}

TEST_P(CardParamsTest, PowerAndTimeOutSettingsSendNothing) {
  EXPECT_EQ(0, ModifyCardPower(comm(), static_cast<CARD_POWER>(3), CARD_B, 1));
  EXPECT_EQ(0, ModifyCardPower(card.comm(), 0, 0, 255));
  // The time-out is stored as given, with no lower limit: 0 and -5 are kept too.
  for (int ms : {0, -5, 1, 60000}) {
    EXPECT_EQ(0, SetWaitResTime(comm(), ms, 1));
    EXPECT_EQ(ms, card.comm().responseTimeout);
  }
  EXPECT_EQ(0u, card.reader().RequestCount());
}

TEST_P(CardParamsTest, Slow_NextCommandWaitsTheTimeOutSetBefore) {
  ASSERT_EQ(0, SetWaitResTime(comm(), 1200, 1));
  card.reader().Queue({sim::Send{sim::AckBytes()}});  // acknowledged, never answered
  int ready = 7;
  const auto start = Clock::now();
  const int r = IsCardReady(comm(), ready, 1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_LT(r, 0);
  EXPECT_EQ(0, ready);
  EXPECT_GE(ms, 1200);
  EXPECT_LT(ms, 5000);  // far below the 7000 ms of a fresh handle
}

TEST(TA1Table, FactorsOfEachNibble) {
  BuildTA1Table();
  struct Case {
    std::uint8_t ta1;
    bool supported;
    int F, D;
  };
  // The high nibble picks F and the low nibble D: in 0x95 the 9 gives 512 and the 5 gives 16. An
  // entry needs both to be supported, yet the defined half is still filled in, as 0x81 with F 0
  // and D 1 shows.
  const std::vector<Case> cases = {
      {0x11, true, 372, 1},   {0x01, true, 372, 1},    {0x13, true, 372, 4},  {0x18, true, 372, 12},
      {0x95, true, 512, 16},  {0x96, true, 512, 32},   {0xD9, true, 2048, 20}, {0x27, true, 558, 64},
      {0x70, false, 0, 0},    {0x81, false, 0, 1},     {0xE1, false, 0, 1},   {0xF1, false, 0, 1},
      {0x10, false, 372, 0},  {0x1A, false, 372, 0},   {0x1F, false, 372, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ta1));
    const TA1Entry e = LookupTA1(c.ta1);
    EXPECT_EQ(c.supported, e.supported);
    EXPECT_EQ(c.F, e.F);
    EXPECT_EQ(c.D, e.D);
  }
  int supported = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int ta1 = 0; ta1 < 256; ++ta1) supported += LookupTA1(static_cast<std::uint8_t>(ta1)).supported ? 1 : 0;
  // F is undefined for the nibbles 7, 8, E and F, and D is defined for 1 to 9, which makes 108
  // supported bytes out of 256.
  EXPECT_EQ(12 * 9, supported);  // twelve defined F values, nine defined D values
}

}  // namespace
