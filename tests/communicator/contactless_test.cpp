// Contactless card operations against the simulated reader, on each link.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "answer_from.h"
#include "common/commands.h"
#include "common/hex.h"
#include "krelvo/contactless.h"
#include "link_rig.h"
#include "log_capture.h"
#include "sim/contactless_model.h"

namespace {

using sim::Bytes;
using Model = sim::ContactlessModel;

constexpr int kMac = 1;
const Bytes kKey = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
// Takes the place of the key that is not in use in an authentication request, which has room for
// both.
const Bytes kFiller(6, 0x00);

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counts up from first, so a lost or shifted byte is noticed in a comparison; Sequence(3, 0x70) is
// 70 71 72. The cast lets it wrap from FF to 00.
Bytes Sequence(int count, std::uint8_t first = 0) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<std::uint8_t>(first + i));
  return b;
}

std::string Hex(const Bytes& b) { return HexText(b.data(), static_cast<int>(b.size())); }

class ContactlessTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    rig.reader->SetResponder(testlib::AnswerFrom(model));
  }

  Communicator* comm() { return &rig.comm; }
  // The next request gets this answer, ahead of the model.
  void Answer(std::uint8_t status, const Bytes& data) { rig.reader->Queue(sim::AckThenAnswer(status, data)); }
  // Puts a known value into the last contactless error through a refused sleep.
  void SetLastError(std::uint8_t value) {
    // A single data byte in answer to a sleep request counts as the reason for a refusal and is
    // stored as the last error. This sends a request and writes a log line, so a test that counts
    // either must start counting after it.
    Answer(0, {value});
    ASSERT_EQ(-4, CardSleep_RF(comm(), kMac));
    ASSERT_EQ(value, GetLastErr_RF());
  }
  Bytes LastRequest() const {
    auto r = rig.reader->Requests();
    return r.empty() ? Bytes{} : r.back().raw;
  }
  std::vector<std::string> Lines(std::initializer_list<std::string> messages) const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(rig.Prefix() + m);
    return out;
  }

  LinkRig rig{GetParam()};
  Model model;
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, ContactlessTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// ---- requests on the wire --------------------------------------------------------------

TEST_P(ContactlessTest, RequestFramesOnTheWire) {
  Bytes block(16), value = {0x10, 0x20, 0x30, 0x40}, page = {0x51, 0x52, 0x53, 0x54};
  for (int i = 0; i < 16; ++i) block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xF0 - i);
  unsigned char buffer[16];
  Krelvo::string text;
  // The authentication request has room for two keys: block, key type, key A, key B. Type 0x60
  // puts the key first and the filler behind it, 0x61 the other way round.
  struct Case {
    const char* name;
    std::function<int()> call;
    std::uint8_t command;
    Bytes data;
  };
  // Each answer is queued, so the model's rules do not matter here: only the request does.
  const std::vector<Case> cases = {
      {"uid", [&] { return GetCommUID(comm(), text, 7); }, CMD_RF_CARD_INFO, {}},
      {"ats", [&] { return GetCommATS(comm(), text, 7); }, CMD_RF_RESET, {}},
      {"active", [&] { return ActiveCard_RF(comm(), text, 7); }, CMD_CARD_DETECT, {}},
      {"sleep", [&] { return CardSleep_RF(comm(), 7); }, CMD_APDU_B, {}},
      {"shutdown", [&] { return Shutdown_RF(comm(), 7); }, CMD_ICC_POWER_DOWN, {}},
      {"auth A", [&] { return LoadCodeConfirm_RF(comm(), 9, 0x60, kKey.data(), text, 7); }, CMD_RF_AUTH,
       Cat({{9, 0x60}, kKey, kFiller})},
      {"auth B", [&] { return LoadCodeConfirm_RF(comm(), 9, 0x61, kKey.data(), text, 7); }, CMD_RF_AUTH,
       Cat({{9, 0x61}, kFiller, kKey})},
      {"read", [&] { return ReadBlockData_RF(comm(), 0x3F, buffer, 7); }, CMD_RF_READ_BLOCK, {0x3F}},
      {"write", [&] { return WriteBlockData_RF(comm(), 5, block.data(), 7); }, CMD_RF_CARD_INFO,
       Cat({{5}, block})},
      {"init", [&] { return InitBlockData_RF(comm(), 6, value.data(), 7); }, CMD_RF_RESET, Cat({{6}, value})},
      {"purse", [&] { return EPurseCount_RF(comm(), 0xC1, 0x06, value.data(), 7); }, CMD_RF_APDU,
       Cat({{0xC1, 0x06}, value})},
      {"modify", [&] { return ModifyCode_RF(comm(), 7, block.data(), 7); }, CMD_RF_MODIFY_CODE, Cat({{7}, block})},
      {"mode 0", [&] { return Transmit_Men_Reg_RF(comm(), 6, 0, 7); }, CMD_RF_MEM_REG_0, {6}},
      {"mode 1", [&] { return Transmit_Men_Reg_RF(comm(), 6, 1, 7); }, CMD_RF_MEM_REG_1, {6}},
      {"ul read", [&] { return ReadUltralightPage_RF(comm(), 15, buffer, 7); }, CMD_UL_READ_PAGE, {15}},
      {"ul write", [&] { return WriteUltralightPage_RF(comm(), 15, page.data(), 7); }, CMD_UL_WRITE_PAGE,
       Cat({{15}, page})},
  };
  // Some operations share a command and differ by their data. CMD_RF_CARD_INFO without data asks
  // for the card's identity, but with a block number and 16 bytes it writes a block; CMD_RF_RESET
  // without data fetches the ATS, but with five bytes it sets up a value. So the data has to be
  // compared along with the command: a write that lost its data would turn into a query.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = rig.reader->RequestCount();
    // One answer for one call. The results are not looked at, since an empty answer is a refusal
    // for some of these operations, such as the reads.
    Answer(0, {});
    c.call();
    ASSERT_EQ(before + 1, rig.reader->RequestCount());
    EXPECT_EQ(sim::RequestFrame(7, c.command, c.data), LastRequest());
  }
  // One frame spelled out: C0, machine number, command, no data, CRC, C1.
  const Bytes sleep = rig.reader->Requests()[3].raw;
  // Index 3 is the "sleep" row, the fourth in the table, so moving rows there changes which frame
  // is looked at here.
  ASSERT_EQ(8u, sleep.size());
  EXPECT_EQ((Bytes{0xC0, 0x07, 0x06, 0x00, 0x00}), Bytes(sleep.begin(), sleep.begin() + 5));
  // The CRC covers the five bytes in front of it, start byte included, and is sent high byte
  // first.
  const std::uint16_t crc = sim::ReaderCrc(sleep.data(), 5);
  EXPECT_EQ((Bytes{static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc), 0xC1}),
            Bytes(sleep.begin() + 5, sleep.end()));
}

