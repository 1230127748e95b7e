// Batch start, wait and result against the simulated script memory.
#include "krelvo/batches.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "batches_internal.h"
#include "bytes.h"
#include "clocks.h"
#include "common/commands.h"
#include "log_capture.h"
#include "platform/time.h"
#include "script_rig.h"

namespace {

using sim::Bytes;
using Clock = std::chrono::steady_clock;
using testlib::Commands;
using testlib::MsSince;

// Fixture with the link as its parameter. gtest builds a new object for each test, so recorded
// requests, refusals and the stamp do not carry over from one test to the next.
class BatchesTest : public testing::TestWithParam<Link> {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test works on a rig
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  // Pointer form of the handle; tests mix it with rig.comm() so that both overloads are exercised
  // where a call has two.
  Communicator* comm() { return &rig.comm(); }
  ScriptRig rig{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, BatchesTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// The start payload is the card byte followed by the interface number, high byte first: CARD_A
// with 0x0102 gives 01 01 02, and CARD_B with 5 gives 02 00 05.
TEST_P(BatchesTest, StartRequestsAndTheStartStamp) {
  // A known old value, so that the check below can tell a stamp written by the start from one left
  // alone.
  rig.comm().batchStartTick = 12345;
  EXPECT_EQ(0, ExcuteMulAPDU(comm(), 0x0102, CARD_A, 3));
  const std::uint32_t stamped = rig.comm().batchStartTick;
  // The subtraction is unsigned: a stamp later than now would wrap to a huge number and fail as
  // well.
  EXPECT_LE(platform::TickCount() - stamped, 1000u);
  // 0x1202 is cut to 02, so the payload is 02 AB CD.
  EXPECT_EQ(0, ExcuteMulAPDU(rig.comm(), 0xABCD, 0x1202, 3));  // the low byte of the interface
  EXPECT_EQ(0, ExcuteMulAPDUFrame(rig.comm(), 5, CARD_B, 3));
  const auto r = rig.Requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ(sim::RequestFrame(3, CMD_BATCH_START, {0x01, 0x01, 0x02}), r[0].raw);
  EXPECT_EQ(sim::RequestFrame(3, CMD_BATCH_START, {0x02, 0xAB, 0xCD}), r[1].raw);
  EXPECT_EQ(sim::RequestFrame(3, CMD_BATCH_START, {0x02, 0x00, 0x05}), r[2].raw);

  // A refused start leaves the stamp as it was; so does the start without stamp.
  rig.comm().batchStartTick = 777;
  EXPECT_EQ(0, ExcuteMulAPDUFrame(rig.comm(), 5, CARD_B, 3));
  EXPECT_EQ(777u, rig.comm().batchStartTick);
  // From here on the model turns down the start with a nonzero status, which the call reports as
  // -4.
  rig.memory.Refuse(CMD_BATCH_START, 0x01);
  EXPECT_EQ(-4, ExcuteMulAPDU(comm(), 0x0102, CARD_A, 3));
  EXPECT_EQ(777u, rig.comm().batchStartTick);
  EXPECT_TRUE(log.Lines().empty());
}

// The first two answer bytes are the result number, high byte first, and the rest becomes hex
// text. An answer of two bytes or fewer has no room for both: it gives 1, and whatever came is
// shown as text.
TEST_P(BatchesTest, ResultAnswersAreDecoded) {
  struct Case {
    const char* name;
    Bytes data;
    int result;
    const char* text;
    std::string line;  // behind the link prefix; empty: none
  };
  // Worked values: 00 05 is 5, and FF FE is 65534 rather than -2. Final words 6A82 and 6110 log
  // nothing, while 1234 or a lone 90 logs a batch error. That line leaves out ret= when no number
  // could be read.
  const Case cases[] = {
      {"card status words", {0x00, 0x05, 0x90, 0x00, 0x6A, 0x82}, 5, "90006A82", ""},
      {"other last word", {0x00, 0x05, 0x12, 0x34}, 5, "1234", "{batch error,ret=5,sw=1234}"},
      {"large number", {0xFF, 0xFE, 0x61, 0x10}, 65534, "6110", ""},
      {"one status byte", {0x00, 0x00, 0x90}, 0, "90", "{batch error,ret=0,sw=90}"},
      {"no result number", {0x01, 0x02}, 1, "0102", "{batch error,sw=0102}"},
      {"no data", {}, 1, "", "{batch error,sw=}"},
  };
  for (const auto& c : cases) {
    // A capture of its own for each case, so the comparison sees just the lines of this one call.
    LogCapture lines;
    rig.memory.SetBatchResultData(c.data);
    // The stamp must be recent, since a batch older than BatchTimeout is refused before the query
    // is sent.
    rig.comm().batchStartTick = platform::TickCount();
    // Old content shows that the text is replaced, even by an empty one when no data came.
    Krelvo::string text = "old";
    EXPECT_EQ(c.result, CheckBatchResult(comm(), text, 2)) << c.name;
    EXPECT_STREQ(c.text, text.c_str()) << c.name;
    const auto expected =
        c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{rig.rig.Prefix() + c.line};
    EXPECT_EQ(expected, lines.Lines()) << c.name;
    EXPECT_EQ(sim::RequestFrame(2, CMD_BATCH_RESULT, {}), rig.Requests().back().raw) << c.name;
  }
}

// The age limit is tried from both sides. Ticks are milliseconds and BatchTimeout is seconds:
// 301000 is past the initial limit and 299000 is within it, while a setting of 10 refuses an age
// of 11000.
TEST_P(BatchesTest, ResultQueryAfterBatchTimeoutSendsNothing) {
  Krelvo::string text = "old";
  rig.comm().batchStartTick = platform::TickCount() - 301000;
  EXPECT_EQ(-20, CheckBatchResult(comm(), text, 1));
  // The text is cleared even though the call gives up before sending.
  EXPECT_STREQ("", text.c_str());
  EXPECT_EQ(0u, rig.Requests().size());
  rig.comm().batchStartTick = platform::TickCount() - 299000;
  EXPECT_EQ(0, CheckBatchResult(comm(), text, 1));
  // Counts the request of the call just made; the refused one before it added none.
  EXPECT_EQ(1u, rig.Requests().size());
  g_Settings.BatchTimeout = 10;
  rig.comm().batchStartTick = platform::TickCount() - 11000;
  EXPECT_EQ(-20, CheckBatchResult(comm(), text, 1));
  EXPECT_EQ(1u, rig.Requests().size());
}

TEST_P(BatchesTest, FailedResultExchangeIsMinusOne) {
  // Answered without acknowledgement on serial and UDP, damaged on TCP.
  const bool tcp = GetParam() == Link::Tcp;
  // Result queries get a broken exchange, other commands go to the model. The unacknowledged
  // answer carries a valid result, 5 with 9000, so a call that accepted it would return 5 and not
  // -1.
  rig.before = [tcp](const sim::Request& q) -> std::optional<sim::Reaction> {
    if (q.command != CMD_BATCH_RESULT) return std::nullopt;
    if (tcp) return sim::Reaction{sim::Send{sim::WithBadCrc(sim::AckBytes())}};
    return sim::AnswerOnly(0, {0x00, 0x05, 0x90, 0x00});
  };
  rig.comm().batchStartTick = platform::TickCount();
  Krelvo::string text;
  EXPECT_EQ(-1, CheckBatchResult(comm(), text, 1));
  // The failed exchange is tried three times before the call gives up.
  EXPECT_EQ(3u, rig.Requests().size());
  EXPECT_STREQ("", text.c_str());
}

TEST_P(BatchesTest, StateQuery) {
  struct Case {
    const char* name;
    sim::Reaction reaction;
    int result;
  };
  // An answer without acknowledgement, three times: its length minus 1000 on serial and UDP;
  // on TCP a first frame that is no acknowledgement is a damaged one.
  const int noAck = GetParam() == Link::Tcp ? -10 : 9 - 1000;
  // Only the first data byte decides: 'T' means finished, whatever status or further bytes come
  // with it. Another letter or no data gives -4.
  const Case cases[] = {
      {"finished", sim::AckThenAnswer(0, {'T'}), 0},
      {"finished, status not looked at", sim::AckThenAnswer(0x07, {'T', 0x01}), 0},
      {"other answer", sim::AckThenAnswer(0, {'F'}), -4},
      {"no data", sim::AckThenAnswer(0, {}), -4},
      {"no acknowledgement", sim::AnswerOnly(0, {'T'}), noAck},
  };
  for (const auto& c : cases) {
    rig.before = [&c](const sim::Request&) -> std::optional<sim::Reaction> { return c.reaction; };
    const std::size_t before = rig.Requests().size();
    EXPECT_EQ(c.result, QueryBatchState(rig.comm(), 9)) << c.name;
    const auto r = rig.Requests();
    // The unacknowledged case sends its query more than once, so the test asks for growth and
    // compares the last frame instead of an exact count.
    ASSERT_LT(before, r.size());
    EXPECT_EQ(sim::RequestFrame(9, CMD_BATCH_STATE, {}), r.back().raw) << c.name;
  }
  // The hook refers to an element of the local case table, so it is removed before that table goes
  // out of scope.
  rig.before = nullptr;
}

// Runs the four blocking forms through a whole batch. The table forms put one more byte between
// card and interface: 7 and 3 give 01 07 00 03, and 300, which is 0x12C, is cut to 2C.
// KV_TableBatch asks for the result twice and sends no state query; the other three ask for the
// state, then once for the result.
TEST_P(BatchesTest, StartWaitAndResult) {
  rig.memory.SetBatchResult(7, {0x90, 0x00});
  const struct {
    const char* name;
    std::function<int(Communicator*, Krelvo::string&)> call;
    Bytes start;
    std::vector<std::uint8_t> commands;
  } cases[] = {
      {"StartBatch",
       [](Communicator* c, Krelvo::string& t) { return StartBatch(c, t, 0x0304, CARD_A, 4); },
       {0x01, 0x03, 0x04},
       {CMD_BATCH_START, CMD_BATCH_STATE, CMD_BATCH_RESULT}},
      {"StartBatchEx",
       [](Communicator* c, Krelvo::string& t) { return StartBatchEx(c, t, 5000, 0x0304, CARD_B, 4); },
       {0x02, 0x03, 0x04},
       {CMD_BATCH_START, CMD_BATCH_STATE, CMD_BATCH_RESULT}},
      {"KV_TableBatch",
       [](Communicator* c, Krelvo::string& t) { return KV_TableBatch(c, t, 7, 3, CARD_A, 4); },
       {0x01, 0x07, 0x00, 0x03},
       {CMD_TABLE_BATCH_START, CMD_BATCH_RESULT, CMD_BATCH_RESULT}},
      {"KV_TableBatchEx",
       [](Communicator* c, Krelvo::string& t) { return KV_TableBatchEx(c, t, 300, 5000, 0x1234, CARD_A, 4); },
       {0x01, 0x2C, 0x12, 0x34},
       {CMD_TABLE_BATCH_START, CMD_BATCH_STATE, CMD_BATCH_RESULT}},
  };
  for (const auto& c : cases) {
    const std::size_t before = rig.Requests().size();
    // Cleared for each form, so a stamp left by the form before cannot pass for a new one.
    rig.comm().batchStartTick = 0;
    Krelvo::string text;
    EXPECT_EQ(7, c.call(comm(), text)) << c.name;
    EXPECT_STREQ("9000", text.c_str()) << c.name;
    // The stamp dates from the start and is looked at after the wait and the result, hence a wider
    // margin than for a bare start.
    EXPECT_LE(platform::TickCount() - rig.comm().batchStartTick, 5000u) << c.name;
    const auto r = rig.Requests();
    // Requests pile up over the loop, so the slice begins at the count taken before this call.
    EXPECT_EQ(c.commands, Commands({r.begin() + static_cast<long>(before), r.end()})) << c.name;
    EXPECT_EQ(sim::RequestFrame(4, c.commands[0], c.start), r[before].raw) << c.name;
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_P(BatchesTest, TableBatchReturnsTheLastOfTwoResults) {
  // The counter lives inside the hook and survives between requests: the first result query is
  // answered 1 with 9001, the second 2 with 9002. Returning the first answer would give 1.
  rig.before = [n = 0](const sim::Request& q) mutable -> std::optional<sim::Reaction> {
    if (q.command != CMD_BATCH_RESULT) return std::nullopt;
    ++n;
    return sim::AckThenAnswer(0, {0x00, static_cast<std::uint8_t>(n), 0x90, static_cast<std::uint8_t>(n)});
  };
  Krelvo::string text;
  EXPECT_EQ(2, KV_TableBatch(comm(), text, 1, 0, CARD_A, 1));
  EXPECT_STREQ("9002", text.c_str());
}

// A refused start ends the call at once with -4. The caller's text stays as it was, because the
// result query, which would clear it, is not reached.
TEST_P(BatchesTest, FailedStartsAreReturnedWithoutWaiting) {
  rig.memory.Refuse(CMD_BATCH_START, 0x02);
  rig.memory.Refuse(CMD_TABLE_BATCH_START, 0x02);
  Krelvo::string text = "kept";
  EXPECT_EQ(-4, StartBatch(comm(), text, 1, CARD_A, 1));
  EXPECT_EQ(-4, StartBatchEx(comm(), text, 1000, 1, CARD_A, 1));
  EXPECT_EQ(-4, KV_TableBatch(comm(), text, 1, 1, CARD_A, 1));
  EXPECT_EQ(-4, KV_TableBatchEx(comm(), text, 1, 1000, 1, CARD_A, 1));
  EXPECT_EQ(-4, ExcuteMulAPDUSyn(comm(), 1, CARD_A, 1));
  EXPECT_STREQ("kept", text.c_str());
  // Five calls, five requests: a refusal is not repeated, and no state or result query follows it.
  EXPECT_EQ(5u, rig.Requests().size());
  EXPECT_EQ(0u, rig.comm().batchStartTick);
}

TEST_P(BatchesTest, SynchronousBatchWaitsForTheCompletionFrame) {
  // The model sends the completion frame by itself, 300 ms later, without being asked.
  rig.memory.SetCompletionFrame(sim::ReplyFrame(0, {'T'}), 300);
  const auto start = Clock::now();
  const int r = ExcuteMulAPDUSyn(comm(), 0x0011, CARD_A, 1);
  ASSERT_EQ(1u, rig.Requests().size());
  EXPECT_EQ(sim::RequestFrame(1, CMD_BATCH_START, {0x01, 0x00, 0x11}), rig.Requests()[0].raw);
  // The synchronous start leaves the stamp alone, unlike ExcuteMulAPDU.
  EXPECT_EQ(0u, rig.comm().batchStartTick);
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-2, r);  // started, but no completion read on this link
    // Returning before the frame is due shows that the call did not wait for it.
    EXPECT_LT(MsSince(start), 300);
  } else {
    EXPECT_EQ(0, r);
    EXPECT_GE(MsSince(start), 300);
    EXPECT_LT(MsSince(start), 5000);
  }
}

// A completion frame that comes damaged is no proof that the batch ran either.
TEST_P(BatchesTest, SynchronousBatchWithADamagedFrameGivesTheReadsCode) {
  if (GetParam() == Link::Tcp) GTEST_SKIP() << "no completion read on this link";
  rig.memory.SetCompletionFrame(sim::WithBadCrc(sim::ReplyFrame(0, {'T'})), 100);
  EXPECT_EQ(-10, ExcuteMulAPDUSyn(comm(), 1, CARD_A, 1));
}

TEST(BatchesChecks, NothingIsSentWithoutALinkOrWithABadMachineNumber) {
  ScriptRig rig(Link::Tcp);
  ASSERT_TRUE(rig.ok());
  Krelvo::string text = "old";
  const struct {
    const char* name;
    std::function<int(Communicator*, int)> call;
  } ops[] = {
      {"ExcuteMulAPDU", [](Communicator* c, int m) { return ExcuteMulAPDU(c, 1, CARD_A, m); }},
      {"ExcuteMulAPDUSyn", [](Communicator* c, int m) { return ExcuteMulAPDUSyn(c, 1, CARD_A, m); }},
      {"CheckBatchResult", [&](Communicator* c, int m) { return CheckBatchResult(c, text, m); }},
      {"QueryBatchState", [](Communicator* c, int m) { return QueryBatchState(*c, m); }},
      {"StartBatch", [&](Communicator* c, int m) { return StartBatch(c, text, 1, CARD_A, m); }},
      {"StartBatchEx", [&](Communicator* c, int m) { return StartBatchEx(c, text, 100, 1, CARD_A, m); }},
      {"KV_TableBatch", [&](Communicator* c, int m) { return KV_TableBatch(c, text, 1, 1, CARD_A, m); }},
      {"KV_TableBatchEx", [&](Communicator* c, int m) { return KV_TableBatchEx(c, text, 1, 100, 1, CARD_A, m); }},
  };
  for (const auto& op : ops) {
    // 0 and 256 lie just outside the accepted machine numbers, 1 to 255.
    for (int macNo : {0, 256}) EXPECT_EQ(-3, op.call(&rig.comm(), macNo)) << op.name << " " << macNo;
    Communicator none;
    EXPECT_EQ(-2, op.call(&none, 1)) << op.name;
    // The wrapper for QueryBatchState dereferences its pointer, so a null one would be undefined
    // behaviour in the test itself.
    if (std::string(op.name) != "QueryBatchState") {
      EXPECT_EQ(-2, op.call(nullptr, 1)) << op.name;
    }
  }
  EXPECT_EQ(0u, rig.Requests().size());
}

// A running batch leaves the state query unanswered: that is -1, however the link shows it.
TEST_P(BatchesTest, Slow_SilentStateQueryMeansStillRunning) {
  // Shortens the wait for an answer, which is what TCP runs into here.
  rig.comm().responseTimeout = 1000;
  rig.memory.SetBatchSilentQueries(sim::ScriptMemoryModel::kForever);
  ASSERT_EQ(0, ExcuteMulAPDU(comm(), 1, CARD_A, 1));
  const auto start = Clock::now();
  EXPECT_EQ(-1, QueryBatchState(rig.comm(), 1));
  // Serial and UDP wait out three acknowledgements, TCP the answer's limit.
  EXPECT_GE(MsSince(start), GetParam() == Link::Tcp ? 1000 : 9000);
  EXPECT_LT(MsSince(start), 20000);
}

// The TCP link shows a silent reader in one time limit, so the waits below stay short.
class BatchWaitTest : public BatchesTest {};
// gtest ties an instantiation to the fixture class, so the empty subclass is what lets these tests
// run on TCP alone.
INSTANTIATE_TEST_SUITE_P(Links, BatchWaitTest, testing::Values(Link::Tcp), LinkParamName);

TEST_P(BatchWaitTest, Slow_WaitsWhileTheBatchRuns) {
  rig.comm().responseTimeout = 1000;
  // Two unanswered queries cost 1000 ms each, hence the lower bound of 2000 below. The third is
  // answered, and the result query follows.
  rig.memory.SetBatchSilentQueries(2);
  rig.memory.SetBatchResult(3, {0x90, 0x00});
  Krelvo::string text;
  const auto start = Clock::now();
  EXPECT_EQ(3, StartBatch(comm(), text, 1, CARD_A, 1));
  EXPECT_GE(MsSince(start), 2000);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(
      (std::vector<std::uint8_t>{CMD_BATCH_START, CMD_BATCH_STATE, CMD_BATCH_STATE, CMD_BATCH_STATE, CMD_BATCH_RESULT}),
      Commands(rig.Requests()));
}

// The wait limit is looked at between queries and does not cut one short. Queries end at about
// 1000, 2000 and 3000 ms, so a limit of 2500 is noticed after the third.
TEST_P(BatchWaitTest, Slow_ExFormsGiveUpAfterTheWaitLimit) {
  rig.comm().responseTimeout = 1000;
  rig.memory.SetBatchSilentQueries(sim::ScriptMemoryModel::kForever);
  const struct {
    const char* name;
    std::function<int(Communicator*, Krelvo::string&)> call;
    std::uint8_t start;
  } forms[] = {
      {"StartBatchEx", [](Communicator* c, Krelvo::string& t) { return StartBatchEx(c, t, 2500, 1, CARD_A, 1); },
       CMD_BATCH_START},
      {"KV_TableBatchEx",
       [](Communicator* c, Krelvo::string& t) { return KV_TableBatchEx(c, t, 2, 2500, 1, CARD_A, 1); },
       CMD_TABLE_BATCH_START},
  };
  for (const auto& form : forms) {
    const std::size_t before = rig.Requests().size();
    Krelvo::string text = "kept";
    const auto start = Clock::now();
    EXPECT_EQ(-1, form.call(comm(), text)) << form.name;
    EXPECT_GE(MsSince(start), 2500) << form.name;
    EXPECT_LT(MsSince(start), 8000) << form.name;
    // The text survives because no result query was made.
    EXPECT_STREQ("kept", text.c_str()) << form.name;
    const auto r = rig.Requests();
    // The start and three state queries (the third ends past the limit), no result query.
    EXPECT_EQ((std::vector<std::uint8_t>{form.start, CMD_BATCH_STATE, CMD_BATCH_STATE, CMD_BATCH_STATE}),
              Commands({r.begin() + static_cast<long>(before), r.end()}))
        << form.name;
  }
}

// Past BatchTimeout a batch's result is refused, so waiting on a silent reader stops there.
TEST_P(BatchWaitTest, Slow_BatchTimeoutEndsTheWaits) {
  rig.comm().responseTimeout = 1000;
  g_Settings.BatchTimeout = 2;
  rig.memory.SetBatchSilentQueries(sim::ScriptMemoryModel::kForever);
  Krelvo::string text;
  auto start = Clock::now();
  EXPECT_EQ(-20, StartBatch(comm(), text, 1, CARD_A, 1));
  EXPECT_GE(MsSince(start), 2000);
  EXPECT_LT(MsSince(start), 8000);
  EXPECT_EQ(CMD_BATCH_STATE, rig.Requests().back().command);

  // The table batch keeps asking for the result while that fails, until BatchTimeout.
  rig.before = [](const sim::Request& q) -> std::optional<sim::Reaction> {
    if (q.command == CMD_BATCH_RESULT) return sim::Silence();
    return std::nullopt;
  };
  start = Clock::now();
  EXPECT_EQ(-20, KV_TableBatch(comm(), text, 1, 1, CARD_A, 1));
  EXPECT_GE(MsSince(start), 2000);
  EXPECT_LT(MsSince(start), 12000);
}

// Without its completion frame the synchronous start waits BatchTimeout, not for ever, and
// does not pass the batch for one that ran.
TEST_P(BatchesTest, Slow_SynchronousBatchWithoutItsFrameIsATimeout) {
  g_Settings.BatchTimeout = 1;
  const auto start = Clock::now();
  const int r = ExcuteMulAPDUSyn(comm(), 0x0011, CARD_A, 1);
  ASSERT_EQ(1u, rig.Requests().size());
  EXPECT_EQ(sim::RequestFrame(1, CMD_BATCH_START, {0x01, 0x00, 0x11}), rig.Requests()[0].raw);
  if (GetParam() == Link::Tcp) {
    EXPECT_EQ(-2, r);
  } else {
    EXPECT_EQ(-20, r);
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_LT(MsSince(start), 8000);
  }
}

}  // namespace
