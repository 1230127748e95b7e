// Device management against the reader model, on each link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "answer_from.h"
#include "code_page.h"
#include "krelvo/device.h"
#include "link_rig.h"
#include "log_capture.h"
#include "sim/device_model.h"

namespace {

using sim::Bytes;

// The readers' code page, from the UTF-8 text of this file.
using testlib::Gbk;

// Copies by the string's own length instead of stopping at the first zero byte, so a stray
// terminator inside a result shows up in the comparison.
std::string Str(const Krelvo::string& s) { return std::string(s.c_str(), static_cast<std::size_t>(s.length())); }

Bytes Frame(std::uint8_t address, std::uint8_t command, const Bytes& data = {}) {
  return sim::RequestFrame(address, command, data);
}

// Returns the raw frames of the requests the reader has recorded so far, oldest first. A test that
// makes several rounds of calls must skip the earlier frames itself, as the table test does with a
// count taken before each call.
std::vector<Bytes> Wire(const sim::Reader& reader) {
  std::vector<Bytes> frames;
  for (const auto& r : reader.Requests()) frames.push_back(r.raw);
  return frames;
}

class DeviceTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    rig.reader->SetResponder(testlib::AnswerFrom(model));
  }
  Communicator* handle() { return &rig.comm; }

  sim::DeviceModel model;  // outlives the reader that calls it
  LinkRig rig{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, DeviceTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// Each command's frames on the wire, its result, and what the reader keeps of it.
TEST_P(DeviceTest, RequestsOnTheWireAndTheirEffect) {
  // One row of the table: the call, the exact frames it must send in order, and a check on the
  // model's state afterwards. An empty wire list means that the call must succeed without sending
  // anything.
  struct Case {
    const char* name;
    std::function<int(Communicator&)> call;
    std::vector<Bytes> wire;
    std::function<bool(const sim::DeviceState&)> effect;
  };
  unsigned char params[16];
  // Gives the bytes 0xA0 to 0xAF, all different, so a shifted, swapped or cut block would not
  // compare equal.
  for (int i = 0; i < 16; ++i) params[i] = static_cast<unsigned char>(0xA0 + i);
  // Begins with a zero byte, which would end the data early if it were handled as text. The cast
  // is needed because 0xF0 does not fit a signed char in a braced list.
  char loop[] = {0x00, 0x0F, static_cast<char>(0xF0)};
  // The seven ID bytes followed by the new machine number. Both spellings of the ID, with and
  // without blanks, must give this same data.
  const Bytes setMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 9};
  auto any = [](const sim::DeviceState&) { return true; };
  // Some rows carry a rule of their own. With number 1 already set, SetMacNoByDevID stops after
  // reading the ID and returns 0, although "00" is not the reader's ID. WrGuideCode drops an
  // unpaired last digit, so "ABCDEF1" goes out as AB CD EF, and then sends command 0x01 to address
  // 0xFF. KV_PCSC_SET sends its flag inverted: 5 becomes 0x00 and 0 becomes 0x01.
  const std::vector<Case> cases = {
      {"SetMacNoByDevID, blanks in the ID", [](Communicator& c) { return SetMacNoByDevID(c, "11 22 33 44 55 66 77", 9); },
       {Frame(0xFF, 0xE1), Frame(0xFF, 0xE3, setMac)}, [](const sim::DeviceState& s) { return s.machineNo == 9; }},
      {"SetMacNoByDevID, ID without blanks", [](Communicator& c) { return SetMacNoByDevID(&c, "11223344556677", 9); },
       {Frame(0xFF, 0xE1), Frame(0xFF, 0xE3, setMac)}, [](const sim::DeviceState& s) { return s.machineNo == 9; }},
      {"SetMacNoByDevID, number already set", [](Communicator& c) { return SetMacNoByDevID(c, "00", 1); },
       {Frame(0xFF, 0xE1)}, any},
      {"WrGuideCode, odd text", [](Communicator& c) { return WrGuideCode(c, "ABCDEF1", 1); },
       {Frame(1, 0xC3, {0xAB, 0xCD, 0xEF}), Frame(0xFF, 0x01)},
       [](const sim::DeviceState& s) { return s.guideCode == Bytes{0xAB, 0xCD, 0xEF}; }},
      {"EnableAutoAnswer", [](Communicator& c) { return EnableAutoAnswer(&c, 1); }, {Frame(1, 0x12)},
       [](const sim::DeviceState& s) { return s.autoAnswer; }},
      {"DisableAutoAnswer", [](Communicator& c) { return DisableAutoAnswer(c, 1); }, {Frame(1, 0x13)},
       [](const sim::DeviceState& s) { return !s.autoAnswer; }},
      {"SetSendInterval", [](Communicator& c) { return SetSendInterval(&c, 20, 1); }, {Frame(1, 0xE8, {20})},
       [](const sim::DeviceState& s) { return s.sendInterval == 20; }},
      {"KV_ReaderParamSet", [&](Communicator& c) { return KV_ReaderParamSet(&c, params, 1); },
       {Frame(1, 0x20, Bytes(params, params + 16))},
       [&](const sim::DeviceState& s) { return s.params == Bytes(params, params + 16); }},
      {"KV_PCSC_SET on", [](Communicator& c) { return KV_PCSC_SET(&c, 5, 1); }, {Frame(1, 0x24, {0x00})},
       [](const sim::DeviceState& s) { return s.pcsc; }},
      {"KV_PCSC_SET off", [](Communicator& c) { return KV_PCSC_SET(&c, 0, 1); }, {Frame(1, 0x24, {0x01})},
       [](const sim::DeviceState& s) { return !s.pcsc; }},
      {"CardReaderTest", [&](Communicator& c) { return CardReaderTest(&c, loop, 3, 1); },
       {Frame(1, 0xDD, {0x00, 0x0F, 0xF0})}, any},
      {"CardReaderTest without data", [](Communicator& c) { return CardReaderTest(&c, nullptr, 0, 1); },
       {Frame(1, 0xDD)}, any},
      {"ResetDev sends nothing", [](Communicator& c) { return ResetDev(c, 1); }, {}, any},
      {"KV_ReaderSet sends nothing",
       [](Communicator& c) {
         KvReaderSet_t s{};
         return KV_ReaderSet(&c, s, 255);
       },
       {}, any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is put back before each row because earlier rows change it: the first leaves the
    // machine number at 9. Starting with both flags true lets the rows that switch them off show a
    // real change.
    model.Change([](sim::DeviceState& s) {
      s.machineNo = 1;
      s.autoAnswer = true;
      s.pcsc = true;
    });
    std::size_t before = rig.reader->RequestCount();
    EXPECT_EQ(0, c.call(rig.comm));
    std::vector<Bytes> wire = Wire(*rig.reader);
    // Only the frames added since the count was taken are compared, so an extra frame fails the
    // row just as a missing one does.
    EXPECT_EQ(c.wire, std::vector<Bytes>(wire.begin() + static_cast<long>(before), wire.end()));
    EXPECT_TRUE(c.effect(model.State()));
  }
  // Successful calls, including those that send nothing, must leave the log empty.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_P(DeviceTest, ReadsIdentityVersionChipAndParameters) {
  model.Change([](sim::DeviceState& s) {
    s.machineNo = 7;
    s.params = {0x01, 0x02, 0xFE};
  });
  Krelvo::string id, appVer, devType, chip, params;
  int macNo = 0;
  ASSERT_EQ(0, GetDevIDAndMacNo(handle(), id, macNo));
  // The last two ID bytes are joined and a blank follows them, which makes 20 characters. Callers
  // may depend on this uneven spacing, so it is compared exactly.
  EXPECT_EQ("11 22 33 44 55 6677 ", Str(id));
  EXPECT_EQ(7, macNo);
  char idText[22];
  // Cleared so that the second form has to write the number itself and can't pass on the value
  // left by the first.
  macNo = 0;
  ASSERT_EQ(0, GetDevIDAndMacNo(rig.comm, idText, sizeof idText, macNo));
  EXPECT_STREQ("11 22 33 44 55 6677 ", idText);
  EXPECT_EQ(7, macNo);

  ASSERT_EQ(0, GetAppVerAndDevType(handle(), appVer, devType, 7));
  EXPECT_EQ(Gbk("13年6月20日9时"), Str(appVer));
  EXPECT_EQ(Gbk("0103(接触式CPU卡读写器)"), Str(devType));

  ASSERT_EQ(0, GetChipID(handle(), chip, 7));
  EXPECT_EQ("5A", Str(chip));
  ASSERT_EQ(0, GetReaderAllParam(handle(), params, 7));
  EXPECT_EQ("0102FE", Str(params));

  // Reading the ID takes no machine number and goes to address 0xFF, while the other reads go to
  // the number passed in, here 7.
  EXPECT_EQ((std::vector<Bytes>{Frame(0xFF, 0xE1), Frame(0xFF, 0xE1), Frame(7, 0xE4), Frame(7, 0x01), Frame(7, 0x21)}),
            Wire(*rig.reader));
}

TEST_P(DeviceTest, PseudoRandomLoopbackUsesTheUnseededGenerator) {
  // The loopback calls draw their bytes from std::rand without seeding it, so a fixed seed here
  // makes their data predictable.
  std::srand(1234);
  ASSERT_EQ(0, CardReaderTestX(handle(), 282, 1));
  ASSERT_EQ(0, CardReaderTest250(handle(), 1));
  std::srand(1234);
  Bytes x(282), y(250);  // 282: the longest answer the serial and UDP links take
  // After reseeding, the draws must follow the order of the calls: 282 bytes for the first, then
  // 250 for the second. One additional std::rand call on either side would shift the bytes that
  // follow.
  for (auto& b : x) b = static_cast<std::uint8_t>(std::rand() % 256);
  for (auto& b : y) b = static_cast<std::uint8_t>(std::rand() % 256);
  EXPECT_EQ((std::vector<Bytes>{Frame(1, 0xDD, x), Frame(1, 0xDD, y)}), Wire(*rig.reader));
}

TEST_P(DeviceTest, WrongEchoes) {
  model.EchoWrong(true);
  char data[3] = {1, 2, 3};
  // The interval command also compares what comes back with what it sent, so a wrong echo gives -4
  // here just as in the loopbacks.
  EXPECT_EQ(-4, SetSendInterval(rig.comm, 20, 1));
  EXPECT_EQ(-4, CardReaderTest(handle(), data, 3, 1));
  EXPECT_EQ(-4, CardReaderTestX(handle(), 5, 1));
  EXPECT_EQ(-4, CardReaderTest250(handle(), 1));
}

// Decoding is the same on every link; these run on UDP.
class DeviceUdpTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    rig.reader->SetResponder(testlib::AnswerFrom(model));
  }
  void Answer(sim::Reaction reaction) {
    rig.reader->SetResponder([reaction](const sim::Request&) { return reaction; });
  }

  // Must stay declared before the rig. Members are destroyed in reverse order, and the rig's
  // responder holds a pointer to this fixture and uses the model.
  sim::DeviceModel model;
  LinkRig rig{Link::Udp};
  LogCapture log;
};

