// Commands of any card model and of the contact card: frames, the answer to reset, the
// configuration blocks and the values read back.
#include <functional>

#include "terminal_fixture.h"
#include "zunela/zunela_cards.h"

namespace {

using sim::SimTerminal;
using sim::TerminalFault;
using sim::TerminalReply;

// First byte of a request frame. Four length bytes follow, low byte first, then 0x43, two command
// bytes, the data and two CRC bytes.
constexpr std::uint8_t kDev = 0xF0;
constexpr std::uint8_t kIcc = 0xF2;

// SetUp gives each test known bytes in all three buffers, so an assertion can tell a byte written
// by a command from one that was left alone.
class IccTest : public TerminalTest {
 protected:
  std::uint8_t pcfg[53] = {};
  std::uint8_t cfg[38] = {};
  std::uint8_t answer[300] = {};
  std::uint16_t vcc = 0;

  void SetUp() override {
    TerminalTest::SetUp();
    FillBlocks();
    std::memset(answer, 0xEE, sizeof answer);
  }
  // The two ranges do not meet, 0x80 to 0xB4 for pcfg and 0x40 to 0x65 for cfg, so a frame built
  // from the wrong block cannot match.
  void FillBlocks() {
    for (std::size_t i = 0; i < sizeof pcfg; ++i) pcfg[i] = static_cast<std::uint8_t>(0x80 + i);
    for (std::size_t i = 0; i < sizeof cfg; ++i) cfg[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  // These return copies. A test takes one before a command that may overwrite the block and
  // compares against it later.
  Bytes Pcfg() const { return Bytes(pcfg, pcfg + sizeof pcfg); }
  Bytes Cfg() const { return Bytes(cfg, cfg + sizeof cfg); }
  // Copies the whole array and not just atr_len bytes, so that bytes beyond the reported length
  // can be checked too.
  Bytes Atr() const { return Bytes(obj.atr, obj.atr + sizeof obj.atr); }
};

struct Command {
  const char* name;
  std::function<std::uint16_t()> call;
};

// The expected frames are built once, while the blocks still hold their SetUp bytes. Some are
// spelled out in full, which pins length, CRC and byte order without the help of RequestFrame:
// 0x1388 travels as 88 13 and 0x0102 as 02 01.
TEST_F(IccTest, FramesAreTheSameForEveryModel) {
  Connect();
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    Bytes wire;
  } cases[] = {
      {"reset", [&] { return card_reset(&obj); }, SimTerminal::RequestFrame(kDev, 0xA2, 0x01, {})},
      {"on", [&] { return card_on(&obj); }, {0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA2, 0x02, 0xAC, 0x8A}},
      {"off", [&] { return card_off(&obj); }, SimTerminal::RequestFrame(kDev, 0xA2, 0x03, {})},
      {"pcfg", [&] { return card_pcfg(&obj, pcfg); }, SimTerminal::RequestFrame(kDev, 0xA3, 0x01, Pcfg())},
      {"cfg", [&] { return card_cfg(&obj, cfg); }, SimTerminal::RequestFrame(kDev, 0xA3, 0x02, Cfg())},
      {"warm reset", [&] { return card_warm_reset(&obj); }, SimTerminal::RequestFrame(kIcc, 0xA1, 0x03, {})},
      {"setvcc", [&] { return card_setvcc(&obj, 0x1388); },
       {0xF2, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x04, 0x88, 0x13, 0x28, 0x9D}},
      {"vcc", [&] { return card_vcc(&obj, 0x1388); },
       {0xF2, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x04, 0x88, 0x13, 0x28, 0x9D}},
      {"getvcc", [&] { return card_getvcc(&obj, &vcc); }, SimTerminal::RequestFrame(kIcc, 0xA1, 0x05, {})},
      {"etu", [&] { return card_etu(&obj, 0x0174); }, SimTerminal::RequestFrame(kIcc, 0xA1, 0x06, {0x74, 0x01})},
      {"os test", [&] { return card_os_test(&obj, 0x0102, 0x03, 0x04, answer); },
       {0xF2, 0x07, 0x00, 0x00, 0x00, 0x43, 0xC3, 0x01, 0x02, 0x01, 0x03, 0x04, 0x26, 0x11}},
  };
  for (int model : {6, 0, 1, 2, 9}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " model " + std::to_string(model));
      obj.model = model;
      // The two-byte reply is copied over the front of pcfg and cfg. Without a refill the next
      // model would send 01 02 there and miss the expected frame.
      FillBlocks();
      terminal.QueueReply(TerminalReply{false, 0, {0x01, 0x02}});
      EXPECT_EQ(0, c.call());
      EXPECT_EQ(c.wire, Last().raw);
    }
  }
  // The blocks' data lengths, as the length field counts them.
  auto requests = terminal.Requests();
  // Request 0 is the one Connect sends, so in the first pass pcfg is request 4 and cfg is request
  // 5. The length field counts 0x43, the two command bytes and the data: 53 + 3 = 56 and 38 + 3 =
  // 41.
  EXPECT_EQ(56u, requests[4].length);
  EXPECT_EQ(53u, requests[4].data.size());
  EXPECT_EQ(41u, requests[5].length);
  EXPECT_EQ(38u, requests[5].data.size());
}

