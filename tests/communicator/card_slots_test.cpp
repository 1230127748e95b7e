// Reset, APDU and power-down of the three card slots against the simulated reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_rig.h"
#include "common/commands.h"
#include "common/hex.h"
#include "krelvo/card_slots.h"
#include "log_capture.h"

namespace {

using sim::Bytes;
using sim::CardSlot;

// Drives the contact, contactless and SAM slots of a simulated reader through reset, APDU and
// power-down, and compares results, texts, request frames and log lines. A call goes from the
// handle in CardRig to the card model, unless a test's own before handler answers first. The slots
// share one APDU sequence byte on the handle, so the expected frames depend on how many APDUs a
// test has sent before. Refusals set on the model change later answers, and a nested LogCapture
// limits a log check to one step.
Bytes FromHex(const std::string& text) {
  // Two digits make one byte, so an odd last digit gets no room in the buffer.
  Bytes bytes(text.size() / 2);
  SVC_DSP_2_HEX(text.c_str(), bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// A status byte whose empty answer frame has a CRC whose high byte is `wanted`: read past
// the data, such a frame would look like a good first data byte.
std::uint8_t StatusWithCrcHigh(std::uint8_t wanted) {
  // The search starts at 1, so a return of 0 can only mean that no status fits; the callers assert
  // on that before they use it.
  for (int s = 1; s < 256; ++s) {
    if (s == 0xAC || s == 0xCE) continue;
    const Bytes frame = sim::ReplyFrame(static_cast<std::uint8_t>(s), {});
    // Five bytes come before the data, so in an empty answer index 5, where the first data byte
    // would stand, holds the high byte of the CRC.
    if (frame[5] == wanted) return static_cast<std::uint8_t>(s);
  }
  return 0;
}

class CardSlotsTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override { ASSERT_TRUE(card.ok()); }
  Communicator* comm() { return &card.comm(); }
  CardRig card{GetParam()};
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, CardSlotsTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

TEST_P(CardSlotsTest, ResetsSendTheirFramesAndGiveTheAtr) {
  struct Case {
    const char* name;
    std::function<int(Communicator*, Krelvo::string&)> call;
    Bytes frame;
    const char* atr;
    CardSlot slot;
  };
  card.cards.SetAtr(CardSlot::Contact, {0x3B, 0x02, 0x14, 0x50});
  card.cards.SetAtr(CardSlot::Contactless, {0x3F, 0x11});
  card.cards.SetAtr(CardSlot::Sam, {0x3B, 0x9F});
  // The plain resets send no data for interface A and 02 00 00 for B. The forms with an option
  // send three bytes for A as well, and just the low byte of the option: 0x1234 travels as 0x34.
  // The raw reset sends no data even for B.
  const std::vector<Case> cases = {
      {"contact A", [](Communicator* c, Krelvo::string& a) { return ResetCard(c, a, CARD_A, 1); },
       sim::RequestFrame(1, 0x03, {}), "3B021450", CardSlot::Contact},
      {"contact B", [](Communicator* c, Krelvo::string& a) { return ResetCard(c, a, CARD_B, 7); },
       sim::RequestFrame(7, 0x03, {0x02, 0x00, 0x00}), "3B021450", CardSlot::Contact},
      {"worker with option", [](Communicator* c, Krelvo::string& a) { return ResetCardEx(*c, a, 0x1234, 2, 9, 0x03); },
       sim::RequestFrame(9, 0x03, {0x02, 0x34, 0x00}), "3B021450", CardSlot::Contact},
      {"pointer Ex, A", [](Communicator* c, Krelvo::string& a) { return ResetCardEx(c, a, 5, CARD_A, 1); },
       sim::RequestFrame(1, 0x03, {0x01, 0x05, 0x00}), "3B021450", CardSlot::Contact},
      {"raw", [](Communicator* c, Krelvo::string& a) { return KV_RawReset(c, a, CARD_B, 255); },
       sim::RequestFrame(255, 0x43, {}), "3B021450", CardSlot::Contact},
      {"contactless", [](Communicator* c, Krelvo::string& a) { return ResetCard_RF(c, a, CARD_A, 2); },
       sim::RequestFrame(2, 0x53, {}), "3F11", CardSlot::Contactless},
      {"contactless B", [](Communicator* c, Krelvo::string& a) { return ResetCard_RF(c, a, CARD_B, 2); },
       sim::RequestFrame(2, 0x53, {0x02, 0x00, 0x00}), "3F11", CardSlot::Contactless},
      {"SAM", [](Communicator* c, Krelvo::string& a) { return ResetCard_SAM(c, a, CARD_A, 3); },
       sim::RequestFrame(3, 0x63, {}), "3B9F", CardSlot::Sam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Krelvo::string atr("stale");
    EXPECT_EQ(0, c.call(comm(), atr));
    EXPECT_STREQ(c.atr, atr.c_str());
    EXPECT_EQ(c.frame, card.LastRequest());
    EXPECT_TRUE(card.cards.Powered(c.slot));
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_P(CardSlotsTest, ApdusPowerDownsAndTheirFrames) {
  Krelvo::string atr;
  // Resets leave the sequence byte alone, so the first APDU below still goes out with 6.
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  ASSERT_EQ(0, ResetCard_RF(comm(), atr, CARD_A, 1));
  ASSERT_EQ(0, ResetCard_SAM(comm(), atr, CARD_A, 1));
  card.cards.SetResponder(CardSlot::Contact, [](const Bytes&) { return Bytes{0x6F, 0x10, 0x90, 0x00}; });
  // The responder gets the APDU without its sequence byte, which is why the echo gives 80CA9000
  // with no 0B in front.
  card.cards.SetResponder(CardSlot::Sam, [](const Bytes& apdu) {
    Bytes r = apdu;  // echoes the command, then 9000
    r.insert(r.end(), {0x90, 0x00});
    return r;
  });
  // The interface B command 0x06 does not name a slot, so the model is told which one answers it.
  card.cards.SetInterfaceBSlot(CardSlot::Contactless);

  struct Case {
    const char* name;
    std::function<int(Communicator*, Krelvo::string&)> call;
    Bytes frame;
    const char* response;
  };
  // The first data byte counts from 6 to 0x0C across the cases, whichever slot or overload is
  // used. Adding, removing or moving a case shifts the frames expected after it. In the last case
  // seven digits give three bytes: 00A4040 goes out as 00 A4 04.
  const std::vector<Case> cases = {
      {"contact", [](Communicator* c, Krelvo::string& r) { return CardApdu(c, "00A4040002", r, CARD_A, 1); },
       sim::RequestFrame(1, 0x04, {0x06, 0x00, 0xA4, 0x04, 0x00, 0x02}), "6F109000"},
      {"contact worker", [](Communicator* c, Krelvo::string& r) { return CardApdu(*c, "00b0", r, 1, 4); },
       sim::RequestFrame(4, 0x04, {0x07, 0x00, 0xB0}), "6F109000"},
      {"contact Ex", [](Communicator* c, Krelvo::string& r) { return CardApduEx(c, "0084000008", r, 2000, CARD_A, 1); },
       sim::RequestFrame(1, 0x04, {0x08, 0x00, 0x84, 0x00, 0x00, 0x08}), "6F109000"},
      {"contactless", [](Communicator* c, Krelvo::string& r) { return CardApdu_RF(c, "0001", r, CARD_A, 1); },
       sim::RequestFrame(1, 0x54, {0x09, 0x00, 0x01}), "9000"},
      {"interface B", [](Communicator* c, Krelvo::string& r) { return CardApdu_RF(c, "0002", r, CARD_B, 1); },
       sim::RequestFrame(1, 0x06, {0x0A, 0x00, 0x02}), "9000"},
      {"SAM", [](Communicator* c, Krelvo::string& r) { return CardApdu_SAM(c, "80CA", r, CARD_A, 1); },
       sim::RequestFrame(1, 0x64, {0x0B, 0x80, 0xCA}), "80CA9000"},
      {"odd last character", [](Communicator* c, Krelvo::string& r) { return CardApdu(c, "00A4040", r, CARD_A, 1); },
       sim::RequestFrame(1, 0x04, {0x0C, 0x00, 0xA4, 0x04}), "6F109000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Krelvo::string response("stale");
    EXPECT_EQ(0, c.call(comm(), response));
    EXPECT_STREQ(c.response, response.c_str());
    EXPECT_EQ(c.frame, card.LastRequest());
  }

  // The check after these calls has meaning because the resets at the top powered the three slots
  // on.
  EXPECT_EQ(0, ShutdownCard(comm(), 1));
  EXPECT_EQ(sim::RequestFrame(1, 0x07, {}), card.LastRequest());
  EXPECT_EQ(0, ShutdownCard_RF(comm(), 2));
  EXPECT_EQ(sim::RequestFrame(2, 0x57, {}), card.LastRequest());
  EXPECT_EQ(0, ShutdownCard_SAM(comm(), 3));
  EXPECT_EQ(sim::RequestFrame(3, 0x67, {}), card.LastRequest());
  for (CardSlot slot : {CardSlot::Contact, CardSlot::Contactless, CardSlot::Sam})
    EXPECT_FALSE(card.cards.Powered(slot));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_P(CardSlotsTest, SequenceByteRunsFrom6To127AndBackTo5) {
  Krelvo::string atr, response;
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  std::vector<int> seen;
  // Counting starts at 6, so seen[121] is 6 + 121 = 127, the next one 5 and the last one 6. Fewer
  // than 124 passes would not reach the second 6.
  for (int i = 0; i < 124; ++i) {
    ASSERT_EQ(0, CardApdu(comm(), "0000", response, CARD_A, 1));
    seen.push_back(card.reader().Requests().back().data.at(0));
  }
  EXPECT_EQ(6, seen[0]);
  EXPECT_EQ(127, seen[121]);
  EXPECT_EQ(5, seen[122]);
  EXPECT_EQ(6, seen[123]);
  // The three slots share it; CardApduNoID neither sends nor moves it.
  ASSERT_EQ(0, ResetCard_SAM(comm(), atr, CARD_A, 1));
  ASSERT_EQ(0, CardApdu_SAM(comm(), "0000", response, CARD_A, 1));
  // The loop ended on 6 in the contact slot, and the SAM slot goes on with 7.
  EXPECT_EQ(7, card.reader().Requests().back().data.at(0));
  card.before = [](const sim::Request& r) -> std::optional<sim::Reaction> {
    // The APDU 0000 has two data bytes without a sequence byte and three with one, so this handler
    // takes just the first kind and leaves the rest to the model.
    if (r.command == CMD_ICC_APDU && r.data.size() == 2) return sim::AckThenAnswer(0, {0x90, 0x00});
    return std::nullopt;
  };
  ASSERT_EQ(0, CardApduNoID(comm(), "0000", response, CARD_A, 1));
  EXPECT_EQ(sim::RequestFrame(1, 0x04, {0x00, 0x00}), card.LastRequest());
  // apduSeq holds the last number used, not the next one, so it still reads 7.
  EXPECT_EQ(7, card.comm().apduSeq);
}

TEST_P(CardSlotsTest, AnswerWithAnotherSequenceByteIsRefused) {
  Krelvo::string atr, response;
  ASSERT_EQ(0, ResetCard_RF(comm(), atr, CARD_A, 1));
  card.cards.EchoWrongSequence(true);
  const char* apdu = "0020000008313233343536373800";  // VERIFY with a PIN
  EXPECT_EQ(-17, CardApdu_RF(comm(), apdu, response, CARD_A, 1));
  EXPECT_STREQ("", response.c_str());
  ASSERT_EQ(2u, card.reader().RequestCount());
  const Bytes sent = card.LastRequest();
  // The APDU went out with 6, the first number of a fresh handle, and the answer carries 7. Its
  // status word 9000 does not help: the result is -17 and the response stays empty.
  const Bytes answer = sim::ReplyFrame(0, {0x07, 0x90, 0x00});
  // The PIN stays out of the log: the APDU's header is kept, its data counted.
  const std::string sentText = HexText(sent.data(), 11) + "(9 bytes)" + HexText(sent.data() + sent.size() - 3, 3);
  EXPECT_EQ(std::vector<std::string>{card.rig.Prefix() + "{RF apdu response ID error,send=" + sentText +
                                     ",rec=" + HexText(answer.data(), static_cast<int>(answer.size())) + "}"},
            log.Lines());
}

TEST_P(CardSlotsTest, ApduAnswersShorterThanAStatusWord) {
  struct Case {
    Bytes afterSeq;
    const char* response;
    int result;
  };
  // A result of 0 means that a status word arrived, not that the card agreed: 6A82 gives 0 as
  // well. A single byte is padded in front to 006A but still gives -4.
  const std::vector<Case> cases = {
      {{0x90, 0x00}, "9000", 0},
      {{0x6A, 0x82}, "6A82", 0},
      {{0x01, 0x02, 0x03, 0x6A, 0x82}, "0102036A82", 0},
      {{0x6A}, "006A", -4},
      {{}, "", -4},
  };
  Krelvo::string atr;
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  const std::string p = card.rig.Prefix();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    LogCapture lines;
    card.cards.SetResponder(CardSlot::Contact, [&c](const Bytes&) { return c.afterSeq; });
    Krelvo::string response;
    EXPECT_EQ(c.result, CardApdu(comm(), "00C0000002", response, CARD_A, 1));
    EXPECT_STREQ(c.response, response.c_str());
    if (c.result == 0) {
      EXPECT_TRUE(lines.Lines().empty());
    } else {
      EXPECT_EQ(std::vector<std::string>{p + "{APDU error,sw=" + c.response + ",apdu=00C0000002}"}, lines.Lines());
    }
  }
}

TEST_P(CardSlotsTest, EmptyAnswersPassNoCheckOnCrcBytes) {
  // APDU: an empty answer is short, not an echo check: neither when the CRC starts with
  // the sequence byte (6, then 7) nor when it does not.
  Krelvo::string text;
  // No APDU comes before these two, so the first sends 6, equal to the wanted CRC byte, and the
  // second sends 7, which differs from 0. Both must give -4 and not the -17 of a wrong echo.
  for (std::uint8_t status : {StatusWithCrcHigh(0x06), StatusWithCrcHigh(0x00)}) {
    ASSERT_NE(0, status);
    card.cards.Refuse(CMD_ICC_APDU, status);
    EXPECT_EQ(-4, CardApdu(comm(), "00A4040000", text, CARD_A, 1));
    EXPECT_STREQ("", text.c_str());
  }

  // Reset: a CRC that starts with 3B is no ATR, whichever interface.
  const std::uint8_t resetStatus = StatusWithCrcHigh(0x3B);
  ASSERT_NE(0, resetStatus);
  card.cards.Refuse(CMD_ICC_RESET, resetStatus);
  card.cards.Refuse(CMD_SAM_RESET, resetStatus);
  card.cards.Refuse(CMD_ICC_RAW_RESET, resetStatus);
  EXPECT_EQ(-4, ResetCard(comm(), text, CARD_A, 1));
  // Interface B skips the TS check in this call, yet an empty answer still fails.
  EXPECT_EQ(-4, ResetCard_SAM(comm(), text, CARD_B, 1));
  EXPECT_EQ(-4, ResetCardEx(comm(), text, 0, CARD_B, 1));
  EXPECT_EQ(-4, KV_RawReset(comm(), text, CARD_A, 1));
  EXPECT_STREQ("", text.c_str());
}

TEST_P(CardSlotsTest, ApduOf288BytesIsSentAnd289AreRefused) {
  Krelvo::string atr, response;
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  // 576 digits are 288 bytes, and the sequence byte makes 289 data bytes in the request.
  const std::string longest(576, 'A');
  EXPECT_EQ(0, CardApdu(comm(), longest.c_str(), response, CARD_A, 1));
  ASSERT_EQ(2u, card.reader().RequestCount());
  const auto request = card.reader().Requests().back();
  ASSERT_EQ(289u, request.data.size());
  EXPECT_EQ(6, request.data[0]);
  EXPECT_EQ(Bytes(288, 0xAA), Bytes(request.data.begin() + 1, request.data.end()));

  const std::string tooLong(578, 'A');
  response = "stale";
  EXPECT_EQ(-12, CardApdu(comm(), tooLong.c_str(), response, CARD_A, 1));
  EXPECT_EQ(-12, CardApduNoID(comm(), tooLong.c_str(), response, CARD_A, 1));
  EXPECT_STREQ("", response.c_str());
  // A refused length uses up no sequence number: 6 was spent on the APDU that was sent.
  EXPECT_EQ(6, card.comm().apduSeq);
  EXPECT_EQ(2u, card.reader().RequestCount());
  // One character more than 576 is ignored, not refused.
  EXPECT_EQ(0, CardApdu(comm(), (longest + "F").c_str(), response, CARD_A, 1));
}

TEST_P(CardSlotsTest, ResetWithABadTsIsRefusedForInterfaceAOnly) {
  const std::string p = card.rig.Prefix();
  struct Case {
    std::uint8_t command;
    const char* word;
    std::function<int(Communicator*, Krelvo::string&, CARD_AB)> call;
  };
  const std::vector<Case> cases = {
      {CMD_ICC_RESET, "reset", [](Communicator* c, Krelvo::string& a, CARD_AB ab) { return ResetCard(c, a, ab, 1); }},
      {CMD_RF_RESET, "RF Reset",
       [](Communicator* c, Krelvo::string& a, CARD_AB ab) { return ResetCard_RF(c, a, ab, 1); }},
      {CMD_SAM_RESET, "SAM Reset",
       [](Communicator* c, Krelvo::string& a, CARD_AB ab) { return ResetCard_SAM(c, a, ab, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // 0x80 is neither 3B nor 3F, the two first bytes of the good ATRs in these tests. Interface A
    // reports -4 but still hands over the bytes, and interface B gives 0 with the same text.
    card.cards.Refuse(c.command, 0x00, {0x80, 0x01});
    LogCapture lines;
    Krelvo::string atr;
    EXPECT_EQ(-4, c.call(comm(), atr, CARD_A));
    EXPECT_STREQ("8001", atr.c_str());
    EXPECT_EQ(0, c.call(comm(), atr, CARD_B));
    EXPECT_STREQ("8001", atr.c_str());
    // Two resets ran in this pass, but just the one for interface A writes a line.
    EXPECT_EQ(std::vector<std::string>{p + "{" + c.word + " error,ATR=8001}"}, lines.Lines());
  }
  // The pointer form of ResetCardEx checks TS for every interface and logs nothing.
  LogCapture lines;
  Krelvo::string atr;
  card.cards.Refuse(CMD_ICC_RESET, 0x00, {0x80, 0x01});
  EXPECT_EQ(-4, ResetCardEx(comm(), atr, 0, CARD_B, 1));
  EXPECT_STREQ("8001", atr.c_str());
  // The raw reset checks TS for interface B as well, but unlike ResetCardEx it logs, with the same
  // word as the contact reset.
  card.cards.Refuse(CMD_ICC_RAW_RESET, 0x00, {0x80});
  EXPECT_EQ(-4, KV_RawReset(comm(), atr, CARD_B, 1));
  EXPECT_EQ(std::vector<std::string>{p + "{reset error,ATR=80}"}, lines.Lines());
}

TEST_P(CardSlotsTest, FailedExchangeOfAResetIsLoggedWithItsTimeLimit) {
  // 121 data bytes make a 129-byte answer: more than the reset's frame buffer holds.
  card.cards.Refuse(CMD_SAM_RESET, 0x00, Bytes(121, 0x3B));
  Krelvo::string atr("stale");
  EXPECT_EQ(-12, ResetCard_SAM(comm(), atr, CARD_A, 1));
  EXPECT_STREQ("", atr.c_str());
  // The serial and UDP links log the frame they refused before it.
  ASSERT_FALSE(log.Lines().empty());
  // The limit logged for a reset is 5000, not the 7000 a fresh handle has as its response
  // time-out.
  EXPECT_EQ(card.rig.Prefix() + "{SAM Reset error,ret=-12}{timeout=5000}", log.Lines().back());
  // 120 fit.
  card.cards.Refuse(CMD_SAM_RESET, 0x00, Bytes(120, 0x3B));
  EXPECT_EQ(0, ResetCard_SAM(comm(), atr, CARD_A, 1));
  EXPECT_EQ(240, atr.length());
}

TEST_P(CardSlotsTest, ResetTryTimesRepeatsARefusedResetOnly) {
  const std::string p = card.rig.Prefix();
  Krelvo::string atr;
  // The setting counts the repeats after the first attempt, so 2 allows three resets. It is
  // global; CardRig saves it and puts it back in its destructor, which keeps the change out of
  // other tests.
  g_Settings.ResetTryTimes = 2;
  card.cards.Refuse(CMD_ICC_RESET, 0x00, {0x80}, 3);
  EXPECT_EQ(-4, ResetCard(comm(), atr, CARD_A, 1));
  EXPECT_EQ(3u, card.reader().RequestCount());
  // Each refused attempt logs its own line, not just the last one.
  EXPECT_EQ(std::vector<std::string>(3, p + "{reset error,ATR=80}"), log.Lines());

  // Two refusals, then the card's own ATR on the third attempt.
  card.cards.Refuse(CMD_ICC_RESET, 0x00, {0x80}, 2);
  EXPECT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  EXPECT_EQ(6u, card.reader().RequestCount());
  EXPECT_STREQ("3B6500009C11010103", atr.c_str());

  // A failed exchange ends the loop at once; so does every single-attempt form.
  card.cards.Refuse(CMD_ICC_RESET, 0x00, Bytes(121, 0x80), 1);
  EXPECT_EQ(-12, ResetCard(comm(), atr, CARD_A, 1));
  EXPECT_EQ(7u, card.reader().RequestCount());
  // With no count given, this refusal stands for the calls that follow, including the one with the
  // negative setting.
  card.cards.Refuse(CMD_ICC_RESET, 0x00, {0x80});
  EXPECT_EQ(-4, ResetCard(card.comm(), atr, CARD_A, 1));
  EXPECT_EQ(-4, ResetCardEx(comm(), atr, 0, CARD_A, 1));
  EXPECT_EQ(9u, card.reader().RequestCount());

  // A negative count still makes one attempt; it never answers 0 without a reset.
  g_Settings.ResetTryTimes = -3;
  EXPECT_EQ(-4, ResetCard(comm(), atr, CARD_A, 1));
  EXPECT_EQ(10u, card.reader().RequestCount());
}

TEST_P(CardSlotsTest, ShutdownRefusalIsLoggedOnSerialAndUdpOnly) {
  card.cards.Refuse(CMD_ICC_POWER_DOWN, 0x05);
  EXPECT_EQ(-4, ShutdownCard(comm(), 1));
  // The bad machine number fails without an answer from the reader, yet it is logged in the same
  // way as the refusal above.
  EXPECT_EQ(-3, ShutdownCard(comm(), 0));
  const int port = card.reader().port();
  // For TCP the list stays empty, which requires that nothing is logged.
  std::vector<std::string> expected;
  if (GetParam() == Link::Serial) expected = {"COM3:ShutdownCard return -4.", "COM3:ShutdownCard return -3."};
  if (GetParam() == Link::Udp)
    expected = {"IP:127.0.0.1,Port:" + std::to_string(port) + ",ShutdownCard return -4.",
                "IP:127.0.0.1,Port:" + std::to_string(port) + ",ShutdownCard return -3."};
  EXPECT_EQ(expected, log.Lines());
}

TEST_P(CardSlotsTest, SamApduOfInterfaceBIsSentAsApduBWithoutTheSamWord) {
  Krelvo::string atr, response;
  card.cards.SetInterfaceBSlot(CardSlot::Sam);
  ASSERT_EQ(0, ResetCard_SAM(comm(), atr, CARD_A, 1));
  card.cards.SetResponder(CardSlot::Sam, [](const Bytes&) { return Bytes{0x6A}; });
  EXPECT_EQ(-4, CardApdu_SAM(comm(), "00B0000000", response, CARD_B, 1));
  EXPECT_EQ(CMD_APDU_B, card.reader().Requests().back().command);
  // The command byte does not show the slot, so the model's own record is what proves that the SAM
  // card got the APDU.
  EXPECT_EQ(1u, card.cards.Apdus(CardSlot::Sam).size());
  // An APDU of five bytes is all header and is logged in full; in the interface A case below, the
  // four bytes after the header are replaced by their count.
  EXPECT_EQ(std::vector<std::string>{card.rig.Prefix() + "{APDU error,sw=006A,apdu=00B0000000}"}, log.Lines());
  // Interface A keeps the SAM command and word.
  LogCapture lines;
  EXPECT_EQ(-4, CardApdu_SAM(comm(), "0020000004AABBCCDD", response, CARD_A, 1));
  EXPECT_EQ(CMD_SAM_APDU, card.reader().Requests().back().command);
  EXPECT_EQ(std::vector<std::string>{card.rig.Prefix() + "{SAM APDU error,sw=006A,apdu=0020000004(4 bytes)}"},
            lines.Lines());
}

TEST_P(CardSlotsTest, FailedApduExchangeIsLoggedWithItsTimeLimit) {
  Krelvo::string atr, response;
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  // 293 data bytes are more than any link or the APDU's buffer takes.
  card.cards.Refuse(CMD_ICC_APDU, 0x00, Bytes(293, 0x06));
  // The length byte says 03 but five bytes follow. The log counts the bytes really present, hence
  // (5 bytes).
  const int r = CardApduEx(comm(), "00DA0000031122334455", response, 2500, CARD_A, 1);
  EXPECT_LT(r, 0);
  EXPECT_STREQ("", response.c_str());
  ASSERT_FALSE(log.Lines().empty());
  // 2500 is the limit passed to this call, and the line must show it in place of the handle's own
  // time-out.
  EXPECT_EQ(card.rig.Prefix() + "{APDU error,ret=" + std::to_string(r) + ",apdu=00DA000003(5 bytes)}{timeout=2500}",
            log.Lines().back());
}

TEST_P(CardSlotsTest, ApduWithoutSequenceByteLogsTheReaderParameters) {
  const Bytes params = FromHex("0102030405060708090A0B0C0D0E0F10");
  Bytes answer;
  card.before = [&](const sim::Request& r) -> std::optional<sim::Reaction> {
    if (r.command == CMD_GET_READER_PARAMS) return sim::AckThenAnswer(0, params);
    if (r.command == CMD_ICC_APDU || r.command == CMD_APDU_B) return sim::AckThenAnswer(0, answer);
    return std::nullopt;
  };
  std::string link;
  if (GetParam() == Link::Serial) link = "COM3";
  if (GetParam() == Link::Tcp) link = "ip=127.0.0.1,port=" + std::to_string(card.reader().port());
  struct Case {
    Bytes answer;
    int result;
    bool logged;
  };
  // Logging does not follow from the result: 6A82 gives 0 but writes a line, while 9000 and 9108
  // write none.
  const std::vector<Case> cases = {
      {{0x61, 0x62, 0x90, 0x00}, 0, false},
      {{0x91, 0x08}, 0, false},
      {{0x01, 0x6A, 0x82}, 0, true},
      {{0x6A}, -4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(HexText(c.answer.data(), static_cast<int>(c.answer.size())));
    answer = c.answer;
    LogCapture lines;
    const std::size_t before = card.reader().RequestCount();
    Krelvo::string response;
    EXPECT_EQ(c.result, CardApduNoID(comm(), "00B0000002", response, CARD_A, 9));
    const std::string text = HexText(c.answer.data(), static_cast<int>(c.answer.size()));
    // A lone 6A stays 6A here; CardApdu, which uses the sequence byte, pads it to 006A.
    EXPECT_EQ(text, response.c_str());
    auto requests = card.reader().Requests();
    // A logged answer costs a second request, because the line includes the reader parameters.
    // That read goes to address 255 and not to the 9 given for the APDU.
    ASSERT_EQ(before + (c.logged ? 2 : 1), requests.size());
    EXPECT_EQ(sim::RequestFrame(9, 0x04, {0x00, 0xB0, 0x00, 0x00, 0x02}), requests[before].raw);
    if (!c.logged) {
      EXPECT_TRUE(lines.Lines().empty());
      continue;
    }
    EXPECT_EQ(sim::RequestFrame(255, 0x21, {}), requests.back().raw);
    EXPECT_EQ(std::vector<std::string>{link + ":{APDU error,sw=" + text +
                                       ",apdu=00B0000002}{GetReaderAllParam OK:0102030405060708090A0B0C0D0E0F10}"},
              lines.Lines());
  }
  // A failed exchange: the line carries the result and the handle's response time-out.
  LogCapture lines;
  answer = Bytes(293, 0);
  // CardApduNoID takes no time limit of its own, so the line must show the value put into the
  // handle here.
  card.comm().responseTimeout = 4321;
  Krelvo::string response;
  const int r = CardApduNoID(comm(), "00B0000002", response, CARD_B, 1);
  EXPECT_LT(r, 0);
  // The parameter read made for the log is the last request, so the APDU is the one before it.
  EXPECT_EQ(CMD_APDU_B, card.reader().Requests().at(card.reader().RequestCount() - 2).command);
  ASSERT_FALSE(lines.Lines().empty());
  EXPECT_EQ(link + ":{APDU error,ret=" + std::to_string(r) +
                ",apdu=00B0000002}{GetReaderAllParam OK:0102030405060708090A0B0C0D0E0F10}{timeout=4321}",
            lines.Lines().back());
}

// Null and never-connected handles, machine numbers outside 1..255: refused before sending.
TEST_P(CardSlotsTest, CommonChecksSendNothing) {
  Communicator unconnected;
  Krelvo::string text;
  using Op = std::function<int(Communicator*, int macNo)>;
  // The reference form of ResetCard cannot take null, so its lambda answers -2 for that case
  // itself.
  const std::vector<std::pair<const char*, Op>> checked = {
      {"ResetCard", [&](Communicator* c, int m) { return ResetCard(c, text, CARD_A, m); }},
      {"ResetCard&", [&](Communicator* c, int m) { return c ? ResetCard(*c, text, 1, m) : -2; }},
      {"ResetCard_RF", [&](Communicator* c, int m) { return ResetCard_RF(c, text, CARD_A, m); }},
      {"ResetCard_SAM", [&](Communicator* c, int m) { return ResetCard_SAM(c, text, CARD_A, m); }},
      {"ResetCardEx", [&](Communicator* c, int m) { return ResetCardEx(c, text, 0, CARD_A, m); }},
      {"KV_RawReset", [&](Communicator* c, int m) { return KV_RawReset(c, text, CARD_A, m); }},
      {"ShutdownCard", [&](Communicator* c, int m) { return ShutdownCard(c, m); }},
      {"ShutdownCard_RF", [&](Communicator* c, int m) { return ShutdownCard_RF(c, m); }},
      {"ShutdownCard_SAM", [&](Communicator* c, int m) { return ShutdownCard_SAM(c, m); }},
  };
  for (const auto& [name, op] : checked) {
    SCOPED_TRACE(name);
    text = "stale";
    EXPECT_EQ(-2, op(nullptr, 1));
    EXPECT_EQ(-2, op(&unconnected, 0));  // the link is checked first
    EXPECT_EQ(-3, op(comm(), 0));
    EXPECT_EQ(-3, op(comm(), 256));
    EXPECT_EQ(-3, op(comm(), -1));
    // The names that start with S are the power-down calls, which have no text output and leave
    // the old value. The resets must clear the text even when they refuse.
    EXPECT_STREQ(name[0] == 'S' ? "stale" : "", text.c_str());
  }
  // The APDUs check nothing themselves: an unconnected handle fails in the exchange.
  EXPECT_EQ(-1, CardApdu(&unconnected, "0000", text, CARD_A, 1));
  EXPECT_EQ(-1, CardApdu(nullptr, "0000", text, CARD_A, 1));
  EXPECT_EQ(-1, CardApduNoID(nullptr, "0000", text, CARD_A, 1));
  EXPECT_EQ(-1, CardApduEx(nullptr, "0000", text, 100, CARD_A, 1));
  // The one CardApdu made on this handle took number 6 although its exchange failed; a refused
  // length, in contrast, leaves the count alone.
  EXPECT_EQ(6, unconnected.apduSeq);
  EXPECT_EQ(0u, card.reader().RequestCount());
}

TEST_P(CardSlotsTest, ApduMachineNumberIsTakenByItsLowByte) {
  Krelvo::string atr, response;
  ASSERT_EQ(0, ResetCard(comm(), atr, CARD_A, 1));
  // A reset or power-down refuses a number above 255 with -3, but an APDU cuts 0x102 to 0x02 and
  // sends it.
  EXPECT_EQ(0, CardApdu(comm(), "0000", response, CARD_A, 0x102));
  EXPECT_EQ(0x02, card.reader().Requests().back().address);
}

}  // namespace
