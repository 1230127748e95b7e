#include <functional>
#include <string>

#include "terminal_fixture.h"
#include "zunela/zunela_hw.h"

namespace {

using sim::SimTerminal;
using sim::TerminalReply;

// The zero is part of the data sent, so the frame's length counts it.
Bytes Text0(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The address reply: four 16-byte fields, each a text padded with zeros.
Bytes IpConfig(const std::string& ip, const std::string& mask, const std::string& gw, const std::string& mac) {
  Bytes b;
  for (const std::string* s : {&ip, &mask, &gw, &mac}) {
    Bytes field(16, 0);
    // A text of 16 characters fills its field and leaves no zero behind it, which the mac value in
    // GetIpConfigCopiesEachFieldUpToItsZero relies on.
    std::memcpy(field.data(), s->data(), std::min<std::size_t>(s->size(), 16));
    b.insert(b.end(), field.begin(), field.end());
  }
  return b;
}

class NetTest : public TerminalTest {
 protected:
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    return testlib::WriteFile(files.File(name), bytes);
  }
  sim::TempFolder files{"zunela-net"};
};

TEST_F(NetTest, SetCommandsSendTheTextAndAZero) {
  Connect();
  using Set = int (*)(card_obj*, const char*);
  struct Case {
    const char* what;
    Set call;
    std::uint8_t pm;
    const char* text;
  } cases[] = {
      {"ip", card_hw_setipseg, 0x0C, "192.168.1.20"},
      {"netmask", card_hw_setnetmask, 0x0D, "255.255.255.0"},
      {"gateway", card_hw_setgateway, 0x0E, "not checked here"},
      {"mac", card_hw_setmac, 0x0F, "00-11-22-AA-BB-CC"},
      {"empty", card_hw_setmac, 0x0F, ""},
  };
  // The text is not examined: plain words go out as a gateway, and an empty text still sends its
  // single zero byte.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, c.call(&obj, c.text));
    EXPECT_EQ(SimTerminal::RequestFrame(0xF0, 0xA1, c.pm, Text0(c.text)), Last().raw);
    EXPECT_EQ(std::strlen(c.text) + 1, Last().data.size());
  }
  ASSERT_EQ(0, card_hw_setnetmask(&obj, "255.255.255.0"));
  EXPECT_EQ(14u, Last().data.size());
  ASSERT_EQ(0, card_hw_setipseg(&obj, ""));
  EXPECT_EQ(Bytes{0x00}, Last().data);
}

TEST_F(NetTest, RebootIsABareFrame) {
  Connect();
  ASSERT_EQ(0, card_hw_reboot(&obj));
  Bytes wire = SimTerminal::RequestFrame(0xF0, 0xA1, 0x0B, {});
  EXPECT_EQ(wire, Last().raw);
  // Spelled out so that the check does not rest on RequestFrame alone. Length 3 covers 0x43, 0xA1
  // and 0x0B, with no data.
  EXPECT_EQ((Bytes{0xF0, 0x03, 0x00, 0x00, 0x00, 0x43, 0xA1, 0x0B}), Bytes(wire.begin(), wire.begin() + 8));
  EXPECT_GT(obj.sock, 0);  // a restart does not close the connection
}

