/*
 * Drives the card calls against a simulated terminal and checks three things: the returned code,
 * the bytes the terminal received, and the fields left in obj. The fixture supplies obj and the
 * terminal. A reply or fault has to be set before the call that is to meet it, and Last() then
 * shows the latest request. A sock of -1 marks a closed object, and many tests turn on which
 * failures lead there and which keep the connection.
 */
#include <chrono>
#include <functional>

#include "loaded_library.h"
#include "terminal_fixture.h"

namespace {

using sim::TerminalFault;
using sim::TerminalReply;

// The seconds since the epoch are cut to 32 bits to match the four bytes the open request has for
// them.
std::uint32_t Now() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The top byte is widened to unsigned before the shift, because shifting a value of 0x80 or more
// by 24 would not fit a signed int. The bytes 34 12 00 00 give 0x1234.
std::uint32_t Le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }

TEST_F(TerminalTest, OpenSendsModelAndTimeThenCloseResetsTheObject) {
  // The clock is read on both sides of the call, so a second that ticks over during the open
  // cannot fail the test.
  std::uint32_t before = Now();
  ASSERT_EQ(0, card_open(&obj, 0x0102, terminal.ip().c_str()));
  std::uint32_t after = Now();
  ASSERT_TRUE(terminal.WaitForRequests(1, 2000));
  Bytes open = Last().raw;
  // Nine leading bytes, four of time and two of CRC make 15. The length field holds 8: it counts
  // what follows it, without the CRC. The model 0x0102 travels only as its low byte 0x02, while
  // obj.model keeps the whole value.
  ASSERT_EQ(15u, open.size());
  EXPECT_EQ((Bytes{0xF0, 0x08, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x01, 0x02}), Bytes(open.begin(), open.begin() + 9));
  std::uint32_t sent = Le32(open.data() + 9);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, after);
  EXPECT_TRUE(Last().crcOk);

  EXPECT_GT(obj.sock, 0);
  EXPECT_STREQ(terminal.ip().c_str(), obj.ip);
  EXPECT_EQ(0x0102, obj.model);
  EXPECT_EQ(30000u, obj.timeout);
  EXPECT_EQ(0, obj.status);

  obj.status = 0x1234;  // a close resets every field
  obj.atr_len = 3;
  ASSERT_EQ(0, card_close(&obj));
  EXPECT_EQ((Bytes{0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x02, 0xFF, 0xDF}), Last().raw);
  EXPECT_EQ(-1, obj.sock);
  EXPECT_EQ(0, obj.model);
  EXPECT_EQ(0, obj.status);
  EXPECT_EQ(0, obj.atr_len);
  EXPECT_STREQ("", obj.ip);
  EXPECT_TRUE(terminal.WaitForHostClose(2000));
}

TEST_F(TerminalTest, ConnectSendsOnlyTheTimeAndDisconnectSendsNothing) {
  // A value other than zero shows that connecting clears the model.
  obj.model = 7;
  Connect();
  Bytes connect = Last().raw;
  ASSERT_EQ(14u, connect.size());
  EXPECT_EQ((Bytes{0xF0, 0x07, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x09}), Bytes(connect.begin(), connect.begin() + 8));
  EXPECT_EQ(0, obj.model);

  terminal.SetAutoModel(3);
  ASSERT_EQ(0, card_automodel(&obj));
  EXPECT_EQ(3, obj.model);

  ASSERT_EQ(0, ea_card_disconnect(&obj));
  EXPECT_EQ(-1, obj.sock);
  EXPECT_EQ(0, obj.model);
  EXPECT_TRUE(terminal.WaitForHostClose(2000));
  // The two requests are the connect and the automodel. Waiting for the host's close first makes
  // sure that anything the disconnect had sent would be counted.
  EXPECT_EQ(2u, terminal.Requests().size());
  EXPECT_EQ(0x4003, ea_card_disconnect(&obj));
}