TEST_F(IccTest, ClosedObjectAndNullArguments) {
  // A marker that must survive: a call refused before any exchange returns its code without
  // recording it in obj.status.
  obj.status = 0x0BAD;
  const Command commands[] = {
      {"reset", [&] { return card_reset(&obj); }},
      {"on", [&] { return card_on(&obj); }},
      {"off", [&] { return card_off(&obj); }},
      {"pcfg", [&] { return card_pcfg(&obj, pcfg); }},
      {"cfg", [&] { return card_cfg(&obj, cfg); }},
      {"warm reset", [&] { return card_warm_reset(&obj); }},
      {"setvcc", [&] { return card_setvcc(&obj, 1); }},
      {"vcc", [&] { return card_vcc(&obj, 1); }},
      {"getvcc", [&] { return card_getvcc(&obj, &vcc); }},
      {"etu", [&] { return card_etu(&obj, 1); }},
      {"os test", [&] { return card_os_test(&obj, 1, 2, 3, answer); }},
  };
  for (auto& c : commands) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4003, c.call());
  }
  EXPECT_EQ(0x0BAD, obj.status);

  Connect();
  obj.status = 0x0BAD;
  // The object is open now, which rules out 0x4003, so the null pointer alone decides the result.
  const Command nulls[] = {
      {"pcfg", [&] { return card_pcfg(&obj, nullptr); }},
      {"cfg", [&] { return card_cfg(&obj, nullptr); }},
      {"getvcc", [&] { return card_getvcc(&obj, nullptr); }},
      {"os test", [&] { return card_os_test(&obj, 1, 2, 3, nullptr); }},
      {"no object", [&] { return card_reset(nullptr); }},
  };
  for (auto& c : nulls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4017, c.call());
  }
  EXPECT_EQ(0x0BAD, obj.status);
  // The one request is from Connect, so the refusals happen before anything is sent.
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(IccTest, ResetAnswerReplacesOnlyItsLength) {
  Connect();
  Bytes first(25, 0x3B);
  Bytes second(19, 0x3F);
  terminal.QueueReply(TerminalReply{false, 0, first});
  ASSERT_EQ(0, card_reset(&obj));
  EXPECT_EQ(25, obj.atr_len);
  terminal.QueueReply(TerminalReply{false, 0, second});
  ASSERT_EQ(0, card_warm_reset(&obj));
  EXPECT_EQ(19, obj.atr_len);
  Bytes atr = Atr();
  EXPECT_EQ(second, Bytes(atr.begin(), atr.begin() + 19));
  // The shorter answer overwrites bytes 0 to 18 only. Bytes 19 to 24 still hold the first answer,
  // so a reader of atr must stop at atr_len.
  EXPECT_EQ(Bytes(6, 0x3B), Bytes(atr.begin() + 19, atr.begin() + 25));
  EXPECT_EQ(0, atr[25]);

  // Failures keep the previous answer to reset.
  terminal.QueueReply(TerminalReply{true, 0x6F00, {0x3B, 0x00}});
  EXPECT_EQ(0x6F00, card_warm_reset(&obj));
  EXPECT_EQ(0x6F00, obj.status);
  // A fault spoils one exchange only, so the calls after it need no reset of the simulator.
  terminal.SetFault(TerminalFault::kBadCrc);
  EXPECT_EQ(0x4013, card_reset(&obj));
  // An answer longer than atr holds is refused rather than cut.
  terminal.QueueReply(TerminalReply{false, 0, Bytes(256, 0x11)});
  EXPECT_EQ(0x4014, card_reset(&obj));
  EXPECT_EQ(0x4014, obj.status);
  EXPECT_EQ(19, obj.atr_len);
  EXPECT_EQ(atr, Atr());

  // 255 bytes is exactly what atr holds. Together with the 256 bytes refused above, this pins the
  // limit from both sides.
  terminal.QueueReply(TerminalReply{false, 0, Bytes(255, 0x22)});
  ASSERT_EQ(0, card_reset(&obj));
  EXPECT_EQ(255, obj.atr_len);
  EXPECT_EQ(Bytes(255, 0x22), Atr());
  EXPECT_EQ(0x4014, obj.status);  // a success leaves the last failure

  // An empty answer is a success of length 0. The old bytes stay in atr, and only atr_len tells
  // that they no longer count.
  terminal.QueueReply(TerminalReply{false, 0, {}});
  ASSERT_EQ(0, card_reset(&obj));
  EXPECT_EQ(0, obj.atr_len);
  EXPECT_EQ(Bytes(255, 0x22), Atr());
}

