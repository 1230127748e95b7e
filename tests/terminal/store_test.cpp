#include <functional>
#include <string>

#include "bytes.h"
#include "terminal_fixture.h"
#include "zunela/zunela_store.h"

namespace {

using sim::SimTerminal;
using sim::TerminalReply;
using testlib::Concat;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(std::size_t n) { return testlib::Pattern(n, 3, 7); }

class StoreTest : public TerminalTest {
 protected:
  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    return testlib::WriteFile(files.File(name), bytes);
  }
  sim::TempFolder files{"zunela-store"};
};

TEST_F(StoreTest, UploadSendsNameLengthNameAndTheWholeFile) {
  Connect();
  Bytes file = Pattern(1000);
  std::string path = WriteFile("a.bin", file);
  using Upload = int (*)(card_obj*, const char*, const char*, std::uint8_t*, std::uint8_t);
  struct Case {
    const char* what;
    Upload call;
    std::uint8_t replace;
    // The expected pm depends on both the function and the flag: 1 or 3 for addpre, 2 or 4 for
    // addscript. Any non-zero flag means replace, which is why one case passes 7.
    std::uint8_t pm;
  } cases[] = {
      {"add pre", ea_card_addpre, 0, 0x01},
      {"replace pre", ea_card_addpre, 7, 0x03},
      {"add script", ea_card_addscript, 0, 0x02},
      {"replace script", ea_card_addscript, 1, 0x04},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{false, 0, {0x11, 0x22, 0x33}});
    std::uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(0, c.call(&obj, path.c_str(), "a.txt", out, c.replace));
    sim::TerminalRequest r = Last();
    EXPECT_EQ(0xF3, r.head);
    EXPECT_EQ(0xA1, r.cm);
    EXPECT_EQ(c.pm, r.pm);
    // Two bytes of name length, five of name and 1000 of file make 1007.
    ASSERT_EQ(1007u, r.data.size());
    EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, c.pm, Concat({{0x05, 0x00}, Text("a.txt"), file})),
              r.raw);
    // The three reply bytes are copied with no terminator after them, so the fourth still holds
    // the fill.
    EXPECT_EQ((Bytes{0x11, 0x22, 0x33, 0xEE}), Bytes(out, out + 4));
  }
}

// With no file bytes the data ends after the name. The reply carries two bytes although out is
// null, and the call has to drop them and still succeed.
TEST_F(StoreTest, EmptyFileUploadsOnlyTheNameAndOutMayBeNull) {
  Connect();
  std::string path = WriteFile("empty", {});
  terminal.QueueReply(TerminalReply{false, 0, {0x01, 0x02}});
  ASSERT_EQ(0, ea_card_addpre(&obj, path.c_str(), "P1", nullptr, 0));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x01, {0x02, 0x00, 'P', '1'}), Last().raw);
  // An empty name is the terminal's to judge.
  ASSERT_EQ(0, ea_card_addscript(&obj, path.c_str(), "", nullptr, 0));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x02, {0x00, 0x00}), Last().raw);
}

TEST_F(StoreTest, UploadRefusalsSendNothingAndLeaveStatus) {
  Connect();
  std::string path = WriteFile("f", {1, 2, 3});
  // The name length travels in two bytes, so 65535 is the most it can express.
  std::string longName(70000, 'n');
  struct Case {
    const char* what;
    const char* path;
    const char* name;
    int code;
  } cases[] = {
      {"null path", nullptr, "n", 0x3007},
      {"null name", path.c_str(), nullptr, 0x3007},
      {"missing file", "/nonexistent/zunela/file", "n", 0x3009},
      {"a folder", files.path().c_str(), "n", 0x3009},
      {"name beyond 16 bits", path.c_str(), longName.c_str(), 0x4017},
  };
  // Set after Connect, this marker has to survive all the refusals, which shows that a call
  // refused before sending leaves the status of the last exchange alone.
  obj.status = 0x0BAD;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, ea_card_addpre(&obj, c.path, c.name, nullptr, 0));
    EXPECT_EQ(c.code, ea_card_addscript(&obj, c.path, c.name, nullptr, 1));
  }
  EXPECT_EQ(0x0BAD, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

TEST_F(StoreTest, UploadOfAFileThatReadsShort) {
  // A kernel attribute file claims a page of size and yields a few bytes.
  const char* path = "/sys/kernel/uevent_seqnum";
  // The path exists only on some systems, so the test is skipped where it cannot be opened.
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "no " << path;
  }
  Connect();
  // A file that opens but yields less than its size has its own code, apart from the 0x3009 of one
  // that cannot be opened. The whole file has to be read before anything is sent, as the request
  // count below confirms.
  EXPECT_EQ(0x3010, ea_card_addpre(&obj, path, "n", nullptr, 0));
  EXPECT_EQ(0, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

// Unlike an upload, a delete has no length in front of the name: the name is the entire data, so
// "s" travels as one byte.
TEST_F(StoreTest, DeleteSendsTheBareName) {
  Connect();
  ASSERT_EQ(0, ea_card_delpre(&obj, "pre.bin"));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x05, Text("pre.bin")), Last().raw);
  ASSERT_EQ(0, ea_card_delscript(&obj, "s"));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x06, Text("s")), Last().raw);
  EXPECT_EQ(0x3007, ea_card_delpre(&obj, nullptr));
  EXPECT_EQ(0x3007, ea_card_delscript(&obj, nullptr));
  // One request from connecting and two from the deletes; the null names added none.
  EXPECT_EQ(3u, terminal.Requests().size());
}

