// The plain layer end to end: handles made by its getters on simulated readers that run the
// device, card and script memory models, and the caller-buffer rule of its text results.
#include "krelvo/plain_layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "answer_from.h"
#include "attached.h"
#include "clocks.h"
#include "com_port_slot.h"
#include "common/commands.h"
#include "files.h"
#include "krelvo/serial_link.h"
#include "library_start.h"
#include "link_rig.h"
#include "loaded_library.h"
#include "log_capture.h"
#include "network_link.h"
#include "registries_internal.h"
#include "settings.h"
#include "sim/card_model.h"
#include "sim/device_model.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "sim/script_memory_model.h"

namespace {

using sim::Bytes;
using Clock = std::chrono::steady_clock;
using testlib::MsSince;

constexpr int kCom = 3;
constexpr const char* kLocal = "127.0.0.1";
constexpr const char* kScript = "Reset(@9600@)\n00A4040002A1B2($9000$)\nIccPowerDown()\n";
// The contact card's ATR in the card model.
constexpr const char* kAtr = "3B6500009C11010103";

// A caller's buffer: size bytes of 'x' behind a size that the call may change.
struct Buffer {
  // A size of zero or less gives only the spare byte, while length keeps the size as given.
  // Buffer(-1) holds one 'x' with length -1; Buffer(64) holds 65 bytes with length 64.
  explicit Buffer(int size) : bytes(static_cast<std::size_t>(size > 0 ? size : 0) + 1, 'x'), length(size) {}
  // Reads up to the first NUL, so use it only after a call that wrote a terminator.
  std::string Text() const { return std::string(bytes.data()); }
  // Covers the spare byte as well, so a write one past the stated size is seen, and so is a lone
  // terminator.
  bool Untouched() const {
    for (char c : bytes)
      if (c != 'x') return false;
    return true;
  }
  std::vector<char> bytes;  // one spare byte, never written, so Text() always ends
  int length;
};

// One reader on the test's link answering from the three models, in a folder that stands for
// the library's own (its KrelvoCfg.ini) and is the working folder (the compiler's temporary
// files).
class PlainTest : public testing::TestWithParam<Link> {
 protected:
  PlainTest() {
    EnsureAttached();
    SetModuleDirectory(folder_.path());
    std::filesystem::current_path(folder_.path());
    if (GetParam() == Link::Serial) reader_ = sim::Reader::OnSerial(folder_.path(), kCom);
    else if (GetParam() == Link::Udp) reader_ = sim::Reader::OnUdp();
    else reader_ = sim::Reader::OnTcp();
    reader_->SetResponder(testlib::AnswerFrom(device, cards, memory));
  }
  ~PlainTest() override {
    if (handle != nullptr) KV_ReleaseReader(handle);
    reader_.reset();
    g_Settings = saved_;
    std::filesystem::current_path(cwd_);
  }

  // The checks are here because a fatal gtest assertion cannot be used in a constructor. The count
  // is taken after Open(), so the requests the getter made itself stay out of Requests().
  void SetUp() override {
    ASSERT_TRUE(reader_->ok());
    handle = Open();
    ASSERT_NE(nullptr, handle);
    probed_ = reader_->RequestCount();
  }

  // The plain layer has no TCP getter: a TCP handle comes from the decorated one.
  Communicator* Open() {
    switch (GetParam()) {
      case Link::Serial: return KV_GetCOMCommunicator(kCom, 115200, 1000, 2000);
      case Link::Udp: return KV_GetUDPCommunicator(kLocal, reader_->port(), 1000, 2000);
      default: return GetTCPCommunicator(kLocal, reader_->port(), 1000, 2000);
    }
  }
  // The requests since the handle was made and probed.
  std::vector<sim::Request> Requests() const {
    auto all = reader_->Requests();
    return {all.begin() + static_cast<long>(probed_), all.end()};
  }
  std::vector<std::uint8_t> Commands() const {
    std::vector<std::uint8_t> commands;
    for (const auto& r : Requests()) commands.push_back(r.command);
    return commands;
  }
  std::string File(const std::string& name, const std::string& content) const {
    return testlib::WriteFile(folder_.path() + "/" + name, content);
  }
  sim::Reader& reader() { return *reader_; }

