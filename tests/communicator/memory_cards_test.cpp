// SLE4428 and SLE4442 memory card operations against the simulated reader and its cards.
#include "krelvo/memory_cards.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "answer_from.h"
#include "bytes.h"
#include "common/commands.h"
#include "common/hex.h"
#include "link_rig.h"
#include "log_capture.h"
#include "sim/memory_card_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// A machine number the calls accept. The argument test at the end shows that 0, -1 and 256 are
// refused with -3 before anything is sent, so 7 keeps that check out of the way everywhere else.
constexpr int kMac = 7;
// A written byte that happens to be 0xEE would look untouched. The answers queued in AnswerShapes
// hold no 0xEE, and new ones should keep to that, or a byte copied by mistake could go unnoticed.
constexpr unsigned char kSentinel = 0xEE;

// Both codes live at namespace scope so that lambdas without a capture can use them. SetUp gives
// the same values to the card models, so a call that passes psc28 or psc42 carries the right code
// until a test changes it on the card.
std::array<unsigned char, 2> psc28{0x12, 0x34};
std::array<unsigned char, 3> psc42{0xA1, 0xB2, 0xC3};

// The caller's buffer, filled with a sentinel so that any byte written shows.
using Out = testlib::GuardedBuffer<kSentinel>;

// Takes plain ints and narrows them: the seed is cut to one byte, and a negative n would turn into
// a huge size. LargestReadFitsTheFrameBuffer relies on a shorter pattern being the start of a
// longer one with the same seed.
sim::Bytes Pattern(int n, int seed) {
  return testlib::Pattern(static_cast<std::size_t>(n), static_cast<std::uint8_t>(seed), 7);
}

// GoogleTest builds a new fixture object for each test and each link, so card memory, tries, codes
// and captured log lines start afresh every time. Most tests let the two card models answer; a few
// queue their own answers or replace the responder altogether.
class MemoryCardTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a rig that
    // did not come up.
    ASSERT_TRUE(rig.ok());
    card28.SetPsc({psc28.begin(), psc28.end()});
    card42.SetPsc({psc42.begin(), psc42.end()});
    // One responder serves both models, so a test can mix calls for the two card types without
    // switching anything. The models have to be given their codes above before a call that
    // presents one.
    rig.reader->SetResponder(testlib::AnswerFrom(card28, card42));
  }
  Communicator* comm() { return &rig.comm; }
  // Needs at least one request to have arrived, since back() on an empty vector is undefined. The
  // reference points into requests_ and is good only until the next call of Last(), which replaces
  // the whole vector.
  const sim::Request& Last() {
    requests_ = rig.reader->Requests();
    return requests_.back();
  }

  // Made before the rig and gone after it: the reader's thread calls into them.
  sim::Sle4428Model card28;
  sim::Sle4442Model card42;
  // Members are built in the order of declaration and destroyed in reverse, so moving this line
  // above the two cards would let the reader's thread reach models that are already gone.
  LinkRig rig{GetParam()};
  // Built after the rig and destroyed before it. Tests that check one line per case open a
  // narrower LogCapture inside their loop instead of reading this one.
  LogCapture log;

 private:
  // Keeps the list alive after Last() returns; a local vector there would leave the returned
  // reference dangling.
  std::vector<sim::Request> requests_;
};

