// Contactless card commands: the form each card model gives a command, the outputs taken
// from the terminal's answer, and the failures that write no output.
#include <functional>

#include "terminal_fixture.h"
#include "zunela/zunela_cards.h"

namespace {

using sim::SimTerminal;
using sim::TerminalFault;
using sim::TerminalReply;

// First byte of a contactless frame. Model 6 is the exception: its card_pps and card_pipe go out
// with 0xF2, the byte that the contact card commands use.
constexpr std::uint8_t kPicc = 0xF1;
constexpr std::uint8_t kIcc = 0xF2;

// Holds valid inputs and one set of outputs shared by the calls, so a test that checks for
// untouched outputs runs ClearOutputs before each command.
class PiccTest : public TerminalTest {
 protected:
  // Output storage the commands write into, filled with a marker first.
  void ClearOutputs() {
    // None of the answers queued in these tests contains 0xEE, so an output that still holds the
    // marker was not written.
    std::memset(buf, 0xEE, sizeof buf);
    len8 = 0xEE;
    len16 = 0xEEEE;
    b1 = b2 = 0xEE;
  }
  // Larger than the longest answer queued, 65537 bytes, so even a copy of that whole answer would
  // stay inside the array.
  std::uint8_t buf[70000];
  std::uint8_t len8 = 0;
  std::uint16_t len16 = 0;
  std::uint8_t b1 = 0, b2 = 0;
  const std::uint8_t uid[4] = {0x11, 0x22, 0x33, 0x44};
  const std::uint8_t key[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const std::uint8_t apdu[2] = {0x00, 0x84};
  const std::uint8_t inf[3] = {0x01, 0x02, 0x03};
};

struct Command {
  const char* name;
  std::function<std::uint16_t()> call;
};

// Every command of the family, with valid arguments.
std::vector<Command> AllCommands(card_obj* o, std::uint8_t* buf, std::uint8_t* len8,
                                 std::uint16_t* len16, std::uint8_t* b1, std::uint8_t* b2,
                                 const std::uint8_t* uid, const std::uint8_t* key,
                                 const std::uint8_t* apdu, const std::uint8_t* inf) {
  // The lambdas copy the pointers, not what they point to. Each call therefore writes into the
  // caller's storage, which must outlive the vector. The object pointer is only passed on, so it
  // may be null for the tests that want that.
  return {
      {"reqa", [=] { return card_reqa(o, buf); }},
      {"wupa", [=] { return card_wupa(o, buf); }},
      {"anticol", [=] { return card_anticol(o, buf, len16, b1, b2); }},
      {"select", [=] { return card_select(o, uid, 4, b1); }},
      {"halta", [=] { return card_halta(o); }},
      {"reqb", [=] { return card_reqb(o, buf, len8); }},
      {"wupb", [=] { return card_wupb(o, buf, len8); }},
      {"attrib", [=] { return card_attrib(o, buf, len16); }},
      {"haltb", [=] { return card_haltb(o); }},
      {"deselect", [=] { return card_deselect(o); }},
      {"getdetect", [=] { return card_getdetect(o, b1); }},
      {"rats", [=] { return card_rats(o, buf, len16); }},
      {"pps", [=] { return card_pps(o, 0x11, 0x22); }},
      {"getid", [=] { return card_getid(o, buf, len8); }},
      {"setattribinf", [=] { return card_setattribinf(o, inf, 3); }},
      {"getattribinf", [=] { return card_getattribinf(o, buf, len16); }},
      {"authenticate", [=] { return card_authenticate(o, 0x60, 0x04, key, uid); }},
      {"pipe", [=] { return card_pipe(o, apdu, 2, buf, len16); }},
  };
}

TEST_F(PiccTest, ClosedObjectSendsNothing) {
  obj.status = 0x0BAD;
  // Model 1 has a form for each command in the list, so a missing form cannot be what stops a call
  // here.
  obj.model = 1;
  for (auto& c : AllCommands(&obj, buf, &len8, &len16, &b1, &b2, uid, key, apdu, inf)) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4003, c.call());
  }
  EXPECT_EQ(0x0BAD, obj.status);
  // The same commands without an object give the code for a missing argument, not the one for a
  // closed connection.
  for (auto& c : AllCommands(nullptr, buf, &len8, &len16, &b1, &b2, uid, key, apdu, inf)) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4017, c.call());
  }
  // This test never connects, so there is not even a connect request to count.
  EXPECT_TRUE(terminal.Requests().empty());
}