// ---- against the simulated card ------------------------------------------------------------

TEST_P(ContactlessTest, IdentifiesTheCardInTheField) {
  model.SetIdentity(0xA2, {0x00, 0x44}, 0x20, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  model.SetAts({0x78, 0x80, 0x70, 0x02});
  Krelvo::string text("stale");
  EXPECT_EQ(0, GetCommUID(comm(), text, kMac));
  EXPECT_EQ("04112233445566", text);
  EXPECT_EQ(0, GetCommATQA(comm(), text, kMac));
  EXPECT_EQ("0044", text);
  EXPECT_EQ(0, GetCommSAK(comm(), text, kMac));
  EXPECT_EQ("20", text);
  EXPECT_EQ(0, GetCommCardType(comm(), text, kMac));
  EXPECT_EQ("A2", text);
  EXPECT_EQ(0, GetCommATS(comm(), text, kMac));
  EXPECT_EQ("78807002", text);
  EXPECT_EQ(0, ActiveCard_RF(comm(), text, kMac));
  // The parts stand one behind the other: card type A2, ATQA 0044, SAK 20, UID length 07 and the
  // UID, 12 bytes in all.
  EXPECT_EQ("A2004420" "07" "04112233445566", text);

  model.InsertTypeB();
  EXPECT_EQ(0, GetCommUID(comm(), text, kMac));
  EXPECT_EQ("B1B2B3B4", text);
  EXPECT_EQ(0, GetCommCardType(comm(), text, kMac));
  EXPECT_EQ("BB", text);
  // A type B card has no ATQA to give. The result is -4 with an empty text, but no log line is
  // written.
  EXPECT_EQ(-4, GetCommATQA(comm(), text, kMac));
  EXPECT_EQ("", text);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_P(ContactlessTest, BlocksKeysAndValuesOnTheCard) {
  Krelvo::string text;
  const Bytes transport(6, 0xFF);
  // The temporary buffer lives until the end of the full expression, so its pointer is valid for
  // the whole call.
  EXPECT_EQ(-4, ReadBlockData_RF(comm(), 4, Bytes(16).data(), kMac));  // not authenticated yet
  EXPECT_EQ(RF_ERR_NO_DETAIL, GetLastErr_RF());

  // Blocks 4 to 7 make up sector 1, so this one authentication through block 4 covers the work on
  // blocks 5, 6 and 7 that follows.
  ASSERT_EQ(0, LoadCodeConfirm_RF(comm(), 4, RF_KEY_A, transport.data(), text, kMac));
  EXPECT_EQ("1A2B3C4D", text);
  const Bytes data = Sequence(16, 0x30);
  ASSERT_EQ(0, WriteBlockData_RF(comm(), 5, const_cast<unsigned char*>(data.data()), kMac));
  unsigned char buffer[16] = {};
  ASSERT_EQ(0, ReadBlockData_RF(comm(), 5, buffer, kMac));
  EXPECT_EQ(data, Bytes(buffer, buffer + 16));

  // 1000 in, 250 off, the result transferred into another block of the sector.
  unsigned char thousand[4] = {0xE8, 0x03, 0x00, 0x00}, quarter[4] = {0xFA, 0x00, 0x00, 0x00};
  // Values are sent low byte first: E8 03 00 00 is 0x03E8, which is 1000.
  ASSERT_EQ(0, InitBlockData_RF(comm(), 6, thousand, kMac));
  EXPECT_EQ(1000, model.Value(6));
  // The decrement works on the card's register and leaves block 6 as it is. Mode 1 then stores the
  // register in the named block, so block 4 gets 1000 - 250 = 750; mode 0 loads the named block
  // into the register, which becomes 1000 again.
  ASSERT_EQ(0, EPurseCount_RF(comm(), Model::kDecrement, 6, quarter, kMac));
  ASSERT_EQ(0, Transmit_Men_Reg_RF(comm(), 4, 1, kMac));
  EXPECT_EQ(750, model.Value(4));
  EXPECT_EQ(1000, model.Value(6));
  ASSERT_EQ(0, Transmit_Men_Reg_RF(comm(), 6, 0, kMac));
  EXPECT_EQ(1000, model.Register());
  // A block that holds no value: the card's detail byte comes back as the last error.
  EXPECT_EQ(-4, EPurseCount_RF(comm(), Model::kIncrement, 5, quarter, kMac));
  EXPECT_EQ(Model::kErrNotValueBlock, GetLastErr_RF());

  // New keys for sector 1: the old key A is refused afterwards, the new key B is taken.
  const Bytes keyB = {0x0B, 0x1B, 0x2B, 0x3B, 0x4B, 0x5B};
  const Bytes trailer = Cat({kKey, {0xFF, 0x07, 0x80, 0x69}, keyB});
  // Block 7 is the last of the sector and holds both keys: six bytes of key A, four bytes between,
  // six of key B. Once it is written the transport key no longer opens the sector, so the steps
  // below need the new keys.
  ASSERT_EQ(0, ModifyCode_RF(comm(), 7, const_cast<unsigned char*>(trailer.data()), kMac));
  EXPECT_EQ(kKey, model.KeyA(1));
  EXPECT_EQ(-4, LoadCodeConfirm_RF(comm(), 4, RF_KEY_A, transport.data(), text, kMac));
  EXPECT_EQ(Model::kErrAuthFailed, GetLastErr_RF());
  EXPECT_EQ(0, LoadCodeConfirm_RF(comm(), 5, RF_KEY_B, keyB.data(), text, kMac));
  EXPECT_EQ(1, model.AuthenticatedSector());

  EXPECT_EQ(0, CardSleep_RF(comm(), kMac));
  EXPECT_TRUE(model.Asleep());
  EXPECT_EQ(-4, GetCommUID(comm(), text, kMac));  // a sleeping card does not answer
  EXPECT_EQ(0, ActiveCard_RF(comm(), text, kMac));
  EXPECT_EQ(0, Shutdown_RF(comm(), kMac));
  EXPECT_FALSE(model.FieldOn());
}

TEST_P(ContactlessTest, UltralightPages) {
  model.InsertUltralight();
  unsigned char buffer[16] = {};
  const Bytes page = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(0, WriteUltralightPage_RF(comm(), 15, const_cast<unsigned char*>(page.data()), kMac));
  EXPECT_EQ(page, model.Page(15));
  // Sixteen bytes from page 15 on: the card wraps round to pages 0..2.
  ASSERT_EQ(0, ReadUltralightPage_RF(comm(), 15, buffer, kMac));
  // A read gives four pages of four bytes. 15 is the last page, and the functions refuse 16 before
  // sending.
  EXPECT_EQ(Cat({page, model.Page(0), model.Page(1), model.Page(2)}), Bytes(buffer, buffer + 16));
  // Page 1 passes the function's own check and it is the card that refuses it, so the last error
  // holds the card's detail byte.
  EXPECT_EQ(-4, WriteUltralightPage_RF(comm(), 1, const_cast<unsigned char*>(page.data()), kMac));
  EXPECT_EQ(Model::kErrBadBlock, GetLastErr_RF());
  EXPECT_EQ(-4, ReadBlockData_RF(comm(), 4, buffer, kMac));  // not a block memory card
  EXPECT_EQ(RF_ERR_NO_DETAIL, GetLastErr_RF());
}

// ---- decoding of answers -------------------------------------------------------------------

using IdCall = int (*)(Communicator*, Krelvo::string&, int);

TEST_P(ContactlessTest, IdentificationAnswers) {
  struct Case {
    const char* name;
    IdCall call;
    Bytes data;  // behind status 0
    int result;
    std::string text;
    std::vector<std::string> lines;
  };
  // Except in the ATS rows, the data is 3B, the kind of card and its identity. For kinds such as
  // A0 that is two bytes of ATQA, the SAK, the UID length and the UID; for BB it is the UID length
  // and the UID. The UID call reads another kind like A0 but logs a warning. A length that reaches
  // past the data is refused and not cut short. The ATS starts at the fifth byte and leaves out
  // the last: 3B 11 22 33 44 55 66 gives 4455.
  const std::vector<Case> cases = {
      {"uid type B", GetCommUID, {0x3B, 0xBB, 0x04, 0xB1, 0xB2, 0xB3, 0xB4}, 0, "B1B2B3B4", {}},
      {"uid length 0", GetCommUID, {0x3B, 0xA0, 0x00, 0x04, 0x08, 0x00}, -4, "", {"GetUID error,Resp=3BA000040800"}},
      {"uid other kind", GetCommUID, {0x3B, 0x11, 0x00, 0x04, 0x08, 0x02, 0x77, 0x88, 0x99}, 0, "7788",
       {"GetUID WARN,Resp=02778899"}},
      {"uid other kind, length 0", GetCommUID, {0x3B, 0x11, 0x00, 0x04, 0x08, 0x00}, 0, "",
       {"GetUID WARN,Resp=00040800"}},
      {"uid not 3B", GetCommUID, {0x3F, 0xA0, 0x00}, -4, "", {"GetUID error,ATR=3FA000"}},
      {"uid no data", GetCommUID, {}, -4, "", {"GetUID error,ATR="}},
      {"uid past the data", GetCommUID, {0x3B, 0xA0, 0x00, 0x04, 0x08, 0x09, 0x01, 0x02}, -4, "",
       {"GetUID error,Resp=3BA0000408090102"}},
      {"uid type B past the data", GetCommUID, {0x3B, 0xBB, 0x05, 0x01}, -4, "", {"GetUID error,Resp=3BBB0501"}},
      {"uid other kind, short", GetCommUID, {0x3B, 0x11, 0x01}, -4, "",
       {"GetUID WARN,Resp=3B1101", "GetUID error,Resp=3B1101"}},
      {"atqa", GetCommATQA, {0x3B, 0xAA, 0x12, 0x34, 0x08, 0x01, 0x01}, 0, "1234", {}},
      {"atqa type B", GetCommATQA, {0x3B, 0xBB, 0x04, 0xB1, 0xB2, 0xB3, 0xB4}, -4, "", {}},
      {"atqa not 3B", GetCommATQA, {0x12, 0xA0, 0x00, 0x04}, -4, "", {"{GetATQA error,ATR=12}"}},
      {"atqa short", GetCommATQA, {0x3B, 0xA0, 0x00}, -4, "", {"{GetATQA error,len=3}"}},
      {"sak", GetCommSAK, {0x3B, 0xA1, 0x00, 0x04, 0x28, 0x01, 0x01}, 0, "28", {}},
      {"sak other kind", GetCommSAK, {0x3B, 0x11, 0x00, 0x04, 0x28}, -4, "", {}},
      {"sak short", GetCommSAK, {0x3B, 0xA1, 0x00, 0x04}, -4, "", {"{GetSAK error,len=4}"}},
      {"sak no data", GetCommSAK, {}, -4, "", {"{GetSAK error,len=0}"}},
      {"card type B", GetCommCardType, {0x3B, 0xBB, 0x04, 0xB1, 0xB2, 0xB3, 0xB4}, 0, "BB", {}},
      {"card type any kind", GetCommCardType, {0x3B, 0x5C}, 0, "5C", {}},
      {"card type not 3B", GetCommCardType, {0x00, 0xA0}, -4, "", {"{GetCardType error,ATR=00}"}},
      {"card type short", GetCommCardType, {0x3B}, -4, "", {"{GetCardType error,len=1}"}},
      {"ats", GetCommATS, {0x3B, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0, "4455", {}},
      {"ats of one byte", GetCommATS, {0x3B, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, "44", {}},
      {"ats empty", GetCommATS, {0x3B, 0x11, 0x22, 0x33, 0x44}, 0, "", {}},
      {"ats not 3B", GetCommATS, {0x6F, 0x00}, -4, "", {"GetATS error,ATR=6F00"}},
  };
  SetLastError(0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    Answer(0, c.data);
    Krelvo::string text("junk");
    EXPECT_EQ(c.result, c.call(comm(), text, kMac));
    // A failed identification empties the text, so "junk" is gone in the refused rows as well.
    EXPECT_EQ(c.text, text.c_str());
    std::vector<std::string> expected;
    for (const auto& l : c.lines) expected.push_back(rig.Prefix() + l);
    EXPECT_EQ(expected, caseLog.Lines());
  }
  EXPECT_EQ(0x5A, GetLastErr_RF());  // identification never sets it
}

// The length decides: status 0x09 is accepted with 7 and with 13 bytes. A refusal stores the
// status itself as the last error, logs it in decimal (0x37 as mark:55), and still fills the text
// with the bytes received.
TEST_P(ContactlessTest, ActiveCardAcceptsSevenToThirteenBytes) {
  struct Case {
    std::uint8_t status;
    int length;
    int result;
  };
  for (const Case& c : {Case{0x37, 6, -4}, Case{0x37, 14, -4}, Case{0x09, 7, 0}, Case{0x09, 13, 0}}) {
    SCOPED_TRACE(c.length);
    SetLastError(0x5A);
    LogCapture caseLog;
    const Bytes data = Sequence(c.length, 0x80);
    Answer(c.status, data);
    Krelvo::string text("junk");
    EXPECT_EQ(c.result, ActiveCard_RF(comm(), text, kMac));
    EXPECT_EQ(Hex(data), text.c_str());
    if (c.result == 0) {
      EXPECT_EQ(0x5A, GetLastErr_RF());
      EXPECT_TRUE(caseLog.Lines().empty());
    } else {
      EXPECT_EQ(c.status, GetLastErr_RF());
      EXPECT_EQ(Lines({"ActiveCard error,mark:55,data:" + Hex(data)}), caseLog.Lines());
    }
  }
  // The longest answer the frame takes: its line is cut at 120 characters.
  LogCapture longLog;
  Answer(0, Sequence(56));
  Krelvo::string text;
  EXPECT_EQ(-4, ActiveCard_RF(comm(), text, kMac));
  // 56 bytes are 112 hex characters. With the 29 characters in front the log message would be 141
  // long, so 91 of them are left in it, while the text returned is not cut. The link's prefix does
  // not count towards the 120.
  EXPECT_EQ(112, text.length());
  EXPECT_EQ(Lines({("ActiveCard error,mark:0,data:" + Hex(Sequence(56))).substr(0, 120)}), longLog.Lines());
}

// Success needs both status 0 and an empty answer. After a refusal the last error is the data byte
// if there is exactly one, whatever the status, and 0xCC otherwise: status 5 with 34 gives 0x34,
// the two bytes 12 13 give 0xCC.
TEST_P(ContactlessTest, StatusOnlyOperationsAcceptStatusZeroWithoutData) {
  unsigned char b16[16] = {}, b4[4] = {};
  struct Op {
    const char* name;  // of the log line
    std::function<int()> call;
  };
  const std::vector<Op> ops = {
      {"CardSleep", [&] { return CardSleep_RF(comm(), kMac); }},
      {"ShutdownRF", [&] { return Shutdown_RF(comm(), kMac); }},
      {"WriteBlockData_RF", [&] { return WriteBlockData_RF(comm(), 1, b16, kMac); }},
      {"InitBlockData_RF", [&] { return InitBlockData_RF(comm(), 1, b4, kMac); }},
      {"EPurseCount_RF", [&] { return EPurseCount_RF(comm(), 1, 2, b4, kMac); }},
      {"Transmit_Men_Reg_RF", [&] { return Transmit_Men_Reg_RF(comm(), 1, 1, kMac); }},
      {"WriteUltralightPage_RF", [&] { return WriteUltralightPage_RF(comm(), 4, b4, kMac); }},
  };
  struct Reply {
    std::uint8_t status;
    Bytes data;
    int result;
    std::uint8_t lastError;  // after a refusal
  };
  const std::vector<Reply> answers = {
      {0, {}, 0, 0},
      {0, {0x12}, -4, 0x12},
      {5, {}, -4, 0xCC},
      {5, {0x34}, -4, 0x34},
      {0, {0x12, 0x13}, -4, 0xCC},
  };
  for (const auto& op : ops) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(op.name) + " " + std::to_string(a.status) + " " + Hex(a.data));
      // Set anew for each pair, and before the capture starts: the refused sleep behind it logs a
      // line that could otherwise be taken for the operation's own.
      SetLastError(0x5A);
      LogCapture caseLog;
      Answer(a.status, a.data);
      EXPECT_EQ(a.result, op.call());
      if (a.result == 0) {
        // A success leaves the last error as it was, so the value has a meaning for the caller
        // only after a failure.
        EXPECT_EQ(0x5A, GetLastErr_RF());
        EXPECT_TRUE(caseLog.Lines().empty());
        continue;
      }
      EXPECT_EQ(a.lastError, GetLastErr_RF());
      EXPECT_EQ(Lines({std::string(op.name) + " error,Mark:" + std::to_string(a.status) + ",Data:" + Hex(a.data)}),
                caseLog.Lines());
    }
  }
}

TEST_P(ContactlessTest, RefusalLinesAreCutByOperation) {
  const Bytes data = Sequence(56);
  unsigned char b16[16] = {};
  Answer(0, data);
  EXPECT_EQ(-4, CardSleep_RF(comm(), kMac));
  Answer(0, data);
  EXPECT_EQ(-4, WriteBlockData_RF(comm(), 1, b16, kMac));
  // With 112 hex characters the sleep message would have 140 characters and is cut to 120; the
  // message of the block write has 148 and is kept whole.
  EXPECT_EQ(Lines({("CardSleep error,Mark:0,Data:" + Hex(data)).substr(0, 120),
                   "WriteBlockData_RF error,Mark:0,Data:" + Hex(data)}),
            log.Lines());
}

TEST_P(ContactlessTest, SixteenByteReads) {
  const Bytes data = Sequence(16, 0xA0);
  struct Op {
    const char* name;
    int (*call)(Communicator*, unsigned char, unsigned char*, int);
  };
  for (const Op& op : {Op{"ReadBlockData_RF", ReadBlockData_RF}, Op{"ReadUltralightPage_RF", ReadUltralightPage_RF}}) {
    SCOPED_TRACE(op.name);
    SetLastError(0x5A);
    // One byte more than a read delivers. The last one must keep its EE, or the function has
    // written past the 16 bytes.
    unsigned char buffer[17];
    std::memset(buffer, 0xEE, sizeof buffer);
    Answer(0x05, data);  // the status is not looked at
    ASSERT_EQ(0, op.call(comm(), 3, buffer, kMac));
    EXPECT_EQ(data, Bytes(buffer, buffer + 16));
    EXPECT_EQ(0xEE, buffer[16]);
    EXPECT_EQ(0x5A, GetLastErr_RF());

    // A wrong length is refused before the buffer is touched, so the caller does not see part of a
    // block. The first byte of such an answer is not taken as a reason either: the last error is
    // 0xCC for all three lengths.
    for (int length : {15, 17, 0}) {
      LogCapture caseLog;
      std::memset(buffer, 0xEE, sizeof buffer);
      const Bytes wrong = Sequence(length, 0x40);
      Answer(0, wrong);
      EXPECT_EQ(-4, op.call(comm(), 3, buffer, kMac));
      EXPECT_EQ(Bytes(17, 0xEE), Bytes(buffer, buffer + 17));
      EXPECT_EQ(0xCC, GetLastErr_RF());
      EXPECT_EQ(Lines({std::string(op.name) + " error,Mark:0,Data:" + Hex(wrong)}), caseLog.Lines());
    }
  }
}

// Answers of 4 and 13 bytes with status 0 replace the text. With none, one or 14 bytes the text is
// kept, the last error becomes the first byte, or 0xCC without one, and the data is logged as two
// asterisks a byte. Four bytes with status 1 are a case of their own: -4, the bytes appended to
// the old text, no log line, and the last error untouched.
TEST_P(ContactlessTest, AuthenticationAnswers) {
  struct Case {
    const char* name;
    std::uint8_t status;
    Bytes data;
    int result;
    std::string text;           // starting from "prior"
    int lastError;              // -1: untouched
    std::string line;           // empty: none
  };
  const Bytes fourteen = Sequence(14, 0x70);
  const std::vector<Case> cases = {
      {"one byte", 1, {0x42}, -4, "prior", 0x42, "LoadCodeConfirm_RF error,Mark:1,Data:**"},
      {"fourteen bytes", 0, fourteen, -4, "prior", 0x70, "LoadCodeConfirm_RF error,Mark:0,Data:" + std::string(28, '*')},
      {"no data", 2, {}, -4, "prior", 0xCC, "LoadCodeConfirm_RF error,Mark:2,Data:"},
      {"four bytes", 0, {1, 2, 3, 4}, 0, "01020304", -1, ""},
      {"thirteen bytes", 0, Sequence(13), 0, Hex(Sequence(13)), -1, ""},
      {"four bytes refused", 1, {1, 2, 3, 4}, -4, "prior01020304", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0x5A);
    LogCapture caseLog;
    Answer(c.status, c.data);
    Krelvo::string text("prior");
    EXPECT_EQ(c.result, LoadCodeConfirm_RF(comm(), 4, RF_KEY_A, kKey.data(), text, kMac));
    EXPECT_EQ(c.text, text.c_str());
    EXPECT_EQ(c.lastError < 0 ? 0x5A : c.lastError, GetLastErr_RF());
    EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : Lines({c.line}), caseLog.Lines());
  }
}