 private:
  // Members are built in the order they are declared: dir_ takes its path from folder_, so it must
  // come after it, and it is destroyed before it.
  sim::TempFolder folder_{"krplain"};
  sim::ComPortDir dir_{folder_.path()};
  std::filesystem::path cwd_ = std::filesystem::current_path();
  IniSettings saved_ = g_Settings;

 public:
  // The models outlive the reader that calls them.
  sim::DeviceModel device;
  sim::CardModel cards;
  sim::ScriptMemoryModel memory;

 private:
  std::unique_ptr<sim::Reader> reader_;
  std::size_t probed_ = 0;

 protected:
  // A test that releases the handle itself must set this to null, or the destructor would release
  // it a second time.
  Communicator* handle = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Links, PlainTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

TEST_P(PlainTest, ResetApduShutdownAndRelease) {
  LogCapture log;
  Buffer atr(64);
  EXPECT_EQ(0, KV_ResetCard(handle, atr.bytes.data(), &atr.length));
  EXPECT_EQ(kAtr, atr.Text());
  // The nine ATR bytes make 18 hex digits. The terminator is written but not counted in the
  // length.
  EXPECT_EQ(18, atr.length);
  EXPECT_STREQ(kAtr, handle->text.c_str());  // kept until the next text result

  // The four response bytes come back as eight hex digits, status bytes included.
  cards.SetResponder(sim::CardSlot::Contact, [](const Bytes&) { return Bytes{0x6F, 0x10, 0x90, 0x00}; });
  Buffer response(64);
  EXPECT_EQ(0, KV_CardApdu(handle, "00A4040002A1B2", response.bytes.data(), &response.length));
  EXPECT_EQ("6F109000", response.Text());
  EXPECT_EQ(8, response.length);

  EXPECT_EQ(0, KV_ShutdownCard(handle));
  EXPECT_FALSE(cards.Powered(sim::CardSlot::Contact));

  // Exactly three requests means that each operation sent a single frame, with no query before or
  // after it.
  const auto r = Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(sim::RequestFrame(255, CMD_ICC_RESET, {}), r[0].raw);
  // The first APDU of a new handle carries the sequence byte 6.
  EXPECT_EQ(sim::RequestFrame(255, CMD_ICC_APDU, {0x06, 0x00, 0xA4, 0x04, 0x00, 0x02, 0xA1, 0xB2}), r[1].raw);
  EXPECT_EQ(sim::RequestFrame(255, CMD_ICC_POWER_DOWN, {}), r[2].raw);
  // Operations that succeed must leave no line in the log.
  EXPECT_TRUE(log.Lines().empty());

  EXPECT_EQ(0, KV_ReleaseReader(handle));
  handle = nullptr;
  // The proof of release depends on the link: the COM slot must hold no open port, and for UDP and
  // TCP the reference count of this address and port must read -1.
  if (GetParam() == Link::Serial) {
    EXPECT_EQ(platform::kInvalidSerial, GetCOMHandle(kCom));
  } else if (GetParam() == Link::Udp) {
    EXPECT_EQ(-1, UdpReferenceCount(kLocal, reader().port()));
  } else if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-1, TcpReferenceCount(kLocal, reader().port()));
  }
}

TEST_P(PlainTest, ContactlessResetIsTheContactCommandWithInterfaceB) {
  Buffer atr(64);
  EXPECT_EQ(0, KV_ResetCard_RF(handle, atr.bytes.data(), &atr.length));
  EXPECT_EQ(kAtr, atr.Text());
  ASSERT_EQ(1u, Requests().size());
  // The three data bytes are the whole difference on the wire, since KV_ResetCard sends the same
  // command with no data.
  EXPECT_EQ(sim::RequestFrame(255, CMD_ICC_RESET, {0x02, 0x00, 0x00}), Requests()[0].raw);
}