// The model picks the command bytes. For card_reqa and its neighbours up to card_halta, model 3
// uses C1, and the other models tried use A1, unknown ones such as 9 included. card_reqb,
// card_wupb, card_attrib and card_haltb were given B1 for each model tried.
TEST_F(PiccTest, FormOfEachCommandByModel) {
  Connect();
  // The pipe differs the most: models 1 to 5 send A4, B4, C4, D1 and E1, and model 6 sends A1 02
  // behind the first byte 0xF2. The frames written out in full pin the CRC as well, for example 3D
  // 1A for the model 1 pipe.
  struct Case {
    const char* name;
    int model;
    std::function<std::uint16_t()> call;
    Bytes wire;
  } cases[] = {
      {"reqa model 1", 1, [&] { return card_reqa(&obj, buf); },
       {0xF1, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x01, 0x4F, 0xA8}},
      {"reqa model 3", 3, [&] { return card_reqa(&obj, buf); },
       {0xF1, 0x03, 0x00, 0x00, 0x00, 0x43, 0xC1, 0x01, 0x65, 0xA3}},
      {"reqa model 0", 0, [&] { return card_reqa(&obj, buf); },
       {0xF1, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x01, 0x4F, 0xA8}},
      {"reqa model 2", 2, [&] { return card_reqa(&obj, buf); }, SimTerminal::RequestFrame(kPicc, 0xA1, 0x01, {})},
      {"reqa model 4", 4, [&] { return card_reqa(&obj, buf); }, SimTerminal::RequestFrame(kPicc, 0xA1, 0x01, {})},
      {"reqa model 5", 5, [&] { return card_reqa(&obj, buf); }, SimTerminal::RequestFrame(kPicc, 0xA1, 0x01, {})},
      {"reqa model 6", 6, [&] { return card_reqa(&obj, buf); }, SimTerminal::RequestFrame(kPicc, 0xA1, 0x01, {})},
      {"wupa model 3", 3, [&] { return card_wupa(&obj, buf); }, SimTerminal::RequestFrame(kPicc, 0xC1, 0x02, {})},
      {"anticol model 1", 1, [&] { return card_anticol(&obj, buf, &len16, &b1, &b2); },
       SimTerminal::RequestFrame(kPicc, 0xA1, 0x03, {})},
      {"select model 3", 3, [&] { return card_select(&obj, uid, 4, &b1); },
       SimTerminal::RequestFrame(kPicc, 0xC1, 0x04, {0x11, 0x22, 0x33, 0x44})},
      // The UID length is the caller's, not checked against anticollision's 4.
      {"select 2 bytes", 0, [&] { return card_select(&obj, inf, 2, &b1); },
       SimTerminal::RequestFrame(kPicc, 0xA1, 0x04, {0x01, 0x02})},
      {"halta model 3", 3, [&] { return card_halta(&obj); }, SimTerminal::RequestFrame(kPicc, 0xC1, 0x05, {})},
      {"halta model 9", 9, [&] { return card_halta(&obj); }, SimTerminal::RequestFrame(kPicc, 0xA1, 0x05, {})},
      {"reqb model 1", 1, [&] { return card_reqb(&obj, buf, &len8); }, SimTerminal::RequestFrame(kPicc, 0xB1, 0x01, {})},
      {"wupb model 0", 0, [&] { return card_wupb(&obj, buf, &len8); }, SimTerminal::RequestFrame(kPicc, 0xB1, 0x02, {})},
      {"attrib model 6", 6, [&] { return card_attrib(&obj, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xB1, 0x03, {})},
      {"haltb model 9", 9, [&] { return card_haltb(&obj); }, SimTerminal::RequestFrame(kPicc, 0xB1, 0x04, {})},
      {"deselect model 1", 1, [&] { return card_deselect(&obj); }, SimTerminal::RequestFrame(kPicc, 0xA2, 0x04, {})},
      {"deselect model 2", 2, [&] { return card_deselect(&obj); }, SimTerminal::RequestFrame(kPicc, 0xB2, 0x02, {})},
      {"getdetect model 1", 1, [&] { return card_getdetect(&obj, &b1); },
       SimTerminal::RequestFrame(kPicc, 0xA2, 0x05, {})},
      {"getdetect model 2", 2, [&] { return card_getdetect(&obj, &b1); },
       SimTerminal::RequestFrame(kPicc, 0xB2, 0x03, {})},
      {"rats model 3", 3, [&] { return card_rats(&obj, buf, &len16); }, SimTerminal::RequestFrame(kPicc, 0xA2, 0x01, {})},
      {"pps model 1", 1, [&] { return card_pps(&obj, 0x11, 0x22); },
       SimTerminal::RequestFrame(kPicc, 0xA2, 0x02, {0x11, 0x22})},
      {"pps model 2", 2, [&] { return card_pps(&obj, 0x11, 0x22); },
       SimTerminal::RequestFrame(kPicc, 0xB3, 0x02, {0x11, 0x22})},
      {"pps model 6", 6, [&] { return card_pps(&obj, 0x11, 0x22); },
       SimTerminal::RequestFrame(kIcc, 0xA1, 0x01, {0x11, 0x22})},
      {"getid model 1", 1, [&] { return card_getid(&obj, buf, &len8); }, SimTerminal::RequestFrame(kPicc, 0xA3, 0x01, {})},
      {"getid model 2", 2, [&] { return card_getid(&obj, buf, &len8); }, SimTerminal::RequestFrame(kPicc, 0xB3, 0x01, {})},
      {"getid model 3", 3, [&] { return card_getid(&obj, buf, &len8); }, SimTerminal::RequestFrame(kPicc, 0xC3, 0x01, {})},
      {"setattribinf model 0", 0, [&] { return card_setattribinf(&obj, inf, 3); },
       SimTerminal::RequestFrame(kPicc, 0xB3, 0x03, {0x01, 0x02, 0x03})},
      {"getattribinf model 1", 1, [&] { return card_getattribinf(&obj, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xB3, 0x04, {})},
      {"authenticate model 1", 1, [&] { return card_authenticate(&obj, 0x60, 0x04, key, uid); },
       SimTerminal::RequestFrame(kPicc, 0xC3, 0x02,
                                 {0x60, 0x04, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44})},
      {"pipe model 1", 1, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       {0xF1, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA4, 0x01, 0x00, 0x84, 0x3D, 0x1A}},
      {"pipe model 2", 2, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xB4, 0x01, {0x00, 0x84})},
      {"pipe model 3", 3, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xC4, 0x01, {0x00, 0x84})},
      {"pipe model 4", 4, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xD1, 0x01, {0x00, 0x84})},
      {"pipe model 5", 5, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       SimTerminal::RequestFrame(kPicc, 0xE1, 0x01, {0x00, 0x84})},
      {"pipe model 6", 6, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); },
       {0xF2, 0x05, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x02, 0x00, 0x84, 0xE7, 0x4E}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    obj.model = c.model;
    // One answer serves all the commands. It has the six bytes card_anticol needs at least, and
    // its last two can be read as the status word of a pipe.
    terminal.QueueReply(TerminalReply{false, 0, {1, 2, 3, 4, 5, 6, 0x90, 0x00}});
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(c.wire, Last().raw);
    EXPECT_TRUE(Last().crcOk);
  }
  // One request for each case and one from Connect, so no command sent a second frame.
  EXPECT_EQ(std::size(cases) + 1, terminal.Requests().size());
}