TEST_F(IccTest, ConfigurationAnswerComesBackOverTheBlock) {
  Connect();
  Bytes sent = Pcfg();
  // Ten bytes into a block of 53: the result has 0 to 9 in front and the sent bytes from index 10
  // on. The block is both input and output, so a caller who needs what was sent must keep a copy.
  Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  terminal.QueueReply(TerminalReply{false, 0, ten});
  ASSERT_EQ(0, card_pcfg(&obj, pcfg));
  EXPECT_EQ(sent, Last().data);
  Bytes expected = sent;
  std::copy(ten.begin(), ten.end(), expected.begin());
  EXPECT_EQ(expected, Pcfg());

  // A whole block back; then one too long for the block, refused with the block intact.
  Bytes whole(38, 0x77);
  terminal.QueueReply(TerminalReply{false, 0, whole});
  ASSERT_EQ(0, card_cfg(&obj, cfg));
  EXPECT_EQ(whole, Cfg());
  // One byte over the limit for each block, 39 against 38 here and 54 against 53 below.
  terminal.QueueReply(TerminalReply{false, 0, Bytes(39, 0x55)});
  EXPECT_EQ(0x4014, card_cfg(&obj, cfg));
  EXPECT_EQ(whole, Cfg());
  terminal.QueueReply(TerminalReply{false, 0, Bytes(54, 0x55)});
  EXPECT_EQ(0x4014, card_pcfg(&obj, pcfg));
  EXPECT_EQ(expected, Pcfg());

  // These 53 bytes would fit, so only the negative flag keeps them out of the block.
  terminal.QueueReply(TerminalReply{true, 0x2002, Bytes(53, 0x66)});
  EXPECT_EQ(0x2002, card_pcfg(&obj, pcfg));
  EXPECT_EQ(0x2002, obj.status);
  EXPECT_EQ(expected, Pcfg());
}