// The text is copied when it fits with its terminator; else -12 and the buffer as it was.
TEST_P(PlainTest, TextResultsGoIntoTheCallersBufferOnlyWhenTheyFit) {
  // Ten ATR bytes make a text of 20 digits, so for the reset the refused sizes below are 0, -1, 19
  // and 20, and the accepted ones 21 and 30.
  cards.SetAtr(sim::CardSlot::Contact, {0x3B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09});
  cards.SetResponder(sim::CardSlot::Contact, [](const Bytes&) { return Bytes{0x6F, 0x10, 0x90, 0x00}; });
  // The batch operations return the model's result code, here 7, when they succeed, and the text
  // carries only the bytes 90 00.
  memory.SetBatchResult(7, {0x90, 0x00});
  // Brings the four calls to one shape, buffer and size, so that the same size checks run on all
  // of them.
  struct Operation {
    const char* name;
    std::function<int(char*, int*)> call;
    int result;
    std::string text;
  };
  const Operation operations[] = {
      {"KV_ResetCard", [&](char* b, int* n) { return KV_ResetCard(handle, b, n); }, 0, "3B010203040506070809"},
      {"KV_CardApdu", [&](char* b, int* n) { return KV_CardApdu(handle, "00B0000002", b, n); }, 0, "6F109000"},
      {"KV_StartBatch", [&](char* b, int* n) { return KV_StartBatch(handle, b, n, 1, 5000); }, 7, "9000"},
      {"KV_TableBatchExC", [&](char* b, int* n) { return KV_TableBatchExC(handle, b, n, 2, 5000, 1); }, 7, "9000"},
  };
  for (const auto& op : operations) {
    const int n = static_cast<int>(op.text.size());
    // Size n holds the digits but not the terminator, so it is refused like the smaller ones. For
    // "9000" the sizes are 0, -1, 3 and 4.
    for (int size : {0, -1, n - 1, n}) {
      Buffer small(size);
      EXPECT_EQ(-12, op.call(small.bytes.data(), &small.length)) << op.name << " size " << size;
      EXPECT_EQ(size, small.length) << op.name << " size " << size;
      EXPECT_TRUE(small.Untouched()) << op.name << " size " << size;
    }
    // No buffer or no size is no room.
    Buffer none(n + 1);
    // The size is large enough here, so only the missing buffer can be the cause.
    EXPECT_EQ(-12, op.call(nullptr, &none.length)) << op.name;
    EXPECT_EQ(n + 1, none.length) << op.name;
    EXPECT_EQ(-12, op.call(none.bytes.data(), nullptr)) << op.name;
    EXPECT_TRUE(none.Untouched()) << op.name;
    for (int size : {n + 1, n + 10}) {
      Buffer fits(size);
      EXPECT_EQ(op.result, op.call(fits.bytes.data(), &fits.length)) << op.name << " size " << size;
      EXPECT_EQ(op.text, fits.Text()) << op.name << " size " << size;
      EXPECT_EQ(n, fits.length) << op.name << " size " << size;
      // Index n + 1 exists for both sizes because of the spare byte. With size n + 1 it is the
      // spare byte itself.
      EXPECT_EQ('x', fits.bytes[static_cast<std::size_t>(n) + 1]) << op.name << ": only text and terminator";
    }
  }
}

// A failed reset or APDU still hands back the text the operation left; -12 takes the place of
// its code when that text does not fit.
TEST_P(PlainTest, FailedCardOperationsCopyTheirText) {
  // The reset returns -4 for this two-byte ATR, yet its text "1234" is there. Size 5 just holds it
  // with the terminator; size 4 does not, and then -12 hides the -4.
  cards.SetAtr(sim::CardSlot::Contact, {0x12, 0x34});
  Buffer atr(5);
  EXPECT_EQ(-4, KV_ResetCard(handle, atr.bytes.data(), &atr.length));
  EXPECT_EQ("1234", atr.Text());
  EXPECT_EQ(4, atr.length);
  Buffer tight(4);
  EXPECT_EQ(-12, KV_ResetCard(handle, tight.bytes.data(), &tight.length));
  EXPECT_TRUE(tight.Untouched());

  // A reader that answers with the sequence byte and one status byte only.
  cards.Refuse(CMD_ICC_APDU, 0, {0x06, 0x6A});
  Buffer response(16);
  EXPECT_EQ(-4, KV_CardApdu(handle, "00A40400", response.bytes.data(), &response.length));
  // Once the sequence byte is taken off, only 6A is left, and the text still has four digits.
  EXPECT_EQ("006A", response.Text());
  EXPECT_EQ(4, response.length);
  // An APDU refused before sending leaves the text empty: the old one must not come back.
  const std::size_t sent = Requests().size();
  // The text stands for 289 bytes. Here -12 is the operation's own code and not a lack of room:
  // length is still 4 from the call before, enough for the empty text, and it becomes 0 because
  // that text was copied.
  EXPECT_EQ(-12, KV_CardApdu(handle, std::string(2 * 289, 'A').c_str(), response.bytes.data(), &response.length));
  EXPECT_EQ(0, response.length);
  EXPECT_EQ("", response.Text());
  // An unchanged count shows that the refusal came before anything was sent.
  EXPECT_EQ(sent, Requests().size());
}