TEST_F(NetTest, UpdateSendsTheFileUnchangedInOneFrame) {
  Connect();
  struct Case {
    const char* what;
    std::size_t size;
  } cases[] = {{"empty", 0}, {"small", 3}, {"several chunks", 300000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file(c.size);
    // Mixing in the higher bits makes neighbouring 256-byte blocks differ: byte 0 is 0 but byte
    // 256 is 1. A plain counter would hide a block sent twice or out of place.
    for (std::size_t i = 0; i < c.size; ++i) file[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    std::string path = WriteFile(std::string("fw-") + c.what, file);
    ASSERT_EQ(0, card_hw_update(&obj, path.c_str()));
    sim::TerminalRequest r = Last();
    // One length field covers the whole file, 300003 for the largest case. An empty file is still
    // sent, as a frame of length 3.
    EXPECT_EQ(c.size + 3, r.length);
    EXPECT_EQ(SimTerminal::RequestFrame(0xF0, 0xA1, 0x0A, file), r.raw);
    EXPECT_TRUE(r.crcOk);
  }
  EXPECT_EQ(4u, terminal.Requests().size());
}

TEST_F(NetTest, UpdateRefusals) {
  Connect();
  obj.status = 0x0BAD;
  EXPECT_EQ(0x3007, card_hw_update(&obj, nullptr));
  EXPECT_EQ(0x3009, card_hw_update(&obj, files.File("missing.bin").c_str()));
  // A folder exists, and Linux lets it be opened for reading, yet it gets the same code as a
  // missing file.
  EXPECT_EQ(0x3009, card_hw_update(&obj, files.path().c_str()));
  const char* shortFile = "/sys/kernel/uevent_seqnum";  // claims a page, yields a few bytes
  // The length goes out ahead of the data, so a file that yields less than it claims is refused
  // before sending, with its own code. The case is skipped where this file cannot be opened.
  if (std::FILE* f = std::fopen(shortFile, "rb")) {
    std::fclose(f);
    EXPECT_EQ(0x3010, card_hw_update(&obj, shortFile));
  }
  EXPECT_EQ(0x0BAD, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(NetTest, GetIpConfigCopiesEachFieldUpToItsZero) {
  Connect();
  terminal.QueueReply(TerminalReply{false, 0, IpConfig("192.168.1.20", "255.255.255.0", "192.168.1.1", "0123456789ABCDEF")});
  char ip[20], mask[20], gw[20], mac[20];
  // Twenty bytes for a field of 16, so that a write past the text or past the field would show.
  for (char* b : {ip, mask, gw, mac}) std::memset(b, 'x', 20);
  ASSERT_EQ(0, card_hw_getipconfig(&obj, ip, mask, gw, mac));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF0, 0xA1, 0x10, {}), Last().raw);
  // No terminating zero is written: what follows the text keeps its old bytes.
  EXPECT_EQ("192.168.1.20xxxxxxxx", std::string(ip, 20));
  EXPECT_EQ("255.255.255.0xxxxxxx", std::string(mask, 20));
  EXPECT_EQ("192.168.1.1xxxxxxxxx", std::string(gw, 20));
  // A field without a zero gives at most 15 characters.
  EXPECT_EQ("0123456789ABCDExxxxx", std::string(mac, 20));
}

TEST_F(NetTest, GetIpConfigRefusesAShortReplyAndAcceptsALongOne) {
  Connect();
  char ip[16], mask[16], gw[16], mac[16];
  // Cleared first because the command adds no zero. With at most 15 characters copied, a zeroed
  // buffer of 16 stays a terminated string for the comparisons below.
  for (char* b : {ip, mask, gw, mac}) std::memset(b, 0, 16);
  Bytes reply = IpConfig("10.0.0.2", "255.0.0.0", "10.0.0.1", "AA");
  // 63 of the 64 bytes. The reply is refused as a whole, and even the three complete fields are
  // not copied.
  terminal.QueueReply(TerminalReply{false, 0, Bytes(reply.begin(), reply.end() - 1)});
  EXPECT_EQ(0x4014, card_hw_getipconfig(&obj, ip, mask, gw, mac));
  EXPECT_EQ(0x4014, obj.status);
  for (char* b : {ip, mask, gw, mac}) EXPECT_EQ(std::string(16, '\0'), std::string(b, 16));

  // Now 66 bytes: what follows the fourth field is ignored.
  reply.insert(reply.end(), {'Z', 'Z'});
  terminal.QueueReply(TerminalReply{false, 0, reply});
  ASSERT_EQ(0, card_hw_getipconfig(&obj, ip, mask, gw, mac));
  EXPECT_STREQ("10.0.0.2", ip);
  EXPECT_STREQ("255.0.0.0", mask);
  EXPECT_STREQ("10.0.0.1", gw);
  EXPECT_STREQ("AA", mac);
}

TEST_F(NetTest, NegativeRepliesReturnTheTerminalStatus) {
  Connect();
  std::string path = WriteFile("fw", {1, 2});
  char ip[16] = "keep", mask[16] = "keep", gw[16] = "keep", mac[16] = "keep";
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"update", [&] { return card_hw_update(&obj, path.c_str()); }},
      {"reboot", [&] { return card_hw_reboot(&obj); }},
      {"setipseg", [&] { return card_hw_setipseg(&obj, "1.2.3.4"); }},
      {"setnetmask", [&] { return card_hw_setnetmask(&obj, "1.2.3.4"); }},
      {"setgateway", [&] { return card_hw_setgateway(&obj, "1.2.3.4"); }},
      {"setmac", [&] { return card_hw_setmac(&obj, "1.2.3.4"); }},
      {"getipconfig", [&] { return card_hw_getipconfig(&obj, ip, mask, gw, mac); }},
  };
  std::uint16_t status = 0x5001;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The data is a full address reply, so only the negative flag keeps it out of the buffers. The
    // status rises from 0x5001 to 0x5007, so a value left by the previous case cannot pass.
    terminal.QueueReply(TerminalReply{true, status, IpConfig("9.9.9.9", "9", "9", "9")});
    EXPECT_EQ(status, c.call());
    EXPECT_EQ(status, obj.status);
    ++status;
  }
  for (char* b : {ip, mask, gw, mac}) EXPECT_STREQ("keep", b);
  EXPECT_GT(obj.sock, 0);

  // A refusal with status 0 returns 0 and still writes nothing.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{true, 0, IpConfig("9.9.9.9", "9", "9", "9")});
    EXPECT_EQ(0, c.call());
    // The first pass replaces the 0x5007 left by the loop above, so a refusal records its status
    // even when that is 0.
    EXPECT_EQ(0, obj.status);
  }
  for (char* b : {ip, mask, gw, mac}) EXPECT_STREQ("keep", b);
}

