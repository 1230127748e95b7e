#include "crc16.h"
#include "platform/time.h"
#include "terminal_fixture.h"
#include "zn_card.h"
#include "zn_comm.h"

namespace {

using sim::TerminalFault;
using sim::TerminalReply;

TEST(Crc16, CheckValueAndFramesOfTheProtocol) {
  const char digits[] = "123456789";
  // 0x31C3 is the published check value for the polynomial 0x1021 with a start value of 0, which
  // is the first argument.
  EXPECT_EQ(0x31C3, zunela::crc16(0, reinterpret_cast<const std::uint8_t*>(digits), 9));
  // Whole frames carry their CRC low byte first.
  const Bytes frames[] = {
      {0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x02, 0xFF, 0xDF},
      {0xF0, 0x0C, 0x00, 0x00, 0x00, 0x50, 0xA1, 0x02, 0x00, 0x00, 0x35, 0x69},
      {0xF0, 0x0C, 0x00, 0x00, 0x00, 0x4E, 0xA1, 0x02, 0x01, 0x20, 0x94, 0xB5},
      {0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA2, 0x02, 0xAC, 0x8A},
      {0xF2, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x04, 0x88, 0x13, 0x28, 0x9D},
      {0xF2, 0x07, 0x00, 0x00, 0x00, 0x43, 0xC3, 0x01, 0x02, 0x01, 0x03, 0x04, 0x26, 0x11},
  };
  for (const Bytes& f : frames) {
    SCOPED_TRACE(Hex(f));
    // The CRC covers everything from the head byte up to the CRC itself. The first frame ends in
    // FF DF, so its CRC is 0xDFFF.
    std::uint16_t crc = zunela::crc16(0, f.data(), static_cast<std::uint32_t>(f.size() - 2));
    EXPECT_EQ(f[f.size() - 2], crc & 0xFF);
    EXPECT_EQ(f[f.size() - 1], crc >> 8);
  }
}

// What is wiped before a request's data block or its frame is freed: the key bytes alone,
// never a byte outside the data.
TEST(RequestKey, WipedWhereTheRequestMarksIt) {
  const Bytes authenticate = {0x60, 0x04, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    std::uint32_t len, keyOffset, keyLen;
    Bytes after;
  } cases[] = {
      {"authentication request", 12, 2, 6, {0x60, 0x04, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}},
      {"key running past the data", 5, 2, 6, {0x60, 0x04, 0, 0, 0, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44}},
      {"key outside the data", 2, 2, 6, authenticate},
      {"no key", 12, 0, 0, authenticate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zunela::comm_cmd cmd;
    cmd.len = c.len;
    cmd.key_offset = c.keyOffset;
    cmd.key_len = c.keyLen;
    // In a frame the data follow head, length, type, cm and pm; the bytes around stay.
    Bytes frame;
    // Reserved first: GCC 12 warns falsely (-Warray-bounds) on the inserts without it.
    frame.reserve(8 + authenticate.size() + 2);
    frame.assign(8, 0xEE);
    frame.insert(frame.end(), authenticate.begin(), authenticate.end());
    frame.insert(frame.end(), {0xCC, 0xCC});
    zunela::wipe_request_key(frame.data() + 8, cmd);
    Bytes expected;
    expected.reserve(8 + c.after.size() + 2);
    expected.assign(8, 0xEE);
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    expected.insert(expected.end(), {0xCC, 0xCC});
    EXPECT_EQ(expected, frame);
  }
  zunela::comm_cmd none;
  none.len = 12;
  none.key_len = 6;
  zunela::wipe_request_key(nullptr, none);  // no block, nothing to do
}

// Requests that the device commands do not cover, built by the exchange itself.
TEST_F(TerminalTest, RequestFramesOnTheWire) {
  Connect();
  struct Case {
    std::uint8_t head, cm, pm;
    Bytes data;
    Bytes wire;
  } cases[] = {
      {zunela::head_dev, 0xA2, 0x02, {}, {0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA2, 0x02, 0xAC, 0x8A}},
      {zunela::head_icc, 0xA1, 0x04, {0x88, 0x13},
       {0xF2, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x04, 0x88, 0x13, 0x28, 0x9D}},
      {zunela::head_icc, 0xC3, 0x01, {0x02, 0x01, 0x03, 0x04},
       {0xF2, 0x07, 0x00, 0x00, 0x00, 0x43, 0xC3, 0x01, 0x02, 0x01, 0x03, 0x04, 0x26, 0x11}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(Hex(c.wire));
    zunela::comm_cmd cmd;
    cmd.cm = c.cm;
    cmd.pm = c.pm;
    ASSERT_TRUE(zunela::alloc_request(&cmd, static_cast<std::uint32_t>(c.data.size())));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!c.data.empty()) std::memcpy(cmd.data, c.data.data(), c.data.size());
    terminal.QueueReply(TerminalReply{false, 0, {0xAA, 0xBB, 0xCC}});
    zunela::comm_resp resp;
    ASSERT_EQ(0, zunela::run_command(&obj, c.head, &cmd, &resp));
    // run_command leaves the request's data pointer null, so only the reply's buffer is left to
    // release.
    EXPECT_EQ(nullptr, cmd.data);
    EXPECT_EQ(c.wire, Last().raw);
    EXPECT_EQ(0, resp.negative);
    EXPECT_EQ(c.cm, resp.cm);
    EXPECT_EQ(c.pm, resp.pm);
    ASSERT_EQ(3u, resp.len);
    EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC}), Bytes(resp.data, resp.data + 3));
    zunela::relese_data(&resp.data);
  }
}