TEST_P(ContactlessTest, KeysEchoedByTheReaderStayOutOfTheLog) {
  Krelvo::string text;
  // The refusal carries the request's own data back, key included. An authentication has 14 data
  // bytes, hence 28 asterisks in the log; a key change has 17, hence 34.
  model.Refuse(CMD_RF_AUTH, 0x01, Cat({{4, 0x60}, kKey, kFiller}));
  EXPECT_EQ(-4, LoadCodeConfirm_RF(comm(), 4, RF_KEY_A, kKey.data(), text, kMac));
  const Bytes trailer = Cat({kKey, {0xFF, 0x07, 0x80, 0x69}, kKey});
  model.Refuse(CMD_RF_MODIFY_CODE, 0x01, Cat({{7}, trailer}));
  EXPECT_EQ(-4, ModifyCode_RF(comm(), 7, const_cast<unsigned char*>(trailer.data()), kMac));
  EXPECT_EQ(Lines({"LoadCodeConfirm_RF error,Mark:1,Data:" + std::string(28, '*'),
                   "ModifyCode_RF error,Mark:1,Data:" + std::string(34, '*')}),
            log.Lines());
  EXPECT_EQ(std::string::npos, log.Raw().find(Hex(kKey)));
  EXPECT_EQ(Bytes(6, 0xFF), model.KeyA(1));  // the refused change did not reach the card
}