// A list that fits is copied whole, even when it fills the buffer exactly (16 into 16). A longer
// one is cut to one byte less than the size, so 17 into 16 copies 15, and the last byte is left
// untouched instead of being set to a terminator. Size 0 copies nothing but still reports the
// length.
TEST_F(StoreTest, ListReportsTheFullLengthAndCutsToTheBuffer) {
  Connect();
  struct Case {
    std::size_t listLen;
    std::uint32_t size;
    std::size_t copied;
  } cases[] = {
      {20, 16, 15}, {16, 16, 16}, {5, 16, 5}, {20, 0, 0}, {0, 16, 0}, {17, 16, 15},
  };
  for (auto& c : cases) {
    for (bool scripts : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.listLen << " into " << c.size << (scripts ? " scripts" : " pres"));
      Bytes list = Pattern(c.listLen);
      terminal.QueueReply(TerminalReply{false, 0, list});
      std::uint8_t buffer[32];
      std::memset(buffer, 0xEE, sizeof buffer);
      // A value that no case expects, so the call has to write the length even when the list is
      // empty.
      std::uint32_t len = 12345;
      int r = scripts ? ea_card_listscript(&obj, buffer, c.size, &len) : ea_card_listpre(&obj, buffer, c.size, &len);
      ASSERT_EQ(0, r);
      EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, scripts ? 0x08 : 0x07, {}), Last().raw);
      EXPECT_EQ(c.listLen, len);
      EXPECT_EQ(Bytes(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(c.copied)),
                Bytes(buffer, buffer + c.copied));
      // Covers the rest of the array, both the uncopied part within the given size and the bytes
      // beyond it.
      EXPECT_EQ(Bytes(sizeof buffer - c.copied, 0xEE), Bytes(buffer + c.copied, buffer + sizeof buffer));
    }
  }
}

TEST_F(StoreTest, ListRefusesMissingBufferOrLength) {
  Connect();
  std::uint8_t buffer[4];
  std::uint32_t len = 0;
  EXPECT_EQ(0x3007, ea_card_listpre(&obj, nullptr, 4, &len));
  EXPECT_EQ(0x3007, ea_card_listscript(&obj, buffer, 4, nullptr));
  EXPECT_EQ(1u, terminal.Requests().size());
}

// The data is the pre name and the script name, each after a two-byte length, then a four-byte
// input length, the input, and the room for output in four bytes. All numbers go low byte first,
// so 0x120 becomes 20 01 00 00. A null script is sent as length 0 and is not refused.
TEST_F(StoreTest, InitPreRequestLayout) {
  Connect();
  struct Case {
    const char* what;
    const char* script;
    Bytes input;
    Bytes data;
  } cases[] = {
      {"with script and input", "S12", {0x01, 0x02, 0x03},
       {0x02, 0x00, 'P', '1', 0x03, 0x00, 'S', '1', '2', 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x20, 0x01, 0x00, 0x00}},
      {"null script, no input", nullptr, {},
       {0x02, 0x00, 'P', '1', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{false, 0, {0xA0, 0xA1}});
    std::uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    std::uint32_t outLen = 0x120;  // more room than out has; the terminal keeps to its reply
    ASSERT_EQ(0, ea_card_initpre(&obj, "P1", c.script, c.input.empty() ? nullptr : c.input.data(),
                                 static_cast<std::uint32_t>(c.input.size()), out, &outLen));
    EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x09, c.data), Last().raw);
    // outLen works both ways: it goes in as the room, which is sent to the terminal, and comes
    // back as the length of the reply data.
    EXPECT_EQ(2u, outLen);
    EXPECT_EQ((Bytes{0xA0, 0xA1, 0xEE}), Bytes(out, out + 3));
  }
}