TEST_F(DeviceUdpTest, VersionAnswerReadByBothLayouts) {
  model.Change([](sim::DeviceState& s) {
    s.typeHigh = 0x01;
    s.typeCode = 0x05;
    s.dateBcd = {0x13, 0x06, 0x20, 0x09};
  });
  Krelvo::string appVer, devType;
  ASSERT_EQ(0, GetAppVerAndDevType(rig.comm, appVer, devType, 1));
  // The string form takes the type from the first two answer bytes and the date from the next
  // four, so 01 05 13 06 20 09 gives type 0105 and a date whose bytes are read as BCD, 0x13 being
  // year 13.
  EXPECT_EQ(Gbk("13年6月20日9时"), Str(appVer));
  EXPECT_EQ(Gbk("0105(非接触式CPU卡读写器)"), Str(devType));
  char ver[31], type[41];
  ASSERT_EQ(0, GetAppVerAndDevType(rig.comm, ver, sizeof ver, type, sizeof type, 1));
  // The buffer form reads the same six bytes the other way round: the date from the first four, as
  // plain binary, and the type from the last two. So 01 05 13 06 becomes year 1, month 5, day 19
  // (0x13) and hour 6, and 20 09 becomes type 2009, which has no name.
  EXPECT_EQ(Gbk("1年5月19日6时"), std::string(ver));
  EXPECT_EQ("2009", std::string(type));
}