TEST_F(NetTest, ClosedObjectAndMissingArguments) {
  char b[16];
  std::string path = WriteFile("fw", {1});
  obj.status = 0x0BAD;
  struct Case {
    const char* what;
    std::function<int(card_obj*)> call;
  } cases[] = {
      {"update", [&](card_obj* o) { return card_hw_update(o, path.c_str()); }},
      {"reboot", [&](card_obj* o) { return card_hw_reboot(o); }},
      {"setipseg", [&](card_obj* o) { return card_hw_setipseg(o, "x"); }},
      {"setnetmask", [&](card_obj* o) { return card_hw_setnetmask(o, "x"); }},
      {"setgateway", [&](card_obj* o) { return card_hw_setgateway(o, "x"); }},
      {"setmac", [&](card_obj* o) { return card_hw_setmac(o, "x"); }},
      {"getipconfig", [&](card_obj* o) { return card_hw_getipconfig(o, b, b, b, b); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0x4003, c.call(&obj));
    // The missing object is reported as a missing argument, not as a closed connection.
    EXPECT_EQ(0x4017, c.call(nullptr));
  }
  EXPECT_EQ(0x0BAD, obj.status);

  Connect();
  obj.status = 0;
  EXPECT_EQ(0x4017, card_hw_setipseg(&obj, nullptr));
  EXPECT_EQ(0x4017, card_hw_setnetmask(&obj, nullptr));
  EXPECT_EQ(0x4017, card_hw_setgateway(&obj, nullptr));
  EXPECT_EQ(0x4017, card_hw_setmac(&obj, nullptr));
  // Each output pointer is null in turn: the command wants all four, even from a caller who needs
  // only one.
  EXPECT_EQ(0x4017, card_hw_getipconfig(&obj, nullptr, b, b, b));
  EXPECT_EQ(0x4017, card_hw_getipconfig(&obj, b, nullptr, b, b));
  EXPECT_EQ(0x4017, card_hw_getipconfig(&obj, b, b, nullptr, b));
  EXPECT_EQ(0x4017, card_hw_getipconfig(&obj, b, b, b, nullptr));
  EXPECT_EQ(0, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

}  // namespace