// Each TEST_P below runs three times, once per link. Where the links behave differently, the test
// branches on GetParam(): serial and UDP share one set of expectations, TCP has its own.
INSTANTIATE_TEST_SUITE_P(Links, MemoryCardTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// The cards are live models and keep their state from case to case, so the order of the table
// counts. Each code change stands last among the cases of its card, because a write placed after
// it with the old code would be refused. The protected addresses, 0x005 and 0x00, are not written
// by any other case.
TEST_P(MemoryCardTest, RequestFramesOnTheWire) {
  Out out;
  unsigned char two[] = {0xDE, 0xAD};
  unsigned char one[] = {0x55};
  unsigned char three[] = {0x01, 0x02, 0x03};
  unsigned char nine[] = {0x09};
  unsigned char new28[] = {0x56, 0x78};
  unsigned char new42[] = {0x07, 0x08, 0x09};
  sim::Bytes max = Pattern(MEMCARD_MAX_WRITE, 3);
  // The auto& parameter lets one lambda take both the two-byte and the three-byte code. For
  // example, psc28 with the tail 01 00 02 DE AD gives 12 34 01 00 02 DE AD, and cat then puts the
  // sub-command '4' in front.
  auto withPsc = [](auto& psc, sim::Bytes tail) {
    sim::Bytes b(psc.begin(), psc.end());
    // Reserved first: GCC 12 warns falsely (-Warray-bounds) on the insert without it.
    b.reserve(b.size() + tail.size());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The left operand is taken by value and extended, so the caller's bytes stay as they were. Both
  // parameters have a fixed type, which is what allows a braced list such as {'4'} as an argument.
  auto cat = [](sim::Bytes a, const sim::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The data field holds the sub-command and its parameters only; machine number, command byte and
  // framing are added by RequestFrame when the expected frame is built.
  struct Case {
    const char* what;
    std::function<int()> call;
    std::uint8_t command;
    sim::Bytes data;
  };
  Communicator* c = comm();
  const std::vector<Case> cases = {
      // Bits above 11 of an SLE4428 address are dropped: 0x1234 goes out as 02 34.
      {"read 4428", [&] { return ReadMem_SLE4428(c, 0x1234, 3, out.data(), kMac); }, CMD_SLE4428, {'1', 0x02, 0x34, 3}},
      {"read protect 4428", [&] { return ReadMemProtect_SLE4428(c, 0x3FF, 1, out.data(), kMac); }, CMD_SLE4428,
       {'2', 0x03, 0xFF, 1}},
      {"write 4428", [&] { return WriteMem_SLE4428(c, psc28.data(), 0x0100, 2, two, kMac); }, CMD_SLE4428,
       cat({'4'}, withPsc(psc28, {0x01, 0x00, 2, 0xDE, 0xAD}))},
      {"write 4428 empty", [&] { return WriteMem_SLE4428(c, psc28.data(), 0x0200, 0, nullptr, kMac); }, CMD_SLE4428,
       cat({'4'}, withPsc(psc28, {0x02, 0x00, 0}))},
      {"write 4428 largest", [&] { return WriteMem_SLE4428(c, psc28.data(), 0x0300, 128, max.data(), kMac); },
       CMD_SLE4428, cat(cat({'4'}, withPsc(psc28, {0x03, 0x00, 128})), max)},
      {"write protect 4428", [&] { return WriteMemProtect_SLE4428(c, psc28.data(), 0x0005, 1, one, kMac); },
       CMD_SLE4428, cat({'5'}, withPsc(psc28, {0x00, 0x05, 1, 0x55}))},
      {"change 4428", [&] { return ChangePWD_SLE4428(c, psc28.data(), new28, kMac); }, CMD_SLE4428,
       {'6', 0x12, 0x34, 0x56, 0x78}},
      // One address byte on the SLE4442: 0x1FE goes out as FE.
      {"read 4442", [&] { return ReadMem_SLE4442(c, 0x1FE, 2, out.data(), kMac); }, CMD_SLE4442, {'1', 0xFE, 2}},
      {"read protect 4442", [&] { return ReadMemProtect_SLE4442(c, out.data(), kMac); }, CMD_SLE4442, {'2'}},
      {"check psc 4442", [&] { return ReadPSC_SLE4442(c, psc42.data(), out.data(), kMac); }, CMD_SLE4442,
       {'3', 0xA1, 0xB2, 0xC3}},
      {"write 4442", [&] { return WriteMem_SLE4442(c, psc42.data(), 0x40, 3, three, kMac); }, CMD_SLE4442,
       cat({'4'}, withPsc(psc42, {0x40, 3, 0x01, 0x02, 0x03}))},
      {"write 4442 largest", [&] { return WriteMem_SLE4442(c, psc42.data(), 0x80, 128, max.data(), kMac); },
       CMD_SLE4442, cat(cat({'4'}, withPsc(psc42, {0x80, 128})), max)},
      {"write protect 4442", [&] { return WriteMemProtect_SLE4442(c, psc42.data(), 0x00, 1, nine, kMac); },
       CMD_SLE4442, cat({'5'}, withPsc(psc42, {0x00, 1, 0x09}))},
      {"change 4442", [&] { return ChangePWD_SLE4442(c, psc42.data(), new42, kMac); }, CMD_SLE4442,
       {'6', 0xA1, 0xB2, 0xC3, 0x07, 0x08, 0x09}},
  };
  // The call has to run before Last() is read, since Last() returns the newest request whatever
  // caused it. Comparing raw bytes covers the framing as well as the data.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(0, k.call());
    EXPECT_EQ(sim::RequestFrame(kMac, k.command, k.data), Last().raw);
  }
  // One request per case: a call that had sent its request twice would still match on the last
  // frame, but would show here.
  EXPECT_EQ(cases.size(), rig.reader->RequestCount());
  // Index 4 is the largest SLE4428 write, so a case inserted ahead of it has to move this index.
  // Its length is 1 sub-command + 2 code bytes + 2 address bytes + 1 count + 128 data bytes = 134,
  // which also ties MEMCARD_MAX_WRITE to the literal 128 in the table.
  EXPECT_EQ(134u, cases[4].data.size());
  // The change requests did more than look right on the wire: the models took the new codes from
  // them.
  EXPECT_EQ(sim::Bytes(new28, new28 + 2), card28.Psc());
  EXPECT_EQ(sim::Bytes(new42, new42 + 3), card42.Psc());
  EXPECT_EQ(Lines{}, log.Lines());
}

// The steps build on each other: the bytes protected at 0x010 to 0x012 are read back with their
// flags and later refuse a write, and the wrong code is tried against address 0x020, which is
// still blank at that point.
TEST_P(MemoryCardTest, Sle4428AnswersAreDecoded) {
  Out out;
  card28.SetMemory(0x300, {0x10, 0x20, 0x30, 0x40});
  ASSERT_EQ(0, ReadMem_SLE4428(comm(), 0x300, 4, out.data(), kMac));
  EXPECT_EQ((sim::Bytes{0x10, 0x20, 0x30, 0x40}), out.First(4));
  EXPECT_TRUE(out.UntouchedFrom(4));

  // Written and protected, then read back with the protection bits the card adds: the count
  // comes from the card, not from the length asked for.
  unsigned char data[] = {0xA0, 0xA1, 0xA2};
  // ASSERT rather than EXPECT, because the protection read and the refused write further down mean
  // nothing if these three bytes were not written.
  ASSERT_EQ(0, WriteMemProtect_SLE4428(comm(), psc28.data(), 0x010, 3, data, kMac));
  EXPECT_EQ((sim::Bytes{0xA0, 0xA1, 0xA2}), card28.Memory(0x010, 3));
  EXPECT_TRUE(card28.IsProtected(0x012));
  Out prot;
  ASSERT_EQ(0, ReadMemProtect_SLE4428(comm(), 0x00E, 5, prot.data(), kMac));
  // Five bytes from 0x00E cover 0x00E to 0x012: two blank ones (FF FF), then A0 A1 A2. One byte of
  // protection bits follows, with bit i standing for byte i of the read. Bytes 2, 3 and 4 are
  // protected, so it is 0x04 + 0x08 + 0x10 = 0x1C. The caller's buffer therefore takes six bytes
  // for a length of five.
  EXPECT_EQ((sim::Bytes{0xFF, 0xFF, 0xA0, 0xA1, 0xA2, 0x1C}), prot.First(6));
  EXPECT_TRUE(prot.UntouchedFrom(6));

  // A wrong PSC costs a try and writes nothing; the right one restores the tries.
  unsigned char wrong[] = {0x12, 0x35};
  EXPECT_EQ(-19, WriteMem_SLE4428(comm(), wrong, 0x020, 1, data, kMac));
  EXPECT_EQ(sim::Sle4428Model::kTries - 1, card28.TriesLeft());
  // The blank value shows that the code was refused before any data was stored; the same call with
  // the right code then turns it into A0.
  EXPECT_EQ(sim::Bytes{0xFF}, card28.Memory(0x020, 1));
  EXPECT_EQ(0, WriteMem_SLE4428(comm(), psc28.data(), 0x020, 1, data, kMac));
  EXPECT_EQ(sim::Sle4428Model::kTries, card28.TriesLeft());
  EXPECT_EQ(sim::Bytes{0xA0}, card28.Memory(0x020, 1));
  // The card refuses a protected byte with its status 4, which a write reports as -4.
  EXPECT_EQ(-4, WriteMem_SLE4428(comm(), psc28.data(), 0x011, 1, data, kMac));

  // Four steps pin down the change: a wrong old code is refused and leaves the card's code alone,
  // the right one is accepted, the old code then fails with -19, and the new one works.
  unsigned char next[] = {0x43, 0x21};
  EXPECT_EQ(-19, ChangePWD_SLE4428(comm(), wrong, next, kMac));
  EXPECT_EQ(0, ChangePWD_SLE4428(comm(), psc28.data(), next, kMac));
  EXPECT_EQ(-19, WriteMem_SLE4428(comm(), psc28.data(), 0x020, 1, data, kMac));
  EXPECT_EQ(0, WriteMem_SLE4428(comm(), next, 0x020, 1, data, kMac));
}

// Unlike the SLE4428, this card returns its protection state as a block of fixed size, with one
// byte per address instead of packed bits. The code can also be checked without writing, and wrong
// codes are counted against a small number of tries.
TEST_P(MemoryCardTest, Sle4442AnswersAreDecoded) {
  Out out;
  card42.SetMemory(0x80, {0x01, 0x02, 0x03});
  ASSERT_EQ(0, ReadMem_SLE4442(comm(), 0x80, 3, out.data(), kMac));
  EXPECT_EQ((sim::Bytes{0x01, 0x02, 0x03}), out.First(3));
  EXPECT_TRUE(out.UntouchedFrom(3));

  unsigned char data[] = {0x5A, 0x5B};
  ASSERT_EQ(0, WriteMemProtect_SLE4442(comm(), psc42.data(), 0x02, 2, data, kMac));
  Out prot;
  ASSERT_EQ(0, ReadMemProtect_SLE4442(comm(), prot.data(), kMac));
  sim::Bytes flags(SLE4442_PROTECT_SIZE, 0);
  // The index is the address itself: the two bytes were written from 0x02, so flags 2 and 3 are
  // set and the others stay 0.
  flags[2] = flags[3] = 1;
  EXPECT_EQ(flags, prot.First(SLE4442_PROTECT_SIZE));
  EXPECT_TRUE(prot.UntouchedFrom(SLE4442_PROTECT_SIZE));
  EXPECT_EQ(-4, WriteMem_SLE4442(comm(), psc42.data(), 0x03, 1, data, kMac));

  Out back;
  ASSERT_EQ(0, ReadPSC_SLE4442(comm(), psc42.data(), back.data(), kMac));
  // Four bytes come back: a leading 3 and then the code, so the caller's buffer must have room for
  // one byte more than the code is long.
  EXPECT_EQ((sim::Bytes{3, 0xA1, 0xB2, 0xC3}), back.First(4));
  EXPECT_TRUE(back.UntouchedFrom(4));

  // Only the last byte differs from the right code. It is presented twice below, once by the check
  // and once by a write, and each costs a try: 2 are left, then 1. The next call must carry the
  // right code, since another wrong one would use up the last try.
  unsigned char wrong[] = {0xA1, 0xB2, 0xC4};
  Out none;
  EXPECT_EQ(-19, ReadPSC_SLE4442(comm(), wrong, none.data(), kMac));
  EXPECT_TRUE(none.UntouchedFrom(0));
  EXPECT_EQ(2, card42.TriesLeft());
  EXPECT_EQ(-19, WriteMem_SLE4442(comm(), wrong, 0x40, 2, data, kMac));
  EXPECT_EQ(1, card42.TriesLeft());
  unsigned char next[] = {0x11, 0x22, 0x33};
  EXPECT_EQ(0, ChangePWD_SLE4442(comm(), psc42.data(), next, kMac));
  EXPECT_EQ(sim::Bytes(next, next + 3), card42.Psc());
  EXPECT_EQ(0, WriteMem_SLE4442(comm(), next, 0x40, 2, data, kMac));
  EXPECT_EQ((sim::Bytes{0x5A, 0x5B}), card42.Memory(0x40, 2));
}

// Each operation, with the code it gives for the reader's status 2 and status 4.
struct Operation {
  // Must match the name in the log line letter for letter, because the expected text is put
  // together from it.
  const char* name;
  std::uint8_t command;
  std::uint8_t sub;
  // Which code a status turns into depends on the kind of operation. Reads give -4 for status 2
  // and -18 for status 4, writes and code changes give -19 and -4, and the code check gives -19
  // and -18.
  int onStatus2;
  int onStatus4;
  // The handle and the output buffer come in as arguments, so each round of the test can supply
  // its own guarded buffer; operations that return no data ignore the second one.
  std::function<int(Communicator*, unsigned char*)> call;
};

// The byte arrays are static because the returned lambdas use them after this function has ended.
// Static storage also needs no capture; plain locals would be gone by the time of the calls.
std::vector<Operation> AllOperations() {
  static unsigned char data[] = {0x01, 0x02};
  static unsigned char new28[] = {0x00, 0x01};
  static unsigned char new42[] = {0x00, 0x01, 0x02};
  return {
      {"ReadMem_SLE4428", CMD_SLE4428, '1', -4, -18,
       [](Communicator* c, unsigned char* out) { return ReadMem_SLE4428(c, 0x10, 2, out, kMac); }},
      {"ReadMemProtect_SLE4428", CMD_SLE4428, '2', -4, -18,
       [](Communicator* c, unsigned char* out) { return ReadMemProtect_SLE4428(c, 0x10, 2, out, kMac); }},
      {"WriteMem_SLE4428", CMD_SLE4428, '4', -19, -4,
       [](Communicator* c, unsigned char*) { return WriteMem_SLE4428(c, psc28.data(), 0x10, 2, data, kMac); }},
      {"WriteMemProtect_SLE4428", CMD_SLE4428, '5', -19, -4,
       [](Communicator* c, unsigned char*) { return WriteMemProtect_SLE4428(c, psc28.data(), 0x10, 2, data, kMac); }},
      {"ChangePWD_SLE4428", CMD_SLE4428, '6', -19, -4,
       [](Communicator* c, unsigned char*) { return ChangePWD_SLE4428(c, psc28.data(), new28, kMac); }},
      {"ReadMem_SLE4442", CMD_SLE4442, '1', -4, -18,
       [](Communicator* c, unsigned char* out) { return ReadMem_SLE4442(c, 0x10, 2, out, kMac); }},
      {"ReadMemProtect_SLE4442", CMD_SLE4442, '2', -4, -18,
       [](Communicator* c, unsigned char* out) { return ReadMemProtect_SLE4442(c, out, kMac); }},
      {"ReadPSC_SLE4442", CMD_SLE4442, '3', -19, -18,
       [](Communicator* c, unsigned char* out) { return ReadPSC_SLE4442(c, psc42.data(), out, kMac); }},
      {"WriteMem_SLE4442", CMD_SLE4442, '4', -19, -4,
       [](Communicator* c, unsigned char*) { return WriteMem_SLE4442(c, psc42.data(), 0x10, 2, data, kMac); }},
      {"WriteMemProtect_SLE4442", CMD_SLE4442, '5', -19, -4,
       [](Communicator* c, unsigned char*) { return WriteMemProtect_SLE4442(c, psc42.data(), 0x10, 2, data, kMac); }},
      {"ChangePWD_SLE4442", CMD_SLE4442, '6', -19, -4,
       [](Communicator* c, unsigned char*) { return ChangePWD_SLE4442(c, psc42.data(), new42, kMac); }},
  };
}

// Runs 11 operations with 4 statuses each. Statuses 2 and 4 have codes of their own, while 1 and 9
// stand for the remaining ones, which come out as -4 for every operation.
TEST_P(MemoryCardTest, RefusedStatusMapsToItsCode) {
  for (const auto& op : AllOperations()) {
    for (std::uint8_t status : {2, 4, 1, 9}) {
      SCOPED_TRACE(std::string(op.name) + " status " + std::to_string(status));
      // Both cards are set because the loop does not look at which card an operation talks to.
      card28.RefuseWith(status);
      card42.RefuseWith(status);
      LogCapture lines;
      Out out;
      // For example, status 4 gives -18 for ReadMem_SLE4428 but -4 for WriteMem_SLE4428, and
      // status 9 gives -4 for both.
      const int expected = status == 2 ? op.onStatus2 : status == 4 ? op.onStatus4 : -4;
      EXPECT_EQ(expected, op.call(comm(), out.data()));
      EXPECT_TRUE(out.UntouchedFrom(0));
      // A refusing card still echoes the command and the sub-command, and these two bytes are the
      // whole answer data. For ReadMem_SLE4428 the text is BE31, as '1' is 0x31.
      const std::string data = HexText(&op.command, 1) + HexText(&op.sub, 1);
      EXPECT_EQ(Lines{rig.Prefix() + "{" + op.name + " error,Mark:" + std::to_string(status) + ",data:" + data + "}"},
                lines.Lines());
    }
  }
  // Refusals forced with RefuseWith do not go through the code check, so they cost no tries even
  // when status 2 is reported as -19.
  EXPECT_EQ(sim::Sle4428Model::kTries, card28.TriesLeft());
}

// Answers of the wrong shape, queued ahead of the cards. Where the call is refused the
// caller's buffer stays as it was and the whole answer data is logged.
TEST_P(MemoryCardTest, AnswerShapes) {
  unsigned char data[] = {0x01, 0x02};
  struct Case {
    const char* what;
    std::function<int(Communicator*, unsigned char*)> call;
    std::uint8_t status;
    sim::Bytes answer;
    int expected;
    sim::Bytes returned;  // on success
    std::string logged;   // on refusal: name and data text
  };
  // Returns a call that asks for n bytes. The count is captured by value because the inner lambda
  // is used long after the parameter has gone.
  auto read28 = [](unsigned char n) {
    return [n](Communicator* c, unsigned char* out) { return ReadMem_SLE4428(c, 0x10, n, out, kMac); };
  };
  auto prot28 = [](Communicator* c, unsigned char* out) { return ReadMemProtect_SLE4428(c, 0x10, 2, out, kMac); };
  auto read42 = [](Communicator* c, unsigned char* out) { return ReadMem_SLE4442(c, 0x10, 2, out, kMac); };
  auto prot42 = [](Communicator* c, unsigned char* out) { return ReadMemProtect_SLE4442(c, out, kMac); };
  auto psc = [](Communicator* c, unsigned char* out) { return ReadPSC_SLE4442(c, psc42.data(), out, kMac); };
  auto write28 = [&](Communicator* c, unsigned char*) { return WriteMem_SLE4428(c, psc28.data(), 0, 2, data, kMac); };
  auto change42 = [](Communicator* c, unsigned char*) {
    return ChangePWD_SLE4442(c, psc42.data(), psc42.data(), kMac);
  };
  // Builds an SLE4442 protection answer: two echo bytes and then n rising values. An n of 31 gives
  // 33 bytes and 33 gives 35, one either side of the 34 that are accepted. Rising values make a
  // shifted copy show up.
  auto protAnswer = [](std::size_t n, std::uint8_t first) {
    sim::Bytes b = {0xBF, '2'};
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(first + i));
    return b;
  };
  sim::Bytes flags32 = protAnswer(32, 0x40);
  // An SLE4428 answer is command, sub-command, two address bytes, count and data; the SLE4442 has
  // one address byte. A plain read wants the count it asked for and at least that many bytes
  // behind it. The SLE4428 protection read takes the card's count, so 5 is accepted for a request
  // of 2. The SLE4442 protection block and code check must have their exact length, 34 and 6.
  // Writes and code changes need just the two echoes.
  const std::vector<Case> cases = {
      {"4428 count other than asked", read28(3), 0, {0xBE, '1', 0, 0x10, 2, 0xAA, 0xBB}, -4, {},
       "{ReadMem_SLE4428 error,Mark:0,data:BE31001002AABB}"},
      {"4428 count past the data", read28(2), 0, {0xBE, '1', 0, 0x10, 2, 0xAA}, -4, {},
       "{ReadMem_SLE4428 error,Mark:0,data:BE31001002AA}"},
      {"4428 no count byte", read28(0), 0, {0xBE, '1', 0, 0x10}, -4, {}, "{ReadMem_SLE4428 error,Mark:0,data:BE310010}"},
      {"4428 wrong command echo", read28(1), 0, {0xBF, '1', 0, 0x10, 1, 0xAA}, -4, {},
       "{ReadMem_SLE4428 error,Mark:0,data:BF31001001AA}"},
      {"4428 wrong sub-command echo", read28(1), 0, {0xBE, '2', 0, 0x10, 1, 0xAA}, -4, {},
       "{ReadMem_SLE4428 error,Mark:0,data:BE32001001AA}"},
      {"4428 bytes behind the count are ignored", read28(2), 0, {0xBE, '1', 0, 0x10, 2, 0xAA, 0xBB, 0xCC}, 0,
       {0xAA, 0xBB}, ""},
      {"4428 zero bytes", read28(0), 0, {0xBE, '1', 0, 0x10, 0}, 0, {}, ""},
      {"4428 protect count from the card", prot28, 0, {0xBE, '2', 0, 0x10, 5, 1, 2, 3, 4, 5}, 0, {1, 2, 3, 4, 5}, ""},
      {"4428 protect count past the data", prot28, 0, {0xBE, '2', 0, 0x10, 5, 1, 2, 3, 4}, -4, {},
       "{ReadMemProtect_SLE4428 error,Mark:0,data:BE3200100501020304}"},
      {"4442 read", read42, 0, {0xBF, '1', 0x10, 2, 0xAA, 0xBB}, 0, {0xAA, 0xBB}, ""},
      {"4442 count other than asked", read42, 0, {0xBF, '1', 0x10, 3, 0xAA, 0xBB, 0xCC}, -4, {},
       "{ReadMem_SLE4442 error,Mark:0,data:BF311003AABBCC}"},
      {"4442 no count byte", read42, 0, {0xBF, '1', 0x10}, -4, {}, "{ReadMem_SLE4442 error,Mark:0,data:BF3110}"},
      {"4442 protection memory", prot42, 0, flags32, 0, sim::Bytes(flags32.begin() + 2, flags32.end()), ""},
      {"4442 protection memory of 33", prot42, 0, protAnswer(31, 0x40), -4, {},
       "{ReadMemProtect_SLE4442 error,Mark:0,data:" + HexText(protAnswer(31, 0x40).data(), 33) + "}"},
      {"4442 protection memory of 35", prot42, 0, protAnswer(33, 0x40), -4, {},
       "{ReadMemProtect_SLE4442 error,Mark:0,data:" + HexText(protAnswer(33, 0x40).data(), 35) + "}"},
      {"4442 protection memory, status 4", prot42, 4, flags32, -18, {},
       "{ReadMemProtect_SLE4442 error,Mark:4,data:" + HexText(flags32.data(), 34) + "}"},
      {"4442 psc check", psc, 0, {0xBF, '3', 3, 0xA1, 0xB2, 0xC3}, 0, {3, 0xA1, 0xB2, 0xC3}, ""},
      // What comes back for a PSC may hold it: masked behind the echoes.
      {"4442 psc check of 5", psc, 0, {0xBF, '3', 3, 0xA1, 0xB2}, -4, {},
       "{ReadPSC_SLE4442 error,Mark:0,data:BF33******}"},
      {"4442 psc check of 7", psc, 0, {0xBF, '3', 3, 0xA1, 0xB2, 0xC3, 0}, -4, {},
       "{ReadPSC_SLE4442 error,Mark:0,data:BF33**********}"},
      {"write with more data", write28, 0, {0xBE, '4', 1, 2, 3}, 0, {}, ""},
      {"write echoes cut short", write28, 0, {0xBE}, -4, {}, "{WriteMem_SLE4428 error,Mark:0,data:BE}"},
      {"write without data", write28, 0, {}, -4, {}, "{WriteMem_SLE4428 error,Mark:0,data:}"},
      {"change with its echoes", change42, 0, {0xBF, '6'}, 0, {}, ""},
      {"change echoing the PSC", change42, 0, {0xBF, '5', 0xA1, 0xB2, 0xC3}, -4, {},
       "{ChangePWD_SLE4442 error,Mark:0,data:BF35******}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Exactly one answer is queued per case, and before the call. If a call did not use it up, the
    // next case would receive the wrong one.
    rig.reader->Queue(sim::AckThenAnswer(k.status, k.answer));
    LogCapture lines;
    Out out;
    EXPECT_EQ(k.expected, k.call(comm(), out.data()));
    if (k.expected == 0) {
      // When nothing is returned, as for a read of zero bytes, this compares two empty lists and
      // the next line checks that the whole buffer is untouched.
      EXPECT_EQ(k.returned, out.First(k.returned.size()));
      EXPECT_TRUE(out.UntouchedFrom(k.returned.size()));
      EXPECT_EQ(Lines{}, lines.Lines());
    } else {
      EXPECT_TRUE(out.UntouchedFrom(0));
      EXPECT_EQ(Lines{rig.Prefix() + k.logged}, lines.Lines());
    }
  }
}

TEST_P(MemoryCardTest, PscNeverReachesTheLog) {
  // Wrong echoes make both calls fail after the card has accepted the code, so an answer that
  // holds the code ends up in the error line. The SLE4442 sends its code back by itself; for the
  // SLE4428 the bytes 12 34 are appended to the answer.
  card42.EchoWrongSubCommand(true);
  card28.EchoWrongCommand(true);
  card28.AppendToAnswers({0x12, 0x34});
  Out out;
  EXPECT_EQ(-4, ReadPSC_SLE4442(comm(), psc42.data(), out.data(), kMac));
  unsigned char next[] = {0x56, 0x78};
  EXPECT_EQ(-4, ChangePWD_SLE4428(comm(), psc28.data(), next, kMac));
  const std::string p = rig.Prefix();
  // One pair of stars per masked byte: four bytes follow the echoes in the first answer, two in
  // the second.
  EXPECT_EQ((Lines{p + "{ReadPSC_SLE4442 error,Mark:0,data:BF34********}",
                   p + "{ChangePWD_SLE4428 error,Mark:0,data:BF36****}"}),
            log.Lines());
  // The line prefix names the link (a UDP port may well hold "1234"): look past it.
  std::string raw = log.Raw();
  // Cuts out every occurrence of the prefix, wherever it stands. Each round removes p.size()
  // characters, so the loop ends only because the prefix is not empty.
  for (std::size_t at; (at = raw.find(p)) != std::string::npos;) raw.erase(at, p.size());
  EXPECT_EQ(std::string::npos, raw.find("A1B2C3"));
  EXPECT_EQ(std::string::npos, raw.find("1234"));
}

// The frame buffer takes an answer of 256 bytes: 243 bytes read. One more and the exchange
// refuses the answer frame as too long.
TEST_P(MemoryCardTest, LargestReadFitsTheFrameBuffer) {
  // One byte more than the first read needs, for the second read. Of the 13 bytes between 243 and
  // 256, five are echoes, address and count. Both lengths fit the one-byte count, so it is the
  // frame that sets the limit.
  card28.SetMemory(0x100, Pattern(244, 1));
  Out out;
  ASSERT_EQ(0, ReadMem_SLE4428(comm(), 0x100, 243, out.data(), kMac));
  EXPECT_EQ(Pattern(243, 1), out.First(243));
  EXPECT_TRUE(out.UntouchedFrom(243));
  EXPECT_EQ(Lines{}, log.Lines());

  Out none;
  EXPECT_EQ(-12, ReadMem_SLE4428(comm(), 0x100, 244, none.data(), kMac));
  EXPECT_TRUE(none.UntouchedFrom(0));
  Lines lines = log.Lines();
  // back() on an empty list would be undefined, hence the fatal check. Only the last line is
  // compared, which leaves room for lines the exchange writes before it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(rig.Prefix() + "{ReadMem_SLE4428 error,ret=-12}{timeout=7000}", lines.back());
}

// A reader that answers without an acknowledgement: the exchange's own code is returned
// after one failure line that carries the handle's time limit.
TEST_P(MemoryCardTest, FailedExchangeReturnsItsCode) {
  // An unusual value, so that the timeout in the expected log line can only have come from this
  // handle.
  rig.comm.responseTimeout = 4321;
  rig.reader->SetResponder([](const sim::Request&) { return sim::AnswerOnly(0, {0xBE, '4'}); });
  unsigned char data[] = {0x01};
  const int r = WriteMem_SLE4428(comm(), psc28.data(), 0, 1, data, kMac);
  const std::string p = rig.Prefix();
  // TCP gives up with -10 and writes a single line. Serial and UDP report 10 - 1000 = -990 and log
  // their waiting first; the same 10 appears there as recLen.
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-10, r);
    EXPECT_EQ(Lines{p + "{WriteMem_SLE4428 error,ret=-10}{timeout=4321}"}, log.Lines());
    return;
  }
  EXPECT_EQ(10 - 1000, r);
  EXPECT_EQ((Lines{p + "i=0,j=2,recLen=10", p + "i=0,j=3,recLen=10", p + "No Ack",
                   p + "{WriteMem_SLE4428 error,ret=-990}{timeout=4321}"}),
            log.Lines());
}