TEST_F(DeviceUdpTest, DeviceTypeNames) {
  const std::vector<std::pair<std::uint8_t, std::string>> cases = {
      {0, ""},
      {1, "(磁卡读写器)"},
      {2, "(接触式同步卡，存储卡和加密卡)"},
      {3, "(接触式CPU卡读写器)"},
      {4, "(非接触式存储卡读写器)"},
      {5, "(非接触式CPU卡读写器)"},
      {6, "(双界面卡读写器)"},
      {7, ""},
      {0xFF, ""},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    // The loop variable is copied under its own name because a structured binding can't be
    // captured directly before C++20.
    model.Change([code = code](sim::DeviceState& s) {
      s.typeHigh = 0xA5;
      s.typeCode = code;
    });
    Krelvo::string appVer, devType;
    ASSERT_EQ(0, GetAppVerAndDevType(rig.comm, appVer, devType, 1));
    char hex[5];
    std::snprintf(hex, sizeof hex, "A5%02X", code);
    // The high byte is printed but does not choose the name; only the low byte does. Codes 0, 7
    // and 0xFF give just the four hex digits.
    EXPECT_EQ(hex + Gbk(name), Str(devType));
  }
  // The longest results fit the smallest buffers the buffer form takes.
  Answer(sim::AnswerOnly(0, {0xFF, 0xFF, 0xFF, 0xFF, 0xA5, 0x02}));
  char ver[31], type[41];
  ASSERT_EQ(0, GetAppVerAndDevType(rig.comm, ver, sizeof ver, type, sizeof type, 1));
  // Four times 255 is 12 digits, and the four GBK unit characters take two bytes each, which makes
  // 20.
  EXPECT_EQ(20u, std::strlen(ver));
  EXPECT_EQ("A502" + Gbk("(接触式同步卡，存储卡和加密卡)"), std::string(type));
}