TEST_P(PlainTest, BatchesPassTheirArgumentsAndLeaveTheBufferOnFailure) {
  memory.SetBatchResult(0x0102, {0x90, 0x00, 0x6A, 0x82});
  Buffer result(32);
  // 0xABCD fills two bytes of the request, high byte first: AB CD. The result 0x0102 is the code
  // set in the model.
  EXPECT_EQ(0x0102, KV_StartBatch(handle, result.bytes.data(), &result.length, 0xABCD, 5000));
  EXPECT_EQ("90006A82", result.Text());
  EXPECT_EQ(8, result.length);
  // One start, one state query and one result fetch: the model reports the batch as finished at
  // the first query.
  EXPECT_EQ((std::vector<std::uint8_t>{CMD_BATCH_START, CMD_BATCH_STATE, CMD_BATCH_RESULT}), Commands());
  EXPECT_EQ(sim::RequestFrame(255, CMD_BATCH_START, {0x01, 0xAB, 0xCD}), Requests()[0].raw);

  // Marks where the second batch begins in the list, so its start frame is at r[before] whatever
  // the first batch sent.
  const std::size_t before = Requests().size();
  Buffer table(32);
  // The table number 0x2C takes one byte and 0x1234 two, high byte first, so the data after the
  // leading 01 is 2C 12 34.
  EXPECT_EQ(0x0102, KV_TableBatchExC(handle, table.bytes.data(), &table.length, 0x2C, 5000, 0x1234));
  EXPECT_EQ("90006A82", table.Text());
  const auto r = Requests();
  ASSERT_EQ(before + 3, r.size());
  EXPECT_EQ(sim::RequestFrame(255, CMD_TABLE_BATCH_START, {0x01, 0x2C, 0x12, 0x34}), r[before].raw);
  EXPECT_EQ(CMD_BATCH_RESULT, r.back().command);

  // A refused start: its code, the caller's buffer and size as they were, the old text gone.
  memory.Refuse(CMD_BATCH_START, 0x01);
  memory.Refuse(CMD_TABLE_BATCH_START, 0x01);
  // One buffer serves both calls, because a failed batch, unlike a failed reset or APDU, copies
  // nothing.
  Buffer kept(32);
  EXPECT_EQ(-4, KV_StartBatch(handle, kept.bytes.data(), &kept.length, 1, 5000));
  EXPECT_EQ(-4, KV_TableBatchExC(handle, kept.bytes.data(), &kept.length, 1, 5000, 1));
  EXPECT_EQ(32, kept.length);
  EXPECT_TRUE(kept.Untouched());
  // The text of the two good batches above must be cleared from the handle as well, or a caller
  // could take it for the result of the failed one.
  EXPECT_STREQ("", handle->text.c_str());
}

TEST_P(PlainTest, Slow_BatchWaitEndsAtTheCallersLimit) {
  // The state queries go unanswered for good, so only the 2500 ms given in the call can end the
  // wait.
  memory.SetBatchSilentQueries(sim::ScriptMemoryModel::kForever);
  const struct {
    const char* name;
    std::function<int(Buffer&)> call;
  } forms[] = {
      {"KV_StartBatch", [&](Buffer& b) { return KV_StartBatch(handle, b.bytes.data(), &b.length, 1, 2500); }},
      {"KV_TableBatchExC",
       [&](Buffer& b) { return KV_TableBatchExC(handle, b.bytes.data(), &b.length, 1, 2500, 1); }},
  };
  for (const auto& form : forms) {
    Buffer result(32);
    // Taken anew for each form, so the second is not credited with the time the first one spent.
    const auto start = Clock::now();
    EXPECT_EQ(-1, form.call(result)) << form.name;
    EXPECT_GE(MsSince(start), 2500) << form.name;
    EXPECT_LT(MsSince(start), 25000) << form.name;  // the last state query runs past it
    EXPECT_EQ(32, result.length) << form.name;
    EXPECT_TRUE(result.Untouched()) << form.name;
  }
  // After a wait that ran out, no result may be fetched, by either form.
  for (const auto& r : Requests()) EXPECT_NE(CMD_BATCH_RESULT, r.command);
}

