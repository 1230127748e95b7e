// The serial link against the simulated reader on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/frame.h"
#include "common/hex.h"
#include "krelvo/serial_link.h"
#include "log_capture.h"
#include "platform/time.h"
#include "serial_port.h"
#include "sim/reader.h"

namespace {

// Drives the serial link functions through one open port and checks their return codes, the bytes
// they pass on and the lines they log. Answers get onto the line in two ways: a push puts bytes
// there at once, a queued answer waits for the next request. Because each send clears both queues,
// a test that sends first has to queue its answer, while a pure read test can push. The two
// readers, ComReadFrame and ComReadAckFrame, are often run over the same bytes to show where their
// codes and log lines differ.
constexpr int kCom = 3;

// Opens the port for each test and closes it afterwards. The order of the members matters: the
// folder has to exist before the port directory and the reader that take its path, and it is
// destroyed after them.
class SerialLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT stops SetUp here, so the port is not opened against a reader that failed to start.
    ASSERT_TRUE(reader->ok());
    ASSERT_EQ(0, InitCom(kCom, 115200));
  }
  // Harmless after a test that closed the port itself, since closing twice returns 0.
  void TearDown() override { CloseCom(kCom); }

  sim::TempFolder folder{"krser"};
  sim::ComPortDir dir{folder.path()};
  std::unique_ptr<sim::Reader> reader = sim::Reader::OnSerial(folder.path(), kCom);
  LogCapture log;
};