TEST_F(StoreTest, RunAndExitPreRequestLayout) {
  Connect();
  std::uint8_t out[8];
  std::uint32_t outLen = 8;
  // Null input is accepted as long as its length is 0. Nothing is queued here, so the simulated
  // terminal answers with success and no data, and outLen drops from 8 to 0.
  ASSERT_EQ(0, ea_card_runpre(&obj, nullptr, 0, out, &outLen));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x0A, {0, 0, 0, 0, 0x08, 0, 0, 0}), Last().raw);
  EXPECT_EQ(0u, outLen);

  const std::uint8_t input[] = {0xDE, 0xAD};
  // Four different bytes make the order visible in the frame: 04 03 02 01. The room is sent even
  // though out is null.
  outLen = 0x01020304;
  ASSERT_EQ(0, ea_card_runpre(&obj, input, 2, nullptr, &outLen));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x0A, {2, 0, 0, 0, 0xDE, 0xAD, 0x04, 0x03, 0x02, 0x01}),
            Last().raw);

  // With out null the length stays as it was, also when the reply carries data.
  terminal.QueueReply(TerminalReply{false, 0, {1, 2, 3}});
  outLen = 0x40;
  ASSERT_EQ(0, ea_card_exitpre(&obj, nullptr, &outLen));
  EXPECT_EQ(SimTerminal::RequestFrame(0xF3, 0xA1, 0x0B, {0x40, 0, 0, 0}), Last().raw);
  EXPECT_EQ(0x40u, outLen);
}

// Here the cut fills the whole room, 4 bytes of 4, while a list that is cut leaves its last byte
// free. A returned length above the room passed in, 10 against 4, is how a caller learns that
// output was lost.
TEST_F(StoreTest, PreOutputBeyondTheRoomIsCutButItsLengthReported) {
  Connect();
  Bytes reply = Pattern(10);
  terminal.QueueReply(TerminalReply{false, 0, reply});
  std::uint8_t out[8];
  std::memset(out, 0xEE, sizeof out);
  std::uint32_t outLen = 4;
  ASSERT_EQ(0, ea_card_exitpre(&obj, out, &outLen));
  EXPECT_EQ(10u, outLen);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), Bytes(out, out + 4));
  EXPECT_EQ(Bytes(4, 0xEE), Bytes(out + 4, out + 8));
}

// For these three calls a negative reply returns its status and still fills out and outLen, so a
// caller can read the data after a non-zero return.
TEST_F(StoreTest, NegativePreRepliesStillDeliverTheirData) {
  Connect();
  const std::uint8_t input[] = {0x55};
  struct Case {
    const char* what;
    std::function<int(std::uint8_t*, std::uint32_t*)> call;
  } cases[] = {
      {"initpre", [&](std::uint8_t* o, std::uint32_t* l) { return ea_card_initpre(&obj, "P", "S", input, 1, o, l); }},
      {"runpre", [&](std::uint8_t* o, std::uint32_t* l) { return ea_card_runpre(&obj, input, 1, o, l); }},
      {"exitpre", [&](std::uint8_t* o, std::uint32_t* l) { return ea_card_exitpre(&obj, o, l); }},
  };
  // The status goes up by one per case, so a value left over from the previous call cannot pass
  // for the new one.
  std::uint16_t status = 0x6A80;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{true, status, {0x90, 0x91, 0x92}});
    std::uint8_t out[8] = {};
    std::uint32_t outLen = sizeof out;
    EXPECT_EQ(status, c.call(out, &outLen));
    EXPECT_EQ(status, obj.status);
    EXPECT_EQ(3u, outLen);
    EXPECT_EQ((Bytes{0x90, 0x91, 0x92, 0x00}), Bytes(out, out + 4));
    ++status;
  }
}

// The counterpart of the test above: for uploads, deletes and lists, the data of a negative reply
// is dropped, and neither out nor len is written. Both are shared by the cases and checked once
// after each loop.
TEST_F(StoreTest, NegativeStoreRepliesWriteNoOutput) {
  Connect();
  std::string path = WriteFile("f", {9});
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  std::uint32_t len = 77;
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"addpre", [&] { return ea_card_addpre(&obj, path.c_str(), "n", out, 0); }},
      {"addscript", [&] { return ea_card_addscript(&obj, path.c_str(), "n", out, 1); }},
      {"delpre", [&] { return ea_card_delpre(&obj, "n"); }},
      {"delscript", [&] { return ea_card_delscript(&obj, "n"); }},
      {"listpre", [&] { return ea_card_listpre(&obj, out, sizeof out, &len); }},
      {"listscript", [&] { return ea_card_listscript(&obj, out, sizeof out, &len); }},
  };
  std::uint16_t status = 0x0301;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{true, status, {0x01, 0x02}});
    EXPECT_EQ(status, c.call());
    EXPECT_EQ(status, obj.status);
    ++status;
  }
  EXPECT_EQ(Bytes(4, 0xEE), Bytes(out, out + 4));
  EXPECT_EQ(77u, len);

  // A refusal with status 0 returns 0 and still writes nothing.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal.QueueReply(TerminalReply{true, 0, {0x01, 0x02}});
    // Neither the return value nor the status tells this refusal from a success; only the
    // unchanged out and len do.
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(0, obj.status);
  }
  EXPECT_EQ(Bytes(4, 0xEE), Bytes(out, out + 4));
  EXPECT_EQ(77u, len);
}