// The APDU waits 7000 ms for its answer whatever the handle's own time limit is.
TEST_P(PlainTest, Slow_ApduKeepsItsOwnTimeLimit) {
  // The answer comes 2500 ms after the acknowledge: too late for the 1000 ms set here, but well
  // within 7000 ms. The call would fail if it used the handle's limit.
  handle->responseTimeout = 1000;
  // Replaces the responder that asks the models. From here on only the APDU gets an answer.
  reader().SetResponder([](const sim::Request& r) {
    if (r.command != CMD_ICC_APDU) return sim::Reaction{};
    // The first data byte is sent back because the answer must carry the sequence byte of its own
    // request.
    sim::Reaction late = sim::AckThenAnswer(0, {r.data.at(0), 0x90, 0x00}, 2500);
    return late;
  });
  Buffer response(16);
  EXPECT_EQ(0, KV_CardApdu(handle, "0084000008", response.bytes.data(), &response.length));
  EXPECT_EQ("9000", response.Text());
}

TEST_P(PlainTest, LoadScriptErasesThenDownloads) {
  const std::string path = File("script.txt", kScript);
  EXPECT_EQ(0, KV_LoadScript(handle, path.c_str()));
  EXPECT_EQ((std::vector<std::uint8_t>{CMD_SCRIPT_CLEAR, CMD_SCRIPT_BODY, CMD_SCRIPT_HEAD}), Commands());
  for (const auto& r : Requests()) EXPECT_EQ(255, r.address);
  EXPECT_EQ(1, memory.Erases());
  EXPECT_FALSE(memory.Script().body.empty());
  EXPECT_EQ(3u * 16, memory.Script().head.size());  // one record a line
  EXPECT_STREQ(path.c_str(), handle->scriptPath.c_str());
  // The erase forgets the path, so the same script goes down again.
  EXPECT_EQ(0, KV_LoadScript(handle, path.c_str()));
  EXPECT_EQ(6u, Requests().size());

}

// A file that cannot be used is found out before the erase: the reader keeps its script.
TEST_P(PlainTest, LoadScriptOfAnUnusableFileSendsNothing) {
  const std::string path = File("script.txt", kScript);
  ASSERT_EQ(0, KV_LoadScript(handle, path.c_str()));
  const auto held = memory.Script();
  const struct {
    const char* name;
    std::string path;
    int result;
  } cases[] = {
      {"missing", path + ".missing", -8},
      {"empty", File("empty.txt", ""), -8},
      {"bad third line", File("bad.txt", "Reset()\nIccPowerDown()\n00A4(\n"), 3},
      {"no path", "", -8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, KV_LoadScript(handle, c.path.c_str())) << c.name;
    EXPECT_EQ(3u, Requests().size()) << c.name;
  }
  EXPECT_EQ(-8, KV_LoadScript(handle, nullptr));
  EXPECT_EQ(3u, Requests().size());
  EXPECT_EQ(1, memory.Erases());
  EXPECT_EQ(held.body, memory.Script().body);
  EXPECT_EQ(held.head, memory.Script().head);
  // Still what the area holds, so the pointer forms may skip it.
  EXPECT_STREQ(path.c_str(), handle->scriptPath.c_str());
}

TEST_P(PlainTest, LoadScriptStopsAtAFailedErase) {
  memory.Refuse(CMD_SCRIPT_CLEAR, 0x01);
  EXPECT_EQ(-4, KV_LoadScript(handle, File("script.txt", kScript).c_str()));
  // The failed erase is the only request, so nothing of the new script reaches the reader.
  EXPECT_EQ((std::vector<std::uint8_t>{CMD_SCRIPT_CLEAR}), Commands());
  EXPECT_TRUE(memory.Script().body.empty());
}