// Counts upward from first and wraps at 256, so in Data(282) byte 255 is 0xFF and byte 256 is 0x00
// again.
sim::Bytes Data(int n, std::uint8_t first = 0) {
  sim::Bytes d(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
  return d;
}

// A frame with a correct CRC over whatever start and end bytes it carries.
sim::Bytes Reframe(sim::Bytes frame, std::uint8_t start, std::uint8_t end) {
  // Both markers are set before the CRC is worked out, because the CRC covers the start byte. A
  // reader that refuses the result therefore objects to the marker and not to the checksum.
  frame.front() = start;
  frame.back() = end;
  // The last three bytes are left out: two of CRC and the end byte. For a 10-byte frame the CRC
  // runs over the first 7.
  std::uint16_t crc = sim::ReaderCrc(frame.data(), frame.size() - 3);
  frame[frame.size() - 3] = static_cast<std::uint8_t>(crc >> 8);
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  return frame;
}

// Gives frame bytes the same text form as the log lines, so expected lines can be built from the
// frames themselves.
std::string Hex(const sim::Bytes& b) { return HexText(b.data(), static_cast<int>(b.size())); }

TEST_F(SerialLinkTest, OpensAtTheKeptRatesAndFallsBackTo19200) {
  // SetUp has already opened the port, so it is closed first and every row starts from a fresh
  // open.
  CloseCom(kCom);
  const struct { int asked, expected; } cases[] = {
      {1200, 1200}, {28800, 28800}, {57600, 57600}, {115200, 115200}, {921600, 921600},
      {38400, 19200}, {14400, 19200}, {0, 19200}, {-9600, 19200},
  };
  for (const auto& c : cases) {
    // Wine's serial driver knows only the termios rates, and 28800 is none of them.
    if (c.asked == 28800 && std::getenv("READER_UNDER_WINE") != nullptr) continue;
    // InitCom returns 0 for a rate it replaces too. Asking for 38400 succeeds and leaves the line
    // at 19200, so the return code alone does not tell a caller which rate is in use.
    ASSERT_EQ(0, InitCom(kCom, c.asked)) << c.asked;
    EXPECT_EQ(c.expected, reader->Baud()) << c.asked;
    EXPECT_EQ(0, CloseCom(kCom));
  }
}

TEST_F(SerialLinkTest, HandleTableFollowsOpenAndClose) {
  EXPECT_NE(platform::kInvalidSerial, GetCOMHandle(kCom));
  EXPECT_EQ(0, CloseCom(kCom));
  EXPECT_EQ(platform::kInvalidSerial, GetCOMHandle(kCom));
  EXPECT_EQ(0, CloseCom(kCom));  // twice: nothing left to close
  EXPECT_EQ(0, CloseCom(77));    // never opened
  // Numbers outside the table, below and above it, must give the invalid handle and not an
  // out-of-range read.
  for (int com : {-1, 256, 100000}) EXPECT_EQ(platform::kInvalidSerial, GetCOMHandle(com));
  // A port that does not exist keeps INVALID_HANDLE_VALUE, and transfers on it fail.
  EXPECT_EQ(-7, InitCom(9, 9600));
  EXPECT_EQ(platform::kInvalidSerial, GetCOMHandle(9));
  EXPECT_EQ(-7, InitCom(256, 9600));
  const std::uint8_t byte = 0;
  // The same unopened port gives a different code for each direction: -3 from the send, -13 from
  // the read.
  EXPECT_EQ(-3, ComSendBytes(9, &byte, 1));
  std::uint8_t buffer[32];
  EXPECT_EQ(-13, ComReadFrame(9, 10, 10, buffer, sizeof buffer));
}

TEST_F(SerialLinkTest, SendsRequestFramesByteForByte) {
  std::uint8_t frame[300];
  int none = 0;
  // The data length goes in by pointer, so even a request without data needs a variable holding 0.
  int n = PrepareBytes(0x01, 0x21, nullptr, &none, frame);
  ASSERT_EQ(0, ComSendBytes(kCom, frame, n));
  // Each send clears both queues first, so let the reader take the first frame.
  ASSERT_TRUE(reader->WaitForRequests(1, 2000));
  const std::uint8_t apdu[] = {0x06, 0x00, 0x84, 0x00, 0x00, 0x08};
  int six = 6;
  int m = PrepareBytes(0xFF, 0x04, apdu, &six, frame);
  ASSERT_EQ(0, ComSendBytes(kCom, frame, m));
  ASSERT_TRUE(reader->WaitForRequests(2, 2000));
  auto requests = reader->Requests();
  EXPECT_EQ(sim::RequestFrame(0x01, 0x21, {}), requests[0].raw);
  EXPECT_EQ(sim::RequestFrame(0xFF, 0x04, sim::Bytes(apdu, apdu + 6)), requests[1].raw);
  EXPECT_TRUE(reader->Garbage().empty());
  // A send of no bytes counts as success.
  EXPECT_EQ(0, ComSendBytes(kCom, frame, 0));
}

TEST_F(SerialLinkTest, ReadsWholeAnswersUpTo290Bytes) {
  // A frame has 8 bytes around its data, five in front and three behind, so 282 data bytes give
  // the longest accepted answer of 290. The buffer holds 300, which keeps its capacity out of the
  // result.
  for (int n : {0, 1, 282}) {
    auto answer = sim::ReplyFrame(0, Data(n), 0x01);
    reader->Push({answer});
    std::uint8_t buffer[300];
    ASSERT_EQ(n + 8, ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer)) << n;
    EXPECT_EQ(answer, sim::Bytes(buffer, buffer + n + 8));
  }
  EXPECT_TRUE(log.Lines().empty());
}