TEST_F(StoreTest, PreRunRefusalsSendNothing) {
  Connect();
  std::uint8_t out[4];
  std::uint32_t outLen = 4;
  const std::uint8_t input[] = {1};
  // One more than two length bytes can express, so this is the shortest name that has to be
  // refused.
  std::string longName(65536, 'p');
  // A missing argument gives 0x3007, and an empty pre name counts as missing. A name that is too
  // long gives 0x4017, and input that no frame can hold gives 0x4012. The input array has one byte
  // while that last case claims 0xFFFFFFFF, so the length has to be refused before the input is
  // read.
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"init, null pre", [&] { return ea_card_initpre(&obj, nullptr, "S", input, 1, out, &outLen); }, 0x3007},
      {"init, empty pre", [&] { return ea_card_initpre(&obj, "", "S", input, 1, out, &outLen); }, 0x3007},
      {"init, null length", [&] { return ea_card_initpre(&obj, "P", "S", input, 1, out, nullptr); }, 0x3007},
      {"init, null input", [&] { return ea_card_initpre(&obj, "P", "S", nullptr, 1, out, &outLen); }, 0x3007},
      {"init, long pre", [&] { return ea_card_initpre(&obj, longName.c_str(), "S", input, 1, out, &outLen); }, 0x4017},
      {"init, long script", [&] { return ea_card_initpre(&obj, "P", longName.c_str(), input, 1, out, &outLen); }, 0x4017},
      {"run, null length", [&] { return ea_card_runpre(&obj, input, 1, out, nullptr); }, 0x3007},
      {"run, null input", [&] { return ea_card_runpre(&obj, nullptr, 3, out, &outLen); }, 0x3007},
      {"run, input beyond a frame", [&] { return ea_card_runpre(&obj, input, 0xFFFFFFFFu, out, &outLen); }, 0x4012},
      {"exit, null length", [&] { return ea_card_exitpre(&obj, out, nullptr); }, 0x3007},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, c.call());
  }
  // A refusal leaves the caller's length alone, so it still holds the room and not a reply length.
  EXPECT_EQ(4u, outLen);
  EXPECT_EQ(0, obj.status);
  EXPECT_EQ(1u, terminal.Requests().size());
}

// Connect is left out on purpose, so obj is still closed. The other arguments are valid, which
// leaves the object as the only reason to refuse.
TEST_F(StoreTest, ClosedObjectOrNoObject) {
  std::string path = WriteFile("f", {1});
  std::uint8_t out[4];
  std::uint32_t len = 4;
  obj.status = 0x0BAD;
  struct Case {
    const char* what;
    // The object is a parameter so that each call can run twice, once with the closed object and
    // once with null.
    std::function<int(card_obj*)> call;
  } cases[] = {
      {"addpre", [&](card_obj* o) { return ea_card_addpre(o, path.c_str(), "n", out, 0); }},
      {"addscript", [&](card_obj* o) { return ea_card_addscript(o, path.c_str(), "n", out, 0); }},
      {"delpre", [&](card_obj* o) { return ea_card_delpre(o, "n"); }},
      {"delscript", [&](card_obj* o) { return ea_card_delscript(o, "n"); }},
      {"listpre", [&](card_obj* o) { return ea_card_listpre(o, out, 4, &len); }},
      {"listscript", [&](card_obj* o) { return ea_card_listscript(o, out, 4, &len); }},
      {"initpre", [&](card_obj* o) { return ea_card_initpre(o, "P", nullptr, nullptr, 0, out, &len); }},
      {"runpre", [&](card_obj* o) { return ea_card_runpre(o, nullptr, 0, out, &len); }},
      {"exitpre", [&](card_obj* o) { return ea_card_exitpre(o, out, &len); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(0x4003, c.call(&obj));
    // The code is the same 0x4017 that a name beyond 16 bits gives, so it does not by itself
    // identify a null object.
    EXPECT_EQ(0x4017, c.call(nullptr));
  }
  // Even with an object at hand, the 0x4003 refusal is only returned and not stored in its status.
  EXPECT_EQ(0x0BAD, obj.status);
  EXPECT_EQ(0u, terminal.Requests().size());
}

}  // namespace