TEST_P(PlainTest, TablesAndPps) {
  const std::string path = File("script.txt", kScript);
  EXPECT_EQ(0, KV_LoadTableScriptFileC(handle, 5, path.c_str()));
  EXPECT_FALSE(memory.Table(5).body.empty());
  // Table 5 is accepted above with the same file, so the -15 is due to the table number alone.
  EXPECT_EQ(-15, KV_LoadTableScriptFileC(handle, 74, path.c_str()));
  // Counted after the downloads, so only the two erases and the PPS below add to it.
  const std::size_t before = Requests().size();
  EXPECT_EQ(0, KV_EraseTableC(handle, 5));
  EXPECT_EQ(sim::RequestFrame(255, CMD_TABLE_ERASE, {5}), Requests().back().raw);
  EXPECT_EQ(1, memory.TableErases(5));
  // The refused erase was still sent, so it counts among the three requests checked at the end.
  memory.Refuse(CMD_TABLE_ERASE, 0x02);
  EXPECT_EQ(-4, KV_EraseTableC(handle, 5));

  EXPECT_EQ(0, KV_CardPPs(handle, 0x13));
  EXPECT_EQ(0x13, Requests().back().data.at(0));
  EXPECT_EQ(255, Requests().back().address);
  EXPECT_EQ(before + 3, Requests().size());
  for (const auto& r : Requests()) EXPECT_EQ(255, r.address);
}

// A handle that is not connected, and no handle at all, give the operations' own codes and
// send nothing; the text results copy the empty text.
TEST(PlainChecks, HandlesWithoutALink) {
  EnsureAttached();
  sim::TempFolder folder{"krplainchecks"};
  const std::string script = folder.File("script.txt");
  std::ofstream(script) << kScript;
  Communicator unlinked;
  // The cast gives both list elements the same type, which the loop needs to deduce the list.
  for (Communicator* comm : {&unlinked, static_cast<Communicator*>(nullptr)}) {
    const char* which = comm == nullptr ? "null" : "not connected";
    // Even the empty text needs one byte for its terminator, so at size 0 the -12 takes the place
    // of the operation's -2.
    Buffer empty(0);
    EXPECT_EQ(-12, KV_ResetCard(comm, empty.bytes.data(), &empty.length)) << which;
    EXPECT_TRUE(empty.Untouched()) << which;
    const struct {
      const char* name;
      std::function<int(char*, int*)> call;
      int result;
    } texts[] = {
        {"KV_ResetCard", [&](char* b, int* n) { return KV_ResetCard(comm, b, n); }, -2},
        {"KV_ResetCard_RF", [&](char* b, int* n) { return KV_ResetCard_RF(comm, b, n); }, -2},
        {"KV_CardApdu", [&](char* b, int* n) { return KV_CardApdu(comm, "00A40400", b, n); }, -1},
    };
    for (const auto& t : texts) {
      // One byte is just enough: the operation's own code comes through, length becomes 0 and the
      // byte is the terminator.
      Buffer one(1);
      EXPECT_EQ(t.result, t.call(one.bytes.data(), &one.length)) << which << " " << t.name;
      EXPECT_EQ(0, one.length) << which << " " << t.name;
      EXPECT_EQ('\0', one.bytes[0]) << which << " " << t.name;
    }
    // The batches copy no text when they fail, so here the size stays 16 and the buffer keeps its
    // 'x' bytes.
    Buffer kept(16);
    EXPECT_EQ(-2, KV_StartBatch(comm, kept.bytes.data(), &kept.length, 1, 100)) << which;
    EXPECT_EQ(-2, KV_TableBatchExC(comm, kept.bytes.data(), &kept.length, 1, 100, 1)) << which;
    EXPECT_EQ(16, kept.length) << which;
    EXPECT_TRUE(kept.Untouched()) << which;
    EXPECT_EQ(-2, KV_ShutdownCard(comm)) << which;
    EXPECT_EQ(-2, KV_LoadScript(comm, script.c_str())) << which;
    EXPECT_EQ(-2, KV_CardPPs(comm, 0x11)) << which;
    EXPECT_EQ(-2, KV_EraseTableC(comm, 1)) << which;
    EXPECT_EQ(-2, KV_LoadTableScriptFileC(comm, 1, script.c_str())) << which;
    EXPECT_EQ(-2, KV_ReleaseReader(comm)) << which;
  }
}