// One refused frame per row, read by each of the two readers from a fresh push.
TEST_F(SerialLinkTest, RefusesDamagedFramesWithTheirCodeAndLine) {
  auto answer = sim::ReplyFrame(0, {0x90, 0x00});
  auto wrongStart = Reframe(answer, 0xC5, 0xC3);
  auto wrongEnd = Reframe(answer, 0xC2, 0xC4);
  auto badCrc = sim::WithBadCrc(answer);
  // The mark sits in the status byte of an otherwise valid frame, so the CRC check passes and the
  // refusal comes from the mark alone.
  auto resend = sim::ReplyFrame(MARK_RESEND, {0x01});
  const struct {
    const char* name;
    sim::Bytes bytes;
    // The results part at the two marker rows: ComReadAckFrame returns the 10 bytes of the frame
    // whatever its start and end bytes are, while ComReadFrame answers -10.
    int frameResult, ackResult;
    std::string line;     // ComReadFrame's line
    std::string ackLine;  // ComReadAckFrame's line
  } cases[] = {
      {"bad crc", badCrc, -10, -10, "COM:3 recInvalid:" + Hex(badCrc), "COM:3 recInvalid:" + Hex(badCrc)},
      {"wrong start", wrongStart, -10, 10, "COM:3 recInvalid:" + Hex(wrongStart), ""},
      {"wrong end", wrongEnd, -10, 10, "COM:3 recInvalid:" + Hex(wrongEnd), ""},
      {"resend", resend, -14, -14, "COM:3 recCE:" + Hex(resend), "COM:3 recCE:" + Hex(resend)},
  };
  for (const auto& c : cases) {
    for (bool ack : {false, true}) {
      // A new capture per row and reader keeps lines of earlier rows out of the comparison.
      LogCapture capture;
      reader->Push({c.bytes});
      std::uint8_t buffer[64];
      int r = ack ? ComReadAckFrame(kCom, 1000, 1000, buffer, sizeof buffer)
                  : ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer);
      EXPECT_EQ(ack ? c.ackResult : c.frameResult, r) << c.name << " ack=" << ack;
      const std::string& expected = ack ? c.ackLine : c.line;
      auto lines = capture.Lines();
      if (expected.empty()) {
        EXPECT_TRUE(lines.empty()) << c.name;
      } else {
        EXPECT_EQ(std::vector<std::string>{expected}, lines) << c.name << " ack=" << ack;
      }
    }
  }
}