TEST_F(TerminalTest, DeviceCommandsOnTheWire) {
  Connect();
  // 262 is 0x0106, so 0x06 goes out and the object keeps 262. The terminal knows only the byte,
  // and the getmodel below therefore replaces the object's value with 6.
  ASSERT_EQ(0, card_setmodel(&obj, 262));
  EXPECT_EQ(Bytes{0x06}, Last().data);
  EXPECT_EQ(0x03, Last().pm);
  EXPECT_EQ(262, obj.model);

  int model = -1;
  ASSERT_EQ(0, card_getmodel(&obj, &model));
  EXPECT_EQ(6, model);
  EXPECT_EQ(6, obj.model);
  EXPECT_EQ(sim::SimTerminal::RequestFrame(0xF0, 0xA1, 0x04, {}), Last().raw);

  ASSERT_EQ(0, card_setfreq(&obj, 0x1234));
  // The 16-bit frequency goes low byte first.
  EXPECT_EQ(sim::SimTerminal::RequestFrame(0xF0, 0xA1, 0x07, {0x34, 0x12}), Last().raw);
  std::uint16_t freq = 0;
  ASSERT_EQ(0, card_getfreq(&obj, &freq));
  EXPECT_EQ(0x1234, freq);
  EXPECT_EQ(0x08, Last().pm);
}

TEST_F(TerminalTest, InfoGetsTheLibraryTextInPlaceOfTheTerminatingZero) {
  Connect();
  terminal.SetInfo("ABC");
  char info[64];
  // The filler shows how far the call writes. The text is 3 + 2 + 16 + 9 = 30 characters, its zero
  // lands at index 30, and index 31 must still hold the filler.
  std::memset(info, 'x', sizeof info);
  ASSERT_EQ(0, card_getinfo(&obj, info));
  EXPECT_EQ(sim::SimTerminal::RequestFrame(0xF0, 0xA1, 0x05, {}), Last().raw);
  EXPECT_EQ(std::string("ABC\r\nLIBRARY(Windows)[1.7.0.0]"), std::string(info));
  EXPECT_EQ(30u, std::strlen(info));
  EXPECT_EQ('x', info[31]);
}

TEST_F(TerminalTest, NegativeRepliesReturnTheTerminalStatus) {
  Connect();
  int model = 55;
  std::uint16_t freq = 77;
  char info[64] = "untouched";
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"setmodel", [&] { return card_setmodel(&obj, 9); }},
      {"getmodel", [&] { return card_getmodel(&obj, &model); }},
      {"getinfo", [&] { return card_getinfo(&obj, info); }},
      {"automodel", [&] { return card_automodel(&obj); }},
      {"setfreq", [&] { return card_setfreq(&obj, 1); }},
      {"getfreq", [&] { return card_getfreq(&obj, &freq); }},
  };
  // None of the refused calls may change this, not even setmodel, which was asked for 9.
  obj.model = 4;
  // Each case gets a status of its own, 0x2001 up to 0x2006, so a value left by the case before
  // cannot pass for the new one.
  std::uint16_t status = 0x2001;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two data bytes are bait: a call that read them despite the refusal would change its
    // output.
    terminal.QueueReply(TerminalReply{true, status, {0x09, 0x09}});
    EXPECT_EQ(status, c.call());
    EXPECT_EQ(status, obj.status);
    ++status;
  }
  EXPECT_EQ(55, model);
  EXPECT_EQ(77, freq);
  EXPECT_STREQ("untouched", info);
  EXPECT_EQ(4, obj.model);
  // A success leaves the last failure in place.
  ASSERT_EQ(0, card_getfreq(&obj, &freq));
  // The loop leaves status one past the last value used, so the recorded failure is 0x2006.
  EXPECT_EQ(status - 1, obj.status);
}

TEST_F(TerminalTest, RepliesShorterThanACommandReadsAreRefused) {
  Connect();
  int model = 55;
  std::uint16_t freq = 77;
  char info[64] = "untouched";
  // Each reply is well formed but too short for its command: getfreq needs two bytes and gets one,
  // the others get none.
  struct Case {
    const char* name;
    Bytes data;
    std::function<int()> call;
  } cases[] = {
      {"getmodel", {}, [&] { return card_getmodel(&obj, &model); }},
      {"automodel", {}, [&] { return card_automodel(&obj); }},
      {"getfreq", {0x34}, [&] { return card_getfreq(&obj, &freq); }},
      {"getinfo", {}, [&] { return card_getinfo(&obj, info); }},
  };
  obj.model = 4;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared in each round, so every call has to record 0x4014 itself.
    obj.status = 0;
    terminal.QueueReply(TerminalReply{false, 0, c.data});
    EXPECT_EQ(0x4014, c.call());
    EXPECT_EQ(0x4014, obj.status);
  }
  EXPECT_EQ(55, model);
  EXPECT_EQ(77, freq);
  EXPECT_STREQ("untouched", info);
  EXPECT_EQ(4, obj.model);
  // A short reply is an error of the command and not of the connection, which stays usable for the
  // next case.
  EXPECT_GT(obj.sock, 0);
}