// The test above shows forms of card_deselect and card_getdetect for models 1 and 2, of card_pps
// for 1, 2 and 6, of card_getid for 1 to 3 and of card_pipe for 1 to 6. The models tried here lie
// outside those sets and get 0x4011.
TEST_F(PiccTest, ModelWithoutAFormSendsNothing) {
  Connect();
  // 262 is 256 + 6, so it would pass as model 6 if the number were cut to one byte. -1 checks the
  // other side of the range.
  struct Case {
    const char* name;
    int model;
    std::function<std::uint16_t()> call;
  } cases[] = {
      {"deselect 3", 3, [&] { return card_deselect(&obj); }},
      {"deselect 0", 0, [&] { return card_deselect(&obj); }},
      {"deselect 6", 6, [&] { return card_deselect(&obj); }},
      {"getdetect 3", 3, [&] { return card_getdetect(&obj, &b1); }},
      {"getdetect 4", 4, [&] { return card_getdetect(&obj, &b1); }},
      {"pps 3", 3, [&] { return card_pps(&obj, 1, 2); }},
      {"pps 5", 5, [&] { return card_pps(&obj, 1, 2); }},
      {"getid 4", 4, [&] { return card_getid(&obj, buf, &len8); }},
      {"getid 6", 6, [&] { return card_getid(&obj, buf, &len8); }},
      {"pipe 0", 0, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
      {"pipe 7", 7, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
      {"pipe -1", -1, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
      {"pipe 262", 262, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
  };
  // A missing form is returned but not recorded, so this marker must still be there after the
  // loop.
  obj.status = 0x0BAD;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutputs();
    obj.model = c.model;
    EXPECT_EQ(0x4011, c.call());
    EXPECT_EQ(0xEE, b1);
    EXPECT_EQ(0xEE, len8);
    EXPECT_EQ(0xEEEE, len16);
  }
  EXPECT_EQ(0x0BAD, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(PiccTest, PipeRightAfterConnectHasNoModel) {
  Connect();
  // Connecting does not learn the model. card_automodel does: it takes the 4 that the simulator
  // reports, and the pipe then goes out in that model's form, D1.
  EXPECT_EQ(0x4011, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(1u, terminal.Requests().size());
  terminal.SetAutoModel(4);
  ASSERT_EQ(0, card_automodel(&obj));
  terminal.QueueReply(TerminalReply{false, 0, {0x90, 0x00}});
  EXPECT_EQ(0, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(0xD1, Last().cm);
}

// Argument tests come before the model step and before anything is sent.
TEST_F(PiccTest, InvalidArgumentsComeBeforeTheModel) {
  Connect();
  // None of the pipe forms above is for model 9, so a pipe call that got as far as the model step
  // would return 0x4011. Getting 0x4017 shows that the arguments were tested first.
  obj.model = 9;
  obj.status = 0x0BAD;
  // A count of 0 is as invalid as a null pointer for card_pipe, card_select and card_setattribinf.
  // One missing output is enough for a refusal, as in the anticol case, where only the last
  // pointer is null.
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
  } cases[] = {
      {"pipe count 0", [&] { return card_pipe(&obj, apdu, 0, buf, &len16); }},
      {"pipe no command", [&] { return card_pipe(&obj, nullptr, 2, buf, &len16); }},
      {"pipe no answer", [&] { return card_pipe(&obj, apdu, 2, nullptr, &len16); }},
      {"pipe no length", [&] { return card_pipe(&obj, apdu, 2, buf, nullptr); }},
      {"select no uid", [&] { return card_select(&obj, nullptr, 4, &b1); }},
      {"select length 0", [&] { return card_select(&obj, uid, 0, &b1); }},
      {"select no sak", [&] { return card_select(&obj, uid, 4, nullptr); }},
      {"setattribinf none", [&] { return card_setattribinf(&obj, nullptr, 3); }},
      {"setattribinf count 0", [&] { return card_setattribinf(&obj, inf, 0); }},
      {"authenticate no key", [&] { return card_authenticate(&obj, 1, 2, nullptr, uid); }},
      {"authenticate no uid", [&] { return card_authenticate(&obj, 1, 2, key, nullptr); }},
      {"reqa", [&] { return card_reqa(&obj, nullptr); }},
      {"anticol", [&] { return card_anticol(&obj, buf, &len16, &b1, nullptr); }},
      {"reqb", [&] { return card_reqb(&obj, buf, nullptr); }},
      {"rats", [&] { return card_rats(&obj, nullptr, &len16); }},
      {"getdetect", [&] { return card_getdetect(&obj, nullptr); }},
      {"getid", [&] { return card_getid(&obj, nullptr, &len8); }},
      {"getattribinf", [&] { return card_getattribinf(&obj, buf, nullptr); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4017, c.call());
  }
  EXPECT_EQ(0x0BAD, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(PiccTest, OutputsFromTheAnswer) {
  Connect();
  obj.model = 1;
  // The commands read these eight bytes differently. card_anticol takes bytes 0 to 3 as the UID,
  // then 0x08 and 0x88 as its two single outputs, and ignores the rest. The commands in the table
  // below take all eight.
  Bytes answer{0xA1, 0xB2, 0xC3, 0xD4, 0x08, 0x88, 0x90, 0x00};

  ClearOutputs();
  terminal.QueueReply(TerminalReply{false, 0, {0x04, 0x00}});
  ASSERT_EQ(0, card_reqa(&obj, buf));
  // card_reqa has no length output, so the marker at index 2 shows where the copy ended.
  EXPECT_EQ((Bytes{0x04, 0x00, 0xEE}), Bytes(buf, buf + 3));

  ClearOutputs();
  terminal.QueueReply(TerminalReply{false, 0, answer});
  ASSERT_EQ(0, card_anticol(&obj, buf, &len16, &b1, &b2));
  EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xEE}), Bytes(buf, buf + 5));
  // This is the length of the UID, not of the eight-byte answer.
  EXPECT_EQ(4, len16);
  EXPECT_EQ(0x08, b1);
  EXPECT_EQ(0x88, b2);

  // Only the first byte is taken, and the 0x99 behind it is ignored.
  terminal.QueueReply(TerminalReply{false, 0, {0x20, 0x99}});
  ASSERT_EQ(0, card_select(&obj, uid, 4, &b1));
  EXPECT_EQ(0x20, b1);
  terminal.QueueReply(TerminalReply{false, 0, {0x01}});
  ASSERT_EQ(0, card_getdetect(&obj, &b2));
  EXPECT_EQ(0x01, b2);

  // The reported length counts the whole answer, the status bytes of a pipe included.
  struct Case {
    const char* name;
    std::function<std::uint16_t()> call;
    bool eightBit;
  } lengths[] = {
      {"reqb", [&] { return card_reqb(&obj, buf, &len8); }, true},
      {"wupb", [&] { return card_wupb(&obj, buf, &len8); }, true},
      {"getid", [&] { return card_getid(&obj, buf, &len8); }, true},
      {"attrib", [&] { return card_attrib(&obj, buf, &len16); }, false},
      {"rats", [&] { return card_rats(&obj, buf, &len16); }, false},
      {"getattribinf", [&] { return card_getattribinf(&obj, buf, &len16); }, false},
      {"pipe", [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }, false},
  };
  for (auto& c : lengths) {
    SCOPED_TRACE(c.name);
    ClearOutputs();
    terminal.QueueReply(TerminalReply{false, 0, answer});
    ASSERT_EQ(0, c.call());
    EXPECT_EQ(answer, Bytes(buf, buf + answer.size()));
    EXPECT_EQ(0xEE, buf[answer.size()]);
    // Commands with an 8-bit length fill len8 and the others len16, so the table says which one to
    // compare.
    if (c.eightBit) {
      EXPECT_EQ(answer.size(), len8);
    } else {
      EXPECT_EQ(answer.size(), len16);
    }
  }
  // card_pipe is the last entry of the table, so these are the final two bytes of its answer. They
  // also stay in buf.
  EXPECT_EQ(0x90, obj.sw1);
  EXPECT_EQ(0x00, obj.sw2);

  // An empty answer: length 0, buffer untouched.
  ClearOutputs();
  // card_rats accepts an empty answer. card_pipe does not, since it needs two bytes for the status
  // word.
  terminal.QueueReply(TerminalReply{false, 0, {}});
  ASSERT_EQ(0, card_rats(&obj, buf, &len16));
  EXPECT_EQ(0, len16);
  EXPECT_EQ(0xEE, buf[0]);
  EXPECT_EQ(0, obj.status);
}

TEST_F(PiccTest, PipeStatusWordIsTheLastTwoBytes) {
  Connect();
  obj.model = 6;
  // The card answers with something other than 90 00, yet card_pipe returns 0. The return value
  // covers the exchange with the terminal, so a caller must look at sw1 and sw2 for the card's own
  // result. An answer of just these two bytes is complete.
  terminal.QueueReply(TerminalReply{false, 0, {0x6A, 0x82}});
  ASSERT_EQ(0, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(2, len16);
  EXPECT_EQ(0x6A, obj.sw1);
  EXPECT_EQ(0x82, obj.sw2);
  // A failure leaves them.
  terminal.QueueReply(TerminalReply{true, 0x1234, {0x90, 0x00}});
  EXPECT_EQ(0x1234, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(0x6A, obj.sw1);
  EXPECT_EQ(0x82, obj.sw2);
}

TEST_F(PiccTest, NegativeAnswersWriteNoOutput) {
  Connect();
  obj.model = 1;
  // Rises by one for each of the eighteen commands, from 0x2001 to 0x2012, so a status left by the
  // previous command cannot pass. Model 1 lets all of them reach the terminal.
  std::uint16_t status = 0x2001;
  for (auto& c : AllCommands(&obj, buf, &len8, &len16, &b1, &b2, uid, key, apdu, inf)) {
    SCOPED_TRACE(c.name);
    ClearOutputs();
    // The data is long enough for each of the commands, so only the negative flag holds it back.
    terminal.QueueReply(TerminalReply{true, status, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x90, 0x00}});
    EXPECT_EQ(status, c.call());
    EXPECT_EQ(status, obj.status);
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(0xEE, len8);
    EXPECT_EQ(0xEEEE, len16);
    EXPECT_EQ(0xEE, b1);
    EXPECT_EQ(0xEE, b2);
    ++status;
  }
  // The pipe was in the list and its refused answer ended in 90 00, so sw1 would be 0x90 had that
  // answer been read.
  EXPECT_EQ(0, obj.sw1);

  // Status 0 in a negative answer: the result is 0, yet nothing is written.
  for (auto& c : AllCommands(&obj, buf, &len8, &len16, &b1, &b2, uid, key, apdu, inf)) {
    SCOPED_TRACE(std::string(c.name) + " status 0");
    ClearOutputs();
    // The marker is replaced by 0, so after such an answer neither the return value nor obj.status
    // tells the caller that the outputs were not filled.
    obj.status = 0x0BAD;
    terminal.QueueReply(TerminalReply{true, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x90, 0x00}});
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(0, obj.status);
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(0xEE, len8);
    EXPECT_EQ(0xEEEE, len16);
    EXPECT_EQ(0xEE, b1);
    EXPECT_EQ(0xEE, b2);
  }
  EXPECT_EQ(0, obj.sw1);

  // A success does not clear the last failure.
  terminal.QueueReply(TerminalReply{true, 0x3333, {}});
  EXPECT_EQ(0x3333, card_halta(&obj));
  // Nothing is queued for this call, so it gets the simulator's default success.
  EXPECT_EQ(0, card_haltb(&obj));
  EXPECT_EQ(0x3333, obj.status);
}

// Answers a command cannot take whole are refused, and nothing of them is written.
TEST_F(PiccTest, AnswersTooShortOrTooLongAreRefused) {
  Connect();
  obj.model = 1;
  // At the lower end card_anticol needs six bytes, card_select and card_getdetect one, and
  // card_pipe two. At the upper end the width of the length output sets the limit, 255 or 65535.
  // Cut to that width, 256 and 65536 would be reported as 0 and 65537 as 1.
  struct Case {
    const char* name;
    std::size_t size;
    std::function<std::uint16_t()> call;
  } cases[] = {
      {"anticol 5", 5, [&] { return card_anticol(&obj, buf, &len16, &b1, &b2); }},
      {"select 0", 0, [&] { return card_select(&obj, uid, 4, &b1); }},
      {"getdetect 0", 0, [&] { return card_getdetect(&obj, &b1); }},
      {"pipe 1", 1, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
      {"pipe 0", 0, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
      {"reqb 256", 256, [&] { return card_reqb(&obj, buf, &len8); }},
      {"wupb 256", 256, [&] { return card_wupb(&obj, buf, &len8); }},
      {"getid 256", 256, [&] { return card_getid(&obj, buf, &len8); }},
      {"rats 65536", 65536, [&] { return card_rats(&obj, buf, &len16); }},
      {"pipe 65537", 65537, [&] { return card_pipe(&obj, apdu, 2, buf, &len16); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearOutputs();
    // Cleared for each case, so the 0x4014 found below was recorded by this call and not by the
    // one before.
    obj.status = 0;
    // The filler differs from the marker, so even one copied byte would show.
    terminal.QueueReply(TerminalReply{false, 0, Bytes(c.size, 0x5A)});
    EXPECT_EQ(0x4014, c.call());
    EXPECT_EQ(0x4014, obj.status);
    EXPECT_EQ(0xEE, buf[0]);
    EXPECT_EQ(0xEE, len8);
    EXPECT_EQ(0xEEEE, len16);
    EXPECT_EQ(0xEE, b1);
    EXPECT_EQ(0xEE, b2);
  }
  // The refused pipe answers of 0, 1 and 65537 bytes left the status word alone.
  EXPECT_EQ(0, obj.sw1);

  // The longest answers that the length outputs can report are taken.
  terminal.QueueReply(TerminalReply{false, 0, Bytes(255, 0x5A)});
  ASSERT_EQ(0, card_reqb(&obj, buf, &len8));
  EXPECT_EQ(255, len8);
  Bytes longest(65535, 0x5A);
  // Two bytes unlike the filler at index 65533 and 65534 show that the status word is found by the
  // full length of the answer.
  longest[65533] = 0x61;
  longest[65534] = 0x10;
  terminal.QueueReply(TerminalReply{false, 0, longest});
  ASSERT_EQ(0, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(65535, len16);
  EXPECT_EQ(0x61, obj.sw1);
  EXPECT_EQ(0x10, obj.sw2);
  // Set by the last ClearOutputs in the loop. The longest answer ends at index 65534, one byte
  // before it.
  EXPECT_EQ(0xEE, buf[65535]);
}

TEST_F(PiccTest, ExchangeFailureIsRecordedAndTheConnectionStays) {
  Connect();
  // Model 2 has a form for both card_pipe and card_deselect, so the calls reach the faulty replies
  // instead of stopping at 0x4011.
  obj.model = 2;
  terminal.SetFault(TerminalFault::kBadCrc);
  EXPECT_EQ(0x4013, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(0x4013, obj.status);
  // A reply whose command bytes do not match the request gives 0x4014, the same code as an answer
  // of unfit length.
  terminal.SetFault(TerminalFault::kWrongCmPm);
  EXPECT_EQ(0x4014, card_deselect(&obj));
  EXPECT_EQ(0x4014, obj.status);
  // Each fault spoils one reply only, so this exchange succeeds, and it does so over the
  // connection that carried the two failures.
  terminal.QueueReply(TerminalReply{false, 0, {0x90, 0x00}});
  EXPECT_EQ(0, card_pipe(&obj, apdu, 2, buf, &len16));
  EXPECT_EQ(1, terminal.Accepted());
}

// The key goes to the terminal as given but never into the frame dump.
TEST_F(PiccTest, AuthenticationKeyNeverReachesTheLog) {
  // Frames are dumped at level 2 only; at a lower level the search for the key would find nothing
  // and prove nothing.
  SetLog(2);
  Connect();
  const std::uint8_t secret[6] = {0x5E, 0xC2, 0xE7, 0x4B, 0x3D, 0x99};
  // No model has been set at this point, and the command still goes out as C3 02.
  ASSERT_EQ(0, card_authenticate(&obj, 0x61, 0x07, secret, uid));
  EXPECT_EQ((Bytes{0x61, 0x07, 0x5E, 0xC2, 0xE7, 0x4B, 0x3D, 0x99, 0x11, 0x22, 0x33, 0x44}), Last().data);
  std::string log = Log();
  EXPECT_EQ(std::string::npos, log.find("5EC2E74B3D99"));
  // Twelve asterisks stand for the six key bytes and four for the CRC, while the bytes around the
  // key stay readable. The length 0F is 12 data bytes + 3.
  EXPECT_NE(std::string::npos, log.find("F10F00000043C3026107" + std::string(12, '*') + "11223344****"));
  // The pipe hides nothing.
  obj.model = 1;
  terminal.QueueReply(TerminalReply{false, 0, {0x90, 0x00}});
  ASSERT_EQ(0, card_pipe(&obj, apdu, 2, buf, &len16));
  // The log is read again because the first copy was taken before the pipe ran. The dump holds the
  // entire frame, CRC included, as written out for the model 1 pipe in FormOfEachCommandByModel.
  EXPECT_NE(std::string::npos, Log().find("F105000000" "43A401" "0084" "3D1A"));
}

}  // namespace