// A refusal: the code, and which outputs are still written.
TEST_F(DeviceUdpTest, RefusedCommands) {
  // A refusal stays in force for its command until it is set back to 0, so it also reaches later
  // calls that use the command internally, such as WrGuideCode below.
  model.Refuse(0x01, 0x6A);
  Krelvo::string chip = "old";
  char chipText[3] = {};
  EXPECT_EQ(-4, GetChipID(rig.comm, chip, 1));
  // The chip ID is still decoded from a refused answer, so the old text is replaced although the
  // result is -4. A caller has to check the result, not the output.
  EXPECT_EQ("5A", Str(chip));
  EXPECT_EQ(-4, GetChipID(rig.comm, chipText, 3, 1));
  EXPECT_STREQ("5A", chipText);
  EXPECT_EQ(-4, WrGuideCode(rig.comm, "0102", 1));  // the chip read decides

  model.Refuse(0xE4, 0x6A);
  Krelvo::string appVer = "old", devType = "old";
  EXPECT_EQ(-4, GetAppVerAndDevType(rig.comm, appVer, devType, 1));
  // Here the string form differs from the chip read: on a refusal it empties both outputs instead
  // of decoding the answer.
  EXPECT_EQ("", Str(appVer));
  EXPECT_EQ("", Str(devType));
  char ver[31] = {}, type[41] = {};
  EXPECT_EQ(-4, GetAppVerAndDevType(rig.comm, ver, sizeof ver, type, sizeof type, 1));
  EXPECT_EQ("2009", std::string(type));  // the buffer form reads the type from bytes 4 and 5

  model.Refuse(0xE1, 0x6A);
  Krelvo::string id;
  int macNo = 0;
  EXPECT_EQ(-4, GetDevIDAndMacNo(rig.comm, id, macNo));
  EXPECT_EQ("11 22 33 44 55 6677 ", Str(id));
  EXPECT_EQ(1, macNo);
  // A refused ID read inside SetMacNoByDevID comes back as -1, unlike the -4 that the direct read
  // gives.
  EXPECT_EQ(-1, SetMacNoByDevID(rig.comm, "11223344556677", 5));
  // Lifts the refusal, since the mismatch check at the end of this test needs the ID read to
  // succeed.
  model.Refuse(0xE1, 0);

  const std::vector<std::pair<std::uint8_t, std::function<int()>>> refusals = {
      {0x12, [&] { return EnableAutoAnswer(rig.comm, 1); }},
      {0x13, [&] { return DisableAutoAnswer(rig.comm, 1); }},
      {0xE8, [&] { return SetSendInterval(rig.comm, 3, 1); }},
      {0x20, [&] {
         unsigned char p[16] = {};
         return KV_ReaderParamSet(&rig.comm, p, 1);
       }},
  };
  for (const auto& [command, call] : refusals) {
    SCOPED_TRACE(command);
    model.Refuse(command, 0x6A);
    EXPECT_EQ(-4, call());
  }
  // These do not look at the status.
  model.Refuse(0x24, 0x6A);
  EXPECT_EQ(0, KV_PCSC_SET(&rig.comm, 1, 1));
  model.Refuse(0x21, 0x6A);
  Krelvo::string params;
  EXPECT_EQ(0, GetReaderAllParam(&rig.comm, params, 1));
  // The 16 parameter bytes of the refused answer are still turned into hex, two digits each.
  EXPECT_EQ(std::string(32, '0'), Str(params));
  model.Refuse(0xDD, 0x6A);
  EXPECT_EQ(0, CardReaderTestX(&rig.comm, 4, 1));
  // Another reader's ID.
  EXPECT_EQ(-4, SetMacNoByDevID(rig.comm, "01020304050607", 5));
  EXPECT_EQ(1, model.State().machineNo);
}