TEST_F(TerminalTest, ReplyRecordOfEmptyAndNegativeReplies) {
  Connect();
  zunela::comm_cmd cmd;
  cmd.cm = 0xA1;
  cmd.pm = 0x04;
  zunela::comm_resp resp;
  terminal.QueueReply(TerminalReply{false, 0, {}});
  // This call takes the socket and the wait directly and does not use the object. An empty reply
  // leaves the data pointer null, so there is nothing to release.
  ASSERT_EQ(0, zunela::comm_execute_cmd(obj.sock, zunela::head_dev, cmd, &resp, 2000));
  EXPECT_EQ(0u, resp.len);
  EXPECT_EQ(nullptr, resp.data);
  EXPECT_EQ(0x50, resp.type);

  terminal.QueueReply(TerminalReply{true, 0x2001, {0x01}});
  // Zero means only that the exchange worked; the refusal is in the record. The status 0x2001
  // arrives as low byte 0x01 and high byte 0x20, and the data byte of a negative reply is kept, so
  // it has to be released too.
  ASSERT_EQ(0, zunela::comm_execute_cmd(obj.sock, zunela::head_dev, cmd, &resp, 2000));
  EXPECT_EQ(1, resp.negative);
  EXPECT_EQ(0x01, resp.status_low);
  EXPECT_EQ(0x20, resp.status_high);
  EXPECT_EQ(0x2001, zunela::terminal_status(resp));
  EXPECT_EQ(1u, resp.len);
  zunela::relese_data(&resp.data);
}

// Each fault gives its code, and the next command on the same connection works.
TEST_F(TerminalTest, FaultyRepliesAndTheNextCommand) {
  Connect();
  struct Case {
    TerminalFault fault;
    int code;
  } cases[] = {
      {TerminalFault::kBadCrc, 0x4013},    {TerminalFault::kWrongHead, 0x4014},
      {TerminalFault::kWrongCmPm, 0x4014}, {TerminalFault::kWrongType, 0x4014},
      {TerminalFault::kLengthShort, 0x4014}, {TerminalFault::kLengthHuge, 0x4012},
      {TerminalFault::kDribble, 0},        {TerminalFault::kTrailing, 0},
  };
  // A known frequency tells the outcomes apart: the two harmless faults must deliver 0x1234, the
  // others must leave freq at 0.
  ASSERT_EQ(0, card_setfreq(&obj, 0x1234));
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    obj.status = 0;
    terminal.SetFault(c.fault);
    std::uint16_t freq = 0;
    EXPECT_EQ(c.code, card_getfreq(&obj, &freq));
    EXPECT_EQ(c.code, obj.status);
    EXPECT_EQ(c.code == 0 ? 0x1234 : 0, freq);
    // A sound answer here shows that no bytes of the faulty reply were left to be read as this
    // one.
    int model = -1;
    EXPECT_EQ(0, card_getmodel(&obj, &model));
    EXPECT_EQ(0, model);
  }
  // The commands all ran over one connection, so no error was hidden by connecting again.
  EXPECT_EQ(1, terminal.Accepted());
}