// The machine number is checked before the parameters: mode 2 together with machine number 0 gives
// -3 and not -10.
TEST_P(ContactlessTest, ChecksBeforeSending) {
  unsigned char b16[16] = {}, b4[4] = {};
  Krelvo::string text("kept");
  struct Case {
    const char* name;
    std::function<int()> call;
    int result;
  };
  const std::vector<Case> cases = {
      {"key type", [&] { return LoadCodeConfirm_RF(comm(), 4, 0x62, kKey.data(), text, kMac); }, -10},
      {"no key", [&] { return LoadCodeConfirm_RF(comm(), 4, RF_KEY_A, nullptr, text, kMac); }, -10},
      {"mode 2", [&] { return Transmit_Men_Reg_RF(comm(), 4, 2, kMac); }, -10},
      {"mode -1", [&] { return Transmit_Men_Reg_RF(comm(), 4, -1, kMac); }, -10},
      {"read page 16", [&] { return ReadUltralightPage_RF(comm(), 16, b16, kMac); }, -10},
      {"write page 16", [&] { return WriteUltralightPage_RF(comm(), 16, b4, kMac); }, -10},
      {"no read buffer", [&] { return ReadBlockData_RF(comm(), 4, nullptr, kMac); }, -10},
      {"no page buffer", [&] { return ReadUltralightPage_RF(comm(), 4, nullptr, kMac); }, -10},
      {"no block data", [&] { return WriteBlockData_RF(comm(), 4, nullptr, kMac); }, -10},
      {"no value", [&] { return InitBlockData_RF(comm(), 4, nullptr, kMac); }, -10},
      {"no purse value", [&] { return EPurseCount_RF(comm(), 1, 2, nullptr, kMac); }, -10},
      {"no code", [&] { return ModifyCode_RF(comm(), 7, nullptr, kMac); }, -10},
      {"no page data", [&] { return WriteUltralightPage_RF(comm(), 4, nullptr, kMac); }, -10},
      {"MacNo 0", [&] { return CardSleep_RF(comm(), 0); }, -3},
      {"MacNo 256", [&] { return ReadBlockData_RF(comm(), 4, b16, 256); }, -3},
      {"MacNo before mode", [&] { return Transmit_Men_Reg_RF(comm(), 4, 2, 0); }, -3},
      {"uid MacNo 0", [&] { return GetCommUID(comm(), text, 0); }, -3},
      {"ats MacNo 256", [&] { return GetCommATS(comm(), text, 256); }, -3},
  };
  // This sends a request and logs its refusal, so it has to come before the capture and the
  // request count below.
  SetLastError(0x5A);
  LogCapture checksLog;
  const std::size_t sent = rig.reader->RequestCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.call());
  }
  EXPECT_EQ(sent, rig.reader->RequestCount());
  EXPECT_EQ(0x5A, GetLastErr_RF());
  // A refused machine number leaves the text alone in the identification calls too, whereas a
  // failed exchange makes them empty it.
  EXPECT_EQ("kept", text);
  EXPECT_TRUE(checksLog.Lines().empty());
}