TEST_F(DeviceUdpTest, ArgumentChecksSendNothing) {
  // Has no link opened on it, which is what the -2 checks need.
  Communicator idle;
  Krelvo::string s1, s2;
  char buf[64];
  int macNo = 0;
  unsigned char p[16] = {};
  KvReaderSet_t set{};
  // Each entry takes the handle and machine number as arguments, so the same three checks run over
  // every call. ResetDev and KV_ReaderSet are included because they check both even though they
  // send nothing.
  const std::vector<std::function<int(Communicator&, int)>> calls = {
      [&](Communicator& c, int m) { return SetMacNoByDevID(c, "11223344556677", m); },
      [&](Communicator& c, int m) { return GetAppVerAndDevType(c, s1, s2, m); },
      [&](Communicator& c, int m) { return GetAppVerAndDevType(c, buf, 31, buf, 41, m); },
      [&](Communicator& c, int m) { return GetChipID(c, buf, 3, m); },
      [&](Communicator& c, int m) { return GetChipID(c, s1, m); },
      [&](Communicator& c, int m) { return WrGuideCode(c, "01", m); },
      [&](Communicator& c, int m) { return ResetDev(c, m); },
      [&](Communicator& c, int m) { return EnableAutoAnswer(c, m); },
      [&](Communicator& c, int m) { return DisableAutoAnswer(c, m); },
      [&](Communicator& c, int m) { return SetSendInterval(c, 1, m); },
      [&](Communicator& c, int m) { return GetReaderAllParam(&c, s1, m); },
      [&](Communicator& c, int m) { return KV_ReaderParamSet(&c, p, m); },
      [&](Communicator& c, int m) { return KV_ReaderSet(&c, set, m); },
      [&](Communicator& c, int m) { return KV_PCSC_SET(&c, 1, m); },
      [&](Communicator& c, int m) { return CardReaderTest(&c, buf, 1, m); },
      [&](Communicator& c, int m) { return CardReaderTestX(&c, 1, m); },
      [&](Communicator& c, int m) { return CardReaderTest250(&c, m); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // A valid number is used with the idle handle, so only the missing link can cause -2. On the
    // open link, 0 and 256 are the values just outside the accepted range of 1 to 255.
    EXPECT_EQ(-2, calls[i](idle, 1));
    EXPECT_EQ(-3, calls[i](rig.comm, 0));
    EXPECT_EQ(-3, calls[i](rig.comm, 256));
  }
  EXPECT_EQ(-2, GetDevIDAndMacNo(idle, s1, macNo));
  EXPECT_EQ(-2, GetDevIDAndMacNo(idle, buf, 22, macNo));
  // Null handles are refused like handles without a link.
  EXPECT_EQ(-2, GetDevIDAndMacNo(static_cast<Communicator*>(nullptr), s1, macNo));
  EXPECT_EQ(-2, GetChipID(static_cast<Communicator*>(nullptr), s1, 1));
  EXPECT_EQ(-2, CardReaderTest250(nullptr, 1));

  // Sizes and lengths.
  EXPECT_EQ(-12, GetAppVerAndDevType(rig.comm, buf, 30, buf, 41, 1));
  EXPECT_EQ(-12, GetAppVerAndDevType(rig.comm, buf, 31, buf, 40, 1));
  // 114 digits make 57 bytes, one more than the 56 that are accepted.
  EXPECT_EQ(-12, WrGuideCode(rig.comm, std::string(114, '1').c_str(), 1));
  EXPECT_EQ(-12, CardReaderTest(&rig.comm, buf, 263, 1));
  EXPECT_EQ(-12, CardReaderTest(&rig.comm, buf, -1, 1));
  EXPECT_EQ(-12, CardReaderTestX(&rig.comm, 289, 1));
  EXPECT_EQ(-12, CardReaderTestX(&rig.comm, -1, 1));
  // No request reached the reader, so every check above is made before anything is sent.
  EXPECT_EQ(0u, rig.reader->RequestCount());

  // Buffers for the answer are checked once it came.
  EXPECT_EQ(-12, GetDevIDAndMacNo(rig.comm, buf, 21, macNo));
  EXPECT_EQ(-12, GetChipID(rig.comm, buf, 2, 1));
  std::string idAt50(50, ' ');
  EXPECT_EQ(-12, SetMacNoByDevID(rig.comm, idAt50.c_str(), 5));
  // One request for each of the last three calls: their answers were fetched before the size or
  // the ID text was refused.
  EXPECT_EQ(3u, rig.reader->RequestCount());
  // The longest guide code and the longest loopbacks fit their frames.
  EXPECT_EQ(0, WrGuideCode(rig.comm, std::string(113, '1').c_str(), 1));
  // Index 3 is the first request after those three, the guide code write. The odd 113th digit is
  // dropped, which leaves 56 bytes.
  EXPECT_EQ(56u, rig.reader->Requests()[3].data.size());
  std::vector<char> big(262, 0x33);
  EXPECT_EQ(0, CardReaderTest(&rig.comm, big.data(), 262, 1));
}

// Only the first bytes of a loopback answer are compared.
TEST_F(DeviceUdpTest, LoopbackComparesOnlyTheFirstBytes) {
  struct Case {
    const char* name;
    std::function<int()> call;
    int good;  // answer bytes that are complemented
    int expected;
  };
  // Longer than the compared part, so bytes beyond it can be wrong without changing the result.
  std::vector<char> data(200, 0x5C);
  const std::vector<Case> cases = {
      {"CardReaderTest, 112 good", [&] { return CardReaderTest(&rig.comm, data.data(), 200, 1); }, 112, 0},
      {"CardReaderTest, 111 good", [&] { return CardReaderTest(&rig.comm, data.data(), 200, 1); }, 111, -4},
      {"CardReaderTest250, 90 good", [&] { return CardReaderTest250(&rig.comm, 1); }, 90, 0},
      {"CardReaderTest250, 89 good", [&] { return CardReaderTest250(&rig.comm, 1); }, 89, -4},
      {"CardReaderTestX, 90 good", [&] { return CardReaderTestX(&rig.comm, 100, 1); }, 90, 0},
      {"CardReaderTestX, short answer", [&] { return CardReaderTestX(&rig.comm, 100, 1); }, -1, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int good = c.good;
    // A good loopback answer is the bitwise complement of the data sent, so 0x5C must come back as
    // 0xA3. Bytes from index good onwards are returned unchanged and count as wrong. With 111 good
    // bytes the first wrong one is at index 111, still inside the 112 compared, hence -4. A
    // negative value gives a correct but short answer of 10 bytes.
    rig.reader->SetResponder([good](const sim::Request& r) {
      Bytes out;
      int n = good < 0 ? 10 : static_cast<int>(r.data.size());
      for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i < good || good < 0 ? ~r.data[i] : r.data[i]));
      // The status is 0x6A in every row, including those that expect 0, so the compared bytes
      // alone decide the result.
      return sim::AckThenAnswer(0x6A, out);
    });
    EXPECT_EQ(c.expected, c.call());
  }
}