TEST_F(TerminalTest, ResetConnectionIsAReceiveFailure) {
  Connect();
  terminal.SetFault(TerminalFault::kReset);
  std::uint16_t freq = 0;
  EXPECT_EQ(0x4010, card_getfreq(&obj, &freq));
  EXPECT_EQ(0x4010, obj.status);
  EXPECT_GT(obj.sock, 0);  // only the connection commands close it
  // Opening the same object again replaces the dead socket, with no disconnect needed first.
  ASSERT_EQ(0, card_open(&obj, 1, terminal.ip().c_str()));
  EXPECT_EQ(0, card_getfreq(&obj, &freq));
}

TEST_F(TerminalTest, LeftoverBytesAreNotTakenForTheNextReply) {
  Connect();
  // A stray reply to getmodel waits on the socket before the host asks for it.
  terminal.SendRaw(sim::SimTerminal::ReplyFrame(0xF0, 0x50, 0xA1, 0x04, 0, {0x09}));
  // The stray bytes need time to arrive, so that they are already waiting when the request is
  // sent.
  platform::SleepMs(100);
  terminal.SetAutoModel(2);
  int model = -1;
  ASSERT_EQ(0, card_getmodel(&obj, &model));
  EXPECT_EQ(0, model);
}

TEST_F(TerminalTest, Slow_NoReplyWithinTheWait) {
  Connect();
  struct Case {
    TerminalFault fault;
  } cases[] = {{TerminalFault::kSilent}, {TerminalFault::kLengthLong}};
  // Far below the 30000 set on opening, so the upper bound of 5000 also shows that the wait is
  // taken from the object.
  obj.timeout = 300;
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    terminal.SetFault(c.fault);
    std::uint16_t freq = 0;
    auto start = platform::TickCount();
    EXPECT_EQ(0x4008, card_getfreq(&obj, &freq));
    auto waited = platform::TickCount() - start;
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 5000u);
    EXPECT_EQ(0x4008, obj.status);
  }
}

// A late reply to a command that timed out must not answer the next command.
TEST_F(TerminalTest, Slow_LateReplyIsDropped) {
  Connect();
  obj.timeout = 200;
  // The reply comes 500 ms after the command, but the host gives up after 200. With the 800 ms of
  // sleep it is on the socket before setfreq is sent, which must skip it and wait for its own
  // reply.
  terminal.SetFault(TerminalFault::kLate, 500);
  std::uint16_t freq = 0;
  EXPECT_EQ(0x4008, card_getfreq(&obj, &freq));
  platform::SleepMs(800);  // the late reply has come by now
  ASSERT_EQ(0, card_setfreq(&obj, 0x0102));
  EXPECT_EQ(0, card_getfreq(&obj, &freq));
  EXPECT_EQ(0x0102, freq);
}

TEST_F(TerminalTest, Slow_CloseTimingOutStaysOpenUntilDisconnect) {
  Connect();
  obj.timeout = 200;
  terminal.SetFault(TerminalFault::kSilent);
  EXPECT_EQ(0x4008, card_close(&obj));
  // After a timeout the socket stays open, unlike after a close by the terminal. The disconnect
  // then frees it without asking the terminal, so the request count must not grow.
  EXPECT_GT(obj.sock, 0);
  std::size_t sent = terminal.Requests().size();
  EXPECT_EQ(0, ea_card_disconnect(&obj));
  EXPECT_EQ(-1, obj.sock);
  EXPECT_TRUE(terminal.WaitForHostClose(2000));
  EXPECT_EQ(sent, terminal.Requests().size());
}

}  // namespace