// An answer of 57 data bytes does not fit the 64-byte frame buffer.
TEST_P(ContactlessTest, AnswerLongerThanTheFrameBuffer) {
  SetLastError(0x5A);
  // With the eight bytes of the frame 57 data bytes need 65. The exchange fails, and neither the
  // text nor the last error changes. 56 bytes fill the buffer exactly; they arrive, and
  // ActiveCard_RF then refuses them itself with -4 because it takes at most 13.
  Answer(0, Sequence(57));
  Krelvo::string text("kept");
  EXPECT_EQ(-12, ActiveCard_RF(comm(), text, kMac));
  EXPECT_EQ("kept", text);
  EXPECT_EQ(0x5A, GetLastErr_RF());
  // The largest that fits is taken.
  Answer(0, Sequence(56));
  EXPECT_EQ(-4, ActiveCard_RF(comm(), text, kMac));
  EXPECT_EQ(Hex(Sequence(56)), text.c_str());
}

// ---- handles without a link ----------------------------------------------------------------

TEST(ContactlessHandle, NullHandleIsRefusedEverywhere) {
  LogCapture log;
  unsigned char b16[16] = {}, b4[4] = {};
  Krelvo::string text("kept");
  const std::vector<std::function<int()>> calls = {
      [&] { return GetCommUID(nullptr, text, 1); },
      [&] { return GetCommATQA(nullptr, text, 1); },
      [&] { return GetCommSAK(nullptr, text, 1); },
      [&] { return GetCommCardType(nullptr, text, 1); },
      [&] { return GetCommATS(nullptr, text, 1); },
      [&] { return ActiveCard_RF(nullptr, text, 1); },
      [&] { return CardSleep_RF(nullptr, 1); },
      [&] { return Shutdown_RF(nullptr, 1); },
      [&] { return LoadCodeConfirm_RF(nullptr, 4, RF_KEY_A, kKey.data(), text, 1); },
      [&] { return ReadBlockData_RF(nullptr, 4, b16, 1); },
      [&] { return WriteBlockData_RF(nullptr, 4, b16, 1); },
      [&] { return InitBlockData_RF(nullptr, 4, b4, 1); },
      [&] { return EPurseCount_RF(nullptr, 1, 2, b4, 1); },
      [&] { return ModifyCode_RF(nullptr, 7, b16, 1); },
      [&] { return Transmit_Men_Reg_RF(nullptr, 4, 0, 1); },
      [&] { return ReadUltralightPage_RF(nullptr, 4, b16, 1); },
      [&] { return WriteUltralightPage_RF(nullptr, 4, b4, 1); },
  };
  // The index tells which call failed, since a lambda has no name to print.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(-2, calls[i]()) << "call " << i;
  EXPECT_EQ("kept", text);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ContactlessHandle, NotConnected) {
  LogCapture log;
  Communicator comm;  // kind 5
  unsigned char b16[16] = {}, b4[4] = {};
  Krelvo::string text("kept");
  // The connection is checked first, before MacNo and the parameters.
  EXPECT_EQ(-2, ActiveCard_RF(&comm, text, 1));
  EXPECT_EQ(-2, CardSleep_RF(&comm, 0));
  EXPECT_EQ(-2, Transmit_Men_Reg_RF(&comm, 4, 2, 1));
  EXPECT_EQ(-2, ReadUltralightPage_RF(&comm, 16, b16, 1));
  EXPECT_EQ(-2, WriteUltralightPage_RF(&comm, 4, b4, 1));
  EXPECT_EQ(-2, LoadCodeConfirm_RF(&comm, 4, 0x62, kKey.data(), text, 1));
  EXPECT_EQ("kept", text);
  EXPECT_TRUE(log.Lines().empty());

  // The identification calls try the exchange, which has no link: its code and their line.
  struct Case {
    IdCall call;
    const char* line;
  };
  // The handle has no link to name, so these lines carry no prefix; 7000 is the time-out of a
  // handle whose value was not changed.
  for (const Case& c : {Case{GetCommUID, "{GetUID error,ret=-1}{timeout=7000}"},
                        Case{GetCommATQA, "{GetATQA error,ret=-1}{timeout=7000}"},
                        Case{GetCommSAK, "{GetSAK error,ret=-1}{timeout=7000}"},
                        Case{GetCommCardType, "{GetCardType error,ret=-1}{timeout=7000}"},
                        Case{GetCommATS, "{GetATS error,ret=-1}{timeout=7000}"}}) {
    SCOPED_TRACE(c.line);
    LogCapture caseLog;
    text = "kept";
    EXPECT_EQ(-1, c.call(&comm, text, 1));
    EXPECT_EQ("", text);
    EXPECT_EQ(std::vector<std::string>{c.line}, caseLog.Lines());
  }
}