TEST_P(MemoryCardTest, Slow_SilentReader) {
  rig.comm.responseTimeout = 2000;
  rig.reader->SetResponder([](const sim::Request&) { return sim::Silence(); });
  Out out;
  // Taken after the time limit is set and from a steady clock, so a change of the system time
  // cannot distort the measurement.
  const auto start = Clock::now();
  const int r = ReadMem_SLE4442(comm(), 0, 1, out.data(), kMac);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  EXPECT_TRUE(out.UntouchedFrom(0));
  Lines lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-1, r);  // one wait for the acknowledgement, T long
    EXPECT_GE(ms, 2000);
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(rig.Prefix() + "{ReadMem_SLE4442 error,ret=-1}{timeout=2000}", lines.back());
    return;
  }
  // Serial and UDP send the request three times before giving up, which takes at least 9 seconds
  // with a limit of 2000. The upper bound is wide, to leave room for a slow machine.
  EXPECT_EQ(-1001, r);
  EXPECT_GE(ms, 9000);
  EXPECT_LT(ms, 25000);
  EXPECT_EQ(3u, rig.reader->RequestCount());
  EXPECT_EQ(rig.Prefix() + "{ReadMem_SLE4442 error,ret=-1001}{timeout=2000}", lines.back());
}

// Calls refused before anything is sent, in the order of the checks.
class MemoryCardArgumentTest : public testing::Test {
 protected:
  // One link is enough here, since these calls end before the link is used. No card responder is
  // installed either.
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  LinkRig rig{Link::Udp};
  LogCapture log;
};