TEST_F(DeviceUdpTest, ShortAndOversizeAnswers) {
  // Places past the answer's data read as 0.
  Answer(sim::AnswerOnly(0, {0xAB, 0xCD, 0xEF}));
  Krelvo::string id;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int macNo = -1;
  ASSERT_EQ(0, GetDevIDAndMacNo(rig.comm, id, macNo));
  EXPECT_EQ("AB CD EF 00 00 0000 ", Str(id));
  EXPECT_EQ(0, macNo);
  Answer(sim::AckThenAnswer(0, {}));
  Krelvo::string params = "old";
  EXPECT_EQ(0, GetReaderAllParam(&rig.comm, params, 1));
  // An answer without data counts as success and gives an empty text, not zeros.
  EXPECT_EQ("", Str(params));
  // 25 data bytes do not fit the 32-byte frame of the auto-answer command.
  Answer(sim::AckThenAnswer(0, Bytes(25, 0)));
  EXPECT_EQ(-12, EnableAutoAnswer(rig.comm, 1));
}

// On TCP a first frame that is no acknowledgement fails at once: a quick exchange failure.
TEST(DeviceTcp, FailedRandomLoopbackIsLogged) {
  LinkRig rig{Link::Tcp};
  ASSERT_TRUE(rig.ok());
  LogCapture log;
  // Sends the answer without an acknowledgement before it, which the TCP link does not accept.
  rig.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0, {}); });
  char data[1] = {1};
  EXPECT_EQ(-10, CardReaderTest(&rig.comm, data, 1, 1));
  EXPECT_EQ(-10, CardReaderTestX(&rig.comm, 1, 1));
  EXPECT_EQ(-10, CardReaderTest250(&rig.comm, 1));
  const std::string line = rig.Prefix() + "{reader test error,ret=-10}";
  // Three calls fail with the same code but two lines are expected, so not every failed loopback
  // is logged.
  EXPECT_EQ((std::vector<std::string>{line, line}), log.Lines());
}

}  // namespace