TEST_F(SerialLinkTest, RefusesA291ByteAnswerAndStaysUsable) {
  // 291 announced; 280 bytes on the line, which is what the reader looks at before it gives up.
  auto tooLong = sim::ReplyFrame(0, Data(283));
  sim::Bytes sent(tooLong.begin(), tooLong.begin() + 280);
  reader->Push({sent});
  std::uint8_t buffer[300];
  EXPECT_EQ(-12, ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(std::vector<std::string>{"COM:3 recTooMuch:" + Hex(sent)}, log.Lines());

  // The rest of the long frame is still queued; the next send clears it.
  reader->Push({sim::Bytes(tooLong.begin() + 280, tooLong.end())});
  reader->Queue(sim::AnswerOnly(0, {0x42}));
  std::uint8_t request[8];
  int none = 0;
  // The argument is evaluated before the call, so PrepareBytes has filled request by the time
  // ComSendBytes reads it.
  ASSERT_EQ(0, ComSendBytes(kCom, request, PrepareBytes(1, 0x01, nullptr, &none, request)));
  // One data byte plus 8. Any leftover of the long frame in front of it would have spoiled this
  // read.
  ASSERT_EQ(9, ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(sim::ReplyFrame(0, {0x42}), sim::Bytes(buffer, buffer + 9));
}

TEST_F(SerialLinkTest, NeverWritesBeyondTheCallersCapacity) {
  auto answer = sim::ReplyFrame(0, Data(40));  // 48 bytes for a 32-byte buffer
  for (bool ack : {false, true}) {
    LogCapture capture;
    reader->Push({answer});
    std::uint8_t buffer[64];
    // The filler marks the upper half of the buffer. The capacity passed is 32, so a single write
    // past it shows up in bytes 32 to 63.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    int r = ack ? ComReadAckFrame(kCom, 500, 500, buffer, 32) : ComReadFrame(kCom, 500, 500, buffer, 32);
    EXPECT_EQ(-12, r);
    for (int i = 32; i < 64; ++i) ASSERT_EQ(0xEE, buffer[i]) << i;
    // The log line holds the 32 bytes that fitted, not the whole 48-byte frame.
    EXPECT_EQ(std::vector<std::string>{"COM:3 recTooMuch:" + Hex(sim::Bytes(answer.begin(), answer.begin() + 32))},
              capture.Lines());
    // Drop what is left of the frame before the next row.
    std::uint8_t none = 0;
    ComSendBytes(kCom, &none, 0);
  }
}

TEST_F(SerialLinkTest, AckReaderTakesExactlyTheAcknowledgement) {
  auto answer = sim::ReplyFrame(0, {0x3B, 0x9F, 0x95});
  sim::Bytes both = sim::AckBytes();
  both.insert(both.end(), answer.begin(), answer.end());
  // Both frames go out in one push, so the 9-byte acknowledgement and the 11-byte answer may
  // already be waiting together. Reading more than 9 bytes in the first call would take the head
  // off the answer and break the second read.
  reader->Push({both});
  std::uint8_t buffer[64];
  ASSERT_EQ(9, ComReadAckFrame(kCom, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(sim::AckBytes(), sim::Bytes(buffer, buffer + 9));
  ASSERT_EQ(11, ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer));
  EXPECT_EQ(answer, sim::Bytes(buffer, buffer + 11));
}

TEST_F(SerialLinkTest, AssemblesAnAnswerDribbledOneByteAtATime) {
  auto answer = sim::ReplyFrame(0, Data(20));
  // Queued before the request and not pushed, because the send would clear bytes that were already
  // waiting.
  reader->Queue({sim::Send{answer, 0, 1, 10}});
  std::uint8_t request[8];
  int none = 0;
  ASSERT_EQ(0, ComSendBytes(kCom, request, PrepareBytes(1, 0x01, nullptr, &none, request)));
  std::uint8_t buffer[64];
  // 20 data bytes plus 8. The reader has to keep collecting across short reads until the announced
  // length is complete.
  ASSERT_EQ(28, ComReadFrame(kCom, 3000, 3000, buffer, sizeof buffer));
  EXPECT_EQ(answer, sim::Bytes(buffer, buffer + 28));
}

// The request in the caller's buffer must not reach the log when a long answer breaks off.
TEST_F(SerialLinkTest, Slow_TooLongDumpsOnlyTheReadersBytes) {
  std::uint8_t buffer[300];
  std::fill(std::begin(buffer), std::end(buffer), 0x5A);
  // The length bytes 0x01 0x20 announce 288 data bytes, a frame of 296. That is over the limit of
  // 290 although the buffer of 300 would hold it.
  sim::Bytes header = {0xC2, 0xFF, 0x00, 0x01, 0x20, 0x11, 0x22};
  reader->Push({header});
  EXPECT_EQ(-12, ComReadFrame(kCom, 1000, 1000, buffer, sizeof buffer));
  // Just the seven bytes received appear. A dump of the announced length would have shown the 0x5A
  // filler as well.
  EXPECT_EQ(std::vector<std::string>{"COM:3 recTooMuch:C2FF0001201122"}, log.Lines());
}

TEST_F(SerialLinkTest, Slow_SilenceAndStrayBytesTimeOut) {
  const struct {
    const char* name;
    sim::Bytes stray;
    bool ack;
    std::vector<std::string> lines;
  } cases[] = {
      {"silence", {}, false, {}},
      {"two stray bytes", {0xC2, 0xFF}, false, {"COM:3 recInvalid=C2FF"}},
      {"stray header and part of a body", {0xC2, 0xFF, 0x00, 0x00, 0x02, 0x90}, false, {"COM:3 recInvalid=C2FF00000290"}},
      {"ack reader, two stray bytes", {0xC2, 0xFF}, true, {}},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    if (!c.stray.empty()) reader->Push({c.stray});
    std::uint8_t buffer[64];
    auto start = std::chrono::steady_clock::now();
    int r = c.ack ? ComReadAckFrame(kCom, 200, 200, buffer, sizeof buffer)
                  : ComReadFrame(kCom, 200, 200, buffer, sizeof buffer);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(-1, r) << c.name;
    // Both waits of 200 ms are used up before the reader gives up, even when some bytes arrived,
    // hence 200 + 200 = 400.
    EXPECT_GE(ms, 400) << c.name;
    EXPECT_LT(ms, 5000) << c.name;
    EXPECT_EQ(c.lines, capture.Lines()) << c.name;
  }
}

}  // namespace