TEST_F(MemoryCardArgumentTest, RefusedWithoutAnExchange) {
  Communicator unconnected;
  Communicator* c = &rig.comm;
  unsigned char buf[300] = {};
  // One byte longer than the largest write, so the refusal of 129 is about the length and not
  // about a short buffer. The protected write of 255 names more bytes than are here, which works
  // because the length is refused before the data is read.
  unsigned char big[129] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  // Several cases break two rules at once to fix the order of the checks. An unconnected handle
  // with machine number 0 gives -2, so the handle comes first; machine number 0 with 129 bytes
  // gives -3, so the length comes later. A null protect buffer is refused even for a length of 0.
  const std::vector<Case> cases = {
      {"null handle", [&] { return ReadMem_SLE4428(nullptr, 0, 1, buf, kMac); }, -2},
      {"null handle, write", [&] { return WriteMem_SLE4442(nullptr, psc42.data(), 0, 1, buf, kMac); }, -2},
      {"not connected before machine number",
       [&] { return ReadMemProtect_SLE4442(&unconnected, buf, 0); }, -2},
      {"not connected before length", [&] { return WriteMem_SLE4428(&unconnected, psc28.data(), 0, 129, big, 0); }, -2},
      {"machine number 0", [&] { return ReadMem_SLE4442(c, 0, 1, buf, 0); }, -3},
      {"machine number 256", [&] { return ChangePWD_SLE4428(c, psc28.data(), psc28.data(), 256); }, -3},
      {"machine number -1", [&] { return ReadPSC_SLE4442(c, psc42.data(), buf, -1); }, -3},
      {"machine number before length", [&] { return WriteMem_SLE4442(c, psc42.data(), 0, 129, big, 0); }, -3},
      {"write of 129", [&] { return WriteMem_SLE4428(c, psc28.data(), 0, 129, big, kMac); }, -4},
      {"protected write of 255", [&] { return WriteMemProtect_SLE4442(c, psc42.data(), 0, 255, big, kMac); }, -4},
      // A missing buffer would be followed; it is refused as an argument the call cannot use.
      {"no read buffer", [&] { return ReadMem_SLE4428(c, 0, 1, nullptr, kMac); }, -4},
      {"no protect buffer", [&] { return ReadMemProtect_SLE4428(c, 0, 0, nullptr, kMac); }, -4},
      {"no psc", [&] { return WriteMem_SLE4442(c, nullptr, 0, 1, buf, kMac); }, -4},
      {"no write data", [&] { return WriteMemProtect_SLE4428(c, psc28.data(), 0, 1, nullptr, kMac); }, -4},
      {"no new psc", [&] { return ChangePWD_SLE4442(c, psc42.data(), nullptr, kMac); }, -4},
      {"no psc answer buffer", [&] { return ReadPSC_SLE4442(c, psc42.data(), nullptr, kMac); }, -4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.expected, k.call());
  }
  // Waits for a first request instead of reading the counter at once, because a UDP datagram still
  // on its way would be missed by an immediate look.
  EXPECT_FALSE(rig.reader->WaitForRequests(1, 200));
  EXPECT_EQ(Lines{}, log.Lines());
}

}  // namespace