TEST_F(TerminalTest, NegativeReplyWithStatusZeroCarriesNoData) {
  Connect();
  int model = 55;
  std::uint16_t freq = 77;
  char info[64] = "untouched";
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"setmodel", [&] { return card_setmodel(&obj, 9); }},
      {"getmodel", [&] { return card_getmodel(&obj, &model); }},
      {"automodel", [&] { return card_automodel(&obj); }},
      {"getfreq", [&] { return card_getfreq(&obj, &freq); }},
      {"getinfo", [&] { return card_getinfo(&obj, info); }},
  };
  obj.model = 4;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Since the expected status is zero, the field starts from another value to show that zero is
    // really written.
    obj.status = 0x0BAD;
    terminal.QueueReply(TerminalReply{true, 0, {0x09, 0x09, 0x09}});
    // The terminal's status is the result and the recorded status, like any refusal.
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(0, obj.status);
  }
  EXPECT_EQ(55, model);
  EXPECT_EQ(77, freq);
  EXPECT_STREQ("untouched", info);
  EXPECT_EQ(4, obj.model);
}

TEST_F(TerminalTest, ClosedObjectAndMissingArguments) {
  int model = 0;
  std::uint16_t freq = 0;
  char info[64];
  // Calls on a closed object return 0x4003 without recording it, so this value must outlive them
  // all.
  obj.status = 0x0BAD;
  struct Case {
    const char* name;
    std::function<int()> call;
  } closed[] = {
      {"close", [&] { return card_close(&obj); }},
      {"disconnect", [&] { return ea_card_disconnect(&obj); }},
      {"setmodel", [&] { return card_setmodel(&obj, 1); }},
      {"getmodel", [&] { return card_getmodel(&obj, &model); }},
      {"getinfo", [&] { return card_getinfo(&obj, info); }},
      {"automodel", [&] { return card_automodel(&obj); }},
      {"setfreq", [&] { return card_setfreq(&obj, 1); }},
      {"getfreq", [&] { return card_getfreq(&obj, &freq); }},
  };
  for (auto& c : closed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0x4003, c.call());
  }
  EXPECT_EQ(0x0BAD, obj.status);

  Connect();
  EXPECT_EQ(0x4017, card_getinfo(&obj, nullptr));
  EXPECT_EQ(0x4017, card_getmodel(&obj, nullptr));
  EXPECT_EQ(0x4017, card_getfreq(&obj, nullptr));
  EXPECT_EQ(0x4017, card_open(nullptr, 1, terminal.ip().c_str()));
  // Missing arguments are refused before anything is sent and leave the status alone; the one
  // request counted is the connect.
  EXPECT_EQ(0, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(TerminalTest, OpenWithoutAddressKeepsTheConnection) {
  Connect();
  // The address is checked before the old connection is given up, so getmodel still works over the
  // first and only accepted connection. Unlike a missing object or output pointer, this error is
  // recorded in the status.
  EXPECT_EQ(0x3004, card_open(&obj, 1, nullptr));
  EXPECT_EQ(0x3004, obj.status);
  EXPECT_EQ(0x3004, ea_card_connect(&obj, nullptr));
  int model = 0;
  EXPECT_EQ(0, card_getmodel(&obj, &model));
  EXPECT_EQ(1, terminal.Accepted());
}

TEST_F(TerminalTest, OpenOnAnOpenObjectClosesTheOldConnection) {
  Connect();
  int oldSock = obj.sock;
  ASSERT_EQ(0, card_open(&obj, 2, terminal.ip().c_str()));
  EXPECT_EQ(2, terminal.Accepted());
  EXPECT_EQ(2, obj.model);
  // The old descriptor was closed (the new socket may reuse its number).
  EXPECT_TRUE(obj.sock == oldSock || !testlib::HandleIsOpen(oldSock));
}

TEST_F(TerminalTest, OpenAnsweredNegativeStaysOpenWithTheModel) {
  // A refusal is still a complete exchange: the code comes back, but the socket and the model stay
  // and further commands work. A reply that cannot be read, as in the next test, closes the
  // socket.
  terminal.QueueReply(TerminalReply{true, 0x0101, {}});
  EXPECT_EQ(0x0101, card_open(&obj, 5, terminal.ip().c_str()));
  EXPECT_EQ(0x0101, obj.status);
  EXPECT_EQ(5, obj.model);
  EXPECT_GT(obj.sock, 0);
  int model = 0;
  EXPECT_EQ(0, card_getmodel(&obj, &model));
}

TEST_F(TerminalTest, OpenFailingItsExchangeClosesAgain) {
  terminal.SetFault(TerminalFault::kBadCrc);
  EXPECT_EQ(0x4013, card_open(&obj, 5, terminal.ip().c_str()));
  EXPECT_EQ(-1, obj.sock);
  EXPECT_EQ(0x4013, obj.status);
  EXPECT_TRUE(terminal.WaitForHostClose(2000));
}

TEST_F(TerminalTest, CloseAnsweredNegativeStaysOpen) {
  Connect();
  // The object is reset only once the terminal agrees to the close, so after this refusal the same
  // call can be made again and succeeds.
  terminal.QueueReply(TerminalReply{true, 0x2001, {}});
  EXPECT_EQ(0x2001, card_close(&obj));
  EXPECT_EQ(0x2001, obj.status);
  EXPECT_GT(obj.sock, 0);
  EXPECT_EQ(0, card_close(&obj));
  EXPECT_EQ(-1, obj.sock);
}

TEST_F(TerminalTest, CloseOnAConnectionTheTerminalShutResetsTheObject) {
  Connect();
  terminal.SetFault(TerminalFault::kClose);
  EXPECT_EQ(0x4016, card_close(&obj));
  EXPECT_EQ(-1, obj.sock);
  // The code has to be recorded after the reset, which would otherwise wipe it to zero.
  EXPECT_EQ(0x4016, obj.status);
  ASSERT_EQ(0, card_open(&obj, 1, terminal.ip().c_str()));
}

TEST_F(TerminalTest, NoTerminalThere) {
  std::string ip;
  {
    // The inner block destroys the simulator before the connect, leaving an address where nothing
    // listens.
    sim::SimTerminal gone;  // an address of our own, its listener closed again
    ip = gone.ip();
  }
  ASSERT_FALSE(ip.empty());
  EXPECT_EQ(0x4004, card_open(&obj, 1, ip.c_str()));
  EXPECT_EQ(-1, obj.sock);
  EXPECT_EQ(0x4004, obj.status);
  EXPECT_EQ(0x4004, ea_card_connect(&obj, "not an address"));
  EXPECT_EQ(-1, obj.sock);
}

TEST_F(TerminalTest, DescriptorZeroIsNeverTakenForATerminal) {
  // A host that fills its object with zeros: fd 0 is no socket of ours, so nothing
  // closes it or talks to it.
  const bool zeroOpen = testlib::HandleIsOpen(0);
  // Zeroing gives sock the value 0 where a closed object has -1, and the result differs too:
  // 0x4002 in place of 0x4003.
  std::memset(&obj, 0, sizeof obj);
  int model = 0;
  EXPECT_EQ(0x4002, card_getmodel(&obj, &model));
  EXPECT_EQ(0, ea_card_disconnect(&obj));
  EXPECT_EQ(zeroOpen, testlib::HandleIsOpen(0));
  // Zeroed again so that card_open also starts from descriptor 0, whatever the disconnect left in
  // the object.
  std::memset(&obj, 0, sizeof obj);
  ASSERT_EQ(0, card_open(&obj, 1, terminal.ip().c_str()));
  EXPECT_EQ(zeroOpen, testlib::HandleIsOpen(0));
  EXPECT_GT(obj.sock, 0);
}

}  // namespace