TEST_F(IccTest, ValuesReadBack) {
  Connect();
  // Low byte first: 0x88 | 0x13 << 8 is 0x1388.
  terminal.QueueReply(TerminalReply{false, 0, {0x88, 0x13}});
  ASSERT_EQ(0, card_getvcc(&obj, &vcc));
  EXPECT_EQ(0x1388, vcc);

  // One byte cannot make a 16-bit value, so the answer is refused and vcc keeps 0x1388.
  terminal.QueueReply(TerminalReply{false, 0, {0x88}});
  EXPECT_EQ(0x4014, card_getvcc(&obj, &vcc));
  EXPECT_EQ(0x4014, obj.status);
  terminal.QueueReply(TerminalReply{true, 0x0101, {0x00, 0x00}});
  EXPECT_EQ(0x0101, card_getvcc(&obj, &vcc));
  EXPECT_EQ(0x1388, vcc);

  Bytes result{0xDE, 0xAD, 0xBE, 0xEF, 0x90};
  terminal.QueueReply(TerminalReply{false, 0, result});
  ASSERT_EQ(0, card_os_test(&obj, 0x0102, 0x03, 0x04, answer));
  EXPECT_EQ(result, Bytes(answer, answer + result.size()));
  // card_os_test reports no length, so the marker behind the fifth byte is the only sign of where
  // the answer stopped.
  EXPECT_EQ(0xEE, answer[result.size()]);
  terminal.QueueReply(TerminalReply{true, 0x0102, {0x01}});
  EXPECT_EQ(0x0102, card_os_test(&obj, 0x0102, 0x03, 0x04, answer));
  EXPECT_EQ(result, Bytes(answer, answer + result.size()));
}

TEST_F(IccTest, NegativeAnswersAndFailuresRecordTheStatus) {
  Connect();
  const Command commands[] = {
      {"on", [&] { return card_on(&obj); }},
      {"off", [&] { return card_off(&obj); }},
      {"setvcc", [&] { return card_setvcc(&obj, 5000); }},
      {"vcc", [&] { return card_vcc(&obj, 5000); }},
      {"etu", [&] { return card_etu(&obj, 372); }},
  };
  std::uint16_t status = 0x2001;
  // Three calls for each command. The first is refused with a status of its own, 0x2001 to 0x2005,
  // so a value left by the previous command cannot pass. The second gets a malformed reply. The
  // third gets the simulator's default success, which leaves 0x4014 in obj.status.
  for (auto& c : commands) {
    SCOPED_TRACE(c.name);
    terminal.QueueReply(TerminalReply{true, status, {}});
    EXPECT_EQ(status, c.call());
    EXPECT_EQ(status, obj.status);
    ++status;
    terminal.SetFault(TerminalFault::kWrongType);
    EXPECT_EQ(0x4014, c.call());
    EXPECT_EQ(0x4014, obj.status);
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(0x4014, obj.status);
  }
  EXPECT_GT(obj.sock, 0);
  // A single accepted connection means that neither a refusal nor a malformed reply led to a
  // reconnect.
  EXPECT_EQ(1, terminal.Accepted());
}

// A negative answer with status 0 returns 0 but is no answer to take outputs from.
TEST_F(IccTest, NegativeAnswerWithStatusZeroWritesNothing) {
  Connect();
  // Gives atr known contents, two bytes starting with 0x3B, which the three-byte replies in the
  // loop would visibly replace.
  terminal.QueueReply(TerminalReply{false, 0, {0x3B, 0x8F}});
  ASSERT_EQ(0, card_reset(&obj));
  vcc = 0x1234;
  Bytes block = Pcfg();
  const Command commands[] = {
      {"reset", [&] { return card_reset(&obj); }},
      {"warm reset", [&] { return card_warm_reset(&obj); }},
      {"pcfg", [&] { return card_pcfg(&obj, pcfg); }},
      {"getvcc", [&] { return card_getvcc(&obj, &vcc); }},
      {"os test", [&] { return card_os_test(&obj, 1, 2, 3, answer); }},
  };
  for (auto& c : commands) {
    SCOPED_TRACE(c.name);
    // The marker shows that status 0 is recorded, unlike after a success, which leaves obj.status
    // as it was.
    obj.status = 0x0BAD;
    terminal.QueueReply(TerminalReply{true, 0, {0x01, 0x02, 0x03}});
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(0, obj.status);
  }
  EXPECT_EQ(2, obj.atr_len);
  EXPECT_EQ(0x3B, obj.atr[0]);
  EXPECT_EQ(block, Pcfg());
  EXPECT_EQ(0x1234, vcc);
  EXPECT_EQ(0xEE, answer[0]);
}

}  // namespace