TEST(PlainChecks, GettersGiveNullWithoutAReader) {
  EnsureAttached();
  sim::TempFolder folder{"krplainnone"};
  sim::ComPortDir dir{folder.path()};
  SetModuleDirectory(folder.path());
  EXPECT_EQ(nullptr, KV_GetCOMCommunicator(kCom, 115200, 1000, 1000));  // no COM3 in the folder
  EXPECT_EQ(nullptr, KV_GetUDPCommunicator(nullptr, 5000, 1000, 1000));
  // A getter that fails must leave nothing registered. The list is shared by the whole process, so
  // this also relies on earlier tests having released their handles.
  EXPECT_TRUE(CommunicatorList->empty());
}

// The library as a host loads it, reached through the plain names alone.
TEST(PlainLoaded, UndecoratedNamesDriveAReader) {
  sim::TempFolder folder{"krplainload"};
  // The models are declared before the reader, so they are destroyed after it; its responder holds
  // references to them.
  sim::CardModel cards;
  sim::DeviceModel device;
  auto reader = sim::Reader::OnUdp();
  ASSERT_TRUE(reader->ok());
  reader->SetResponder([&](const sim::Request& r) {
    if (auto x = device.Handle(r)) return *x;
    if (auto y = cards.Handle(r)) return *y;
    return sim::Reaction{};
  });
  const std::string path = folder.path() + "/" + testlib::LibraryFileName("krelvo");
  // Loading a copy makes the temporary folder the library's own folder, so no settings file from
  // the build folder can change the test.
  std::filesystem::copy_file(KRELVO_LIBRARY, path);
  testlib::LoadedLibrary lib(path);
  ASSERT_TRUE(lib.ok()) << lib.error();

  using GetUdp = void*(PLATFORM_STDCALL*)(const char*, int, int, int);
  using Reset = int(PLATFORM_STDCALL*)(void*, char*, int*);
  using Apdu = int(PLATFORM_STDCALL*)(void*, const char*, char*, int*);
  using Release = int(PLATFORM_STDCALL*)(void*);
  auto getUdp = lib.Function<GetUdp>("KV_GetUDPCommunicator");
  auto reset = lib.Function<Reset>("KV_ResetCard");
  auto apdu = lib.Function<Apdu>("KV_CardApdu");
  // KV_ShutdownCard takes and returns the same types as KV_ReleaseReader, so it shares that
  // pointer type.
  auto shutdown = lib.Function<Release>("KV_ShutdownCard");
  auto release = lib.Function<Release>("KV_ReleaseReader");
  ASSERT_TRUE(getUdp && reset && apdu && shutdown && release);
  // These are only looked up, not called.
  for (const char* name : {"KV_GetCOMCommunicator", "KV_ResetCard_RF", "KV_LoadScript", "KV_StartBatch",
                           "KV_CardPPs", "KV_EraseTableC", "KV_LoadTableScriptFileC", "KV_TableBatchExC"})
    EXPECT_NE(nullptr, lib.Symbol(name)) << name;

  void* h = getUdp(kLocal, reader->port(), 1000, 1000);
  ASSERT_NE(nullptr, h);
  char text[64];
  int length = sizeof text;
  EXPECT_EQ(0, reset(h, text, &length));
  EXPECT_STREQ(kAtr, text);
  EXPECT_EQ(18, length);
  // The call above left 18 here. The variable takes the room in and brings the text length out, so
  // it must be set again before each call.
  length = sizeof text;
  EXPECT_EQ(0, apdu(h, "0084000008", text, &length));
  EXPECT_STREQ("9000", text);
  EXPECT_EQ(0, shutdown(h));
  EXPECT_EQ(0, release(h));
  const auto r = reader->Requests();
  ASSERT_GE(r.size(), 3u);
  // Counted from the end, because the list also holds what the getter sent. The shutdown is the
  // last request and the APDU the one before it; the release sends nothing.
  EXPECT_EQ(sim::RequestFrame(255, CMD_ICC_APDU, {0x06, 0x00, 0x84, 0x00, 0x00, 0x08}), r[r.size() - 2].raw);
}

}  // namespace