// On TCP an answer that comes without its acknowledgement fails the exchange at once (-10).
TEST(ContactlessExchange, FailedExchangeIsReturnedAsItIs) {
  LinkRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  rig.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0, {0x12}); });
  // Comes back in the log line at the end, which shows the handle's own time-out and not the
  // default 7000.
  rig.comm.responseTimeout = 1234;
  Communicator* comm = &rig.comm;
  unsigned char b16[16] = {}, b4[4] = {};
  Krelvo::string text("kept");
  // Put a known value into the last error: a refused sleep on a second, honest reader.
  {
    // The last error does not belong to a handle, so a refusal on this second reader sets the
    // value that the calls on the first one must leave alone.
    LinkRig other(Link::Tcp);
    ASSERT_TRUE(other.ok());
    other.reader->Queue(sim::AckThenAnswer(0, {0x5A}));
    ASSERT_EQ(-4, CardSleep_RF(&other.comm, 1));
  }
  // Created after the refused sleep, whose log line would otherwise be in it.
  LogCapture quiet;
  // A bad parameter gives -10 as well, so the number alone does not tell whether a request went
  // out. These five calls pass the code on without a log line.
  EXPECT_EQ(-10, ActiveCard_RF(comm, text, 1));
  EXPECT_EQ(-10, CardSleep_RF(comm, 1));
  EXPECT_EQ(-10, LoadCodeConfirm_RF(comm, 4, RF_KEY_B, kKey.data(), text, 1));
  EXPECT_EQ(-10, ReadBlockData_RF(comm, 4, b16, 1));
  EXPECT_EQ(-10, WriteUltralightPage_RF(comm, 4, b4, 1));
  EXPECT_EQ("kept", text);
  EXPECT_EQ(0x5A, GetLastErr_RF());
  EXPECT_TRUE(quiet.Lines().empty());

  // The identification calls treat the same failure differently: they empty the text and log the
  // result with the time-out.
  EXPECT_EQ(-10, GetCommUID(comm, text, 1));
  EXPECT_EQ("", text);
  EXPECT_EQ(std::vector<std::string>{rig.Prefix() + "{GetUID error,ret=-10}{timeout=1234}"}, quiet.Lines());
}

TEST(ContactlessLastError, ZeroUntilTheFirstFailure) {
  // A fresh process, whatever ran before in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style starts the test program again for this statement, so a last error left
  // by an earlier test is not there. Both reads must give 0, which also shows that the first one
  // changes nothing; the exit code brings the verdict back to the parent process.
  EXPECT_EXIT(std::exit(GetLastErr_RF() == 0 && GetLastErr_RF() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_P(ContactlessTest, LastErrorIsReadWithoutChange) {
  SetLastError(0x77);
  EXPECT_EQ(0x77, GetLastErr_RF());
  EXPECT_EQ(0x77, GetLastErr_RF());
  // Success leaves it.
  Krelvo::string text;
  // Two kinds of success are tried, an identification and an operation that returns just a status.
  EXPECT_EQ(0, GetCommUID(comm(), text, kMac));
  EXPECT_EQ(0, CardSleep_RF(comm(), kMac));
  EXPECT_EQ(0x77, GetLastErr_RF());
}

}  // namespace
