// Contactless card commands. The object's card model picks the command byte, and for PPS
// and the pipe the head byte as well; the terminal carries out each step on the card.
#include <cstring>
#include <limits>
#include <type_traits>

#include "zn_card_command.h"
#include "zunela/zunela_cards.h"

using namespace zunela;

namespace {

constexpr int kModelTypeAKey = 3;  // the type A card with key authentication
constexpr std::uint32_t kUidSize = 4;
constexpr std::uint32_t kAnticolReply = 6;  // UID and two bytes of the card's
constexpr std::uint32_t kKeySize = 6;
// Twelve bytes: two parameter bytes, six of key, four of UID.
constexpr std::uint32_t kAuthRequest = 2 + kKeySize + kUidSize;
// The fewest bytes a pipe reply may have, because card_pipe reads its last two as sw1 and sw2.
constexpr std::uint32_t kPipeStatusBytes = 2;

// A command's form for each card model that it serves.
struct ModelForm {
  int model;
  CommandForm form;
};

// A model missing from one of these tables makes its command end with kWrongModel before anything
// is sent. Models 1 and 2 can be deselected, for example, while model 3 cannot.
constexpr ModelForm kDeselect[] = {{1, {head_picc, 0xA2, 0x04}}, {2, {head_picc, 0xB2, 0x02}}};
constexpr ModelForm kDetect[] = {{1, {head_picc, 0xA2, 0x05}}, {2, {head_picc, 0xB2, 0x03}}};
constexpr ModelForm kPps[] = {
    {1, {head_picc, 0xA2, 0x02}}, {2, {head_picc, 0xB3, 0x02}}, {6, {head_icc, 0xA1, 0x01}}};
constexpr ModelForm kGetId[] = {
    {1, {head_picc, 0xA3, 0x01}}, {2, {head_picc, 0xB3, 0x01}}, {3, {head_picc, 0xC3, 0x01}}};
constexpr ModelForm kPipe[] = {
    {1, {head_picc, 0xA4, 0x01}}, {2, {head_picc, 0xB4, 0x01}}, {3, {head_picc, 0xC4, 0x01}},
    {4, {head_picc, 0xD1, 0x01}}, {5, {head_picc, 0xE1, 0x01}}, {6, {head_icc, 0xA1, 0x02}}};

// The array reference lets the compiler deduce each table's length. The result points into a
// constant table, so it stays valid and is not freed. Model 6 in kPipe gives head_icc, 0xA1, 0x02;
// model 3 in kDetect gives nullptr, which callers must test before dereferencing.
template <std::size_t N>
const CommandForm* FormFor(const ModelForm (&table)[N], int model) {
  for (const ModelForm& m : table)
    if (m.model == model) return &m.form;
  return nullptr;
}

// Type A activation: its own command byte for the key-authenticating card, the plain one
// for every other model.
CommandForm TypeA(const card_obj* obj, std::uint8_t pm) {
  // Reads obj without a null test, so callers must make that test first. Model 3 with kPmReq gives
  // 0xC1, 0x01; model 1 gives 0xA1, 0x01.
  return {head_picc, static_cast<std::uint8_t>(obj->model == kModelTypeAKey ? 0xC1 : 0xA1), pm};
}

constexpr CommandForm TypeB(std::uint8_t pm) { return {head_picc, 0xB1, pm}; }
constexpr CommandForm kRats{head_picc, 0xA2, 0x01};
constexpr CommandForm kSetAttribInf{head_picc, 0xB3, 0x03};
constexpr CommandForm kGetAttribInf{head_picc, 0xB3, 0x04};
constexpr CommandForm kAuthenticate{head_picc, 0xC3, 0x02};

// These numbers overlap with the type B ones below: 0x04 is select next to TypeA's command byte
// but halt next to TypeB's 0xB1. A constant must therefore stay with its own builder.
enum : std::uint8_t { kPmReq = 0x01, kPmWakeUp = 0x02, kPmAnticol = 0x03, kPmSelect = 0x04,
                      kPmHaltA = 0x05 };
enum : std::uint8_t { kPmReqB = 0x01, kPmWupB = 0x02, kPmAttrib = 0x03, kPmHaltB = 0x04 };

// A command without request data whose whole reply goes to the caller's buffer.
int WholeAnswer(card_obj* obj, CommandForm form, std::uint8_t* answer, std::uint32_t maxReply,
                std::uint32_t* len) {
  owned_resp resp;
  int r = card_command(obj, form, nullptr, 0, &resp, 0, maxReply);
  if (r != kOk) return r;
  if (resp.len != 0) std::memcpy(answer, resp.data, resp.len);
  *len = resp.len;
  return kOk;
}

// The length output's width bounds the answer: one it could not report is refused.
template <typename Length>
int AnswerWithLength(card_obj* obj, CommandForm form, std::uint8_t* answer, Length* answerLen) {
  static_assert(std::is_same_v<Length, std::uint8_t> || std::is_same_v<Length, std::uint16_t>);
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (answer == nullptr || answerLen == nullptr) return kInvalidArgument;
  std::uint32_t len = 0;
  int r = WholeAnswer(obj, form, answer, std::numeric_limits<Length>::max(), &len);
  if (r == kOk) *answerLen = static_cast<Length>(len);
  return r;
}

int AnswerWithoutLength(card_obj* obj, CommandForm form, std::uint8_t* answer) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (answer == nullptr) return kInvalidArgument;
  // WholeAnswer needs somewhere to put the length; it is dropped here, and the caller gets the
  // bytes alone.
  std::uint32_t len = 0;
  return WholeAnswer(obj, form, answer, kAnyReplyLength, &len);
}

// A command without data whose reply carries nothing the caller gets.
int NoAnswer(card_obj* obj, CommandForm form) {
  owned_resp resp;
  return card_command(obj, form, nullptr, 0, &resp);
}

// Adds the object and connection tests that NoAnswer leaves to its caller. card_deselect calls
// NoAnswer directly because it has to make those tests itself before it reads the model.
int Plain(card_obj* obj, CommandForm form) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  return NoAnswer(obj, form);
}

}  // namespace

extern "C" {

std::uint16_t card_reqa(card_obj* obj, std::uint8_t* atqa) {
  // TypeA reads the model while the arguments are being built, before the helper's own null test
  // can run. The type B commands need no such line, since TypeB does not look at the object.
  if (obj == nullptr) return kInvalidArgument;
  return card_result(AnswerWithoutLength(obj, TypeA(obj, kPmReq), atqa));
}

std::uint16_t card_wupa(card_obj* obj, std::uint8_t* atqa) {
  if (obj == nullptr) return kInvalidArgument;
  return card_result(AnswerWithoutLength(obj, TypeA(obj, kPmWakeUp), atqa));
}

std::uint16_t card_anticol(card_obj* obj, std::uint8_t* uid, std::uint16_t* uid_len,
                           std::uint8_t* extra1, std::uint8_t* extra2) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (uid == nullptr || uid_len == nullptr || extra1 == nullptr || extra2 == nullptr)
    return kInvalidArgument;
  owned_resp resp;
  int r = card_command(obj, TypeA(obj, kPmAnticol), nullptr, 0, &resp, kAnticolReply);
  if (r != kOk) return card_result(r);
  std::memcpy(uid, resp.data, kUidSize);
  *uid_len = kUidSize;
  *extra1 = resp.data[kUidSize];
  *extra2 = resp.data[kUidSize + 1];
  return kOk;
}

std::uint16_t card_select(card_obj* obj, const std::uint8_t* uid, std::uint16_t uid_len,
                          std::uint8_t* sak) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (uid == nullptr || uid_len == 0 || sak == nullptr) return kInvalidArgument;
  owned_resp resp;
  int r = card_command(obj, TypeA(obj, kPmSelect), uid, uid_len, &resp, 1);
  if (r != kOk) return card_result(r);
  *sak = resp.data[0];
  return kOk;
}

std::uint16_t card_halta(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  return card_result(Plain(obj, TypeA(obj, kPmHaltA)));
}

std::uint16_t card_reqb(card_obj* obj, std::uint8_t* atqb, std::uint8_t* atqb_len) {
  return card_result(AnswerWithLength(obj, TypeB(kPmReqB), atqb, atqb_len));
}

std::uint16_t card_wupb(card_obj* obj, std::uint8_t* atqb, std::uint8_t* atqb_len) {
  return card_result(AnswerWithLength(obj, TypeB(kPmWupB), atqb, atqb_len));
}

std::uint16_t card_attrib(card_obj* obj, std::uint8_t* answer, std::uint16_t* answer_len) {
  return card_result(AnswerWithLength(obj, TypeB(kPmAttrib), answer, answer_len));
}

std::uint16_t card_haltb(card_obj* obj) { return card_result(Plain(obj, TypeB(kPmHaltB))); }

// The order of the tests decides the code returned: an object that is not connected gives
// kNotConnected even if its model is not served either.
std::uint16_t card_deselect(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  const CommandForm* form = FormFor(kDeselect, obj->model);
  if (form == nullptr) return kWrongModel;
  return card_result(NoAnswer(obj, *form));
}

std::uint16_t card_getdetect(card_obj* obj, std::uint8_t* detect) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (detect == nullptr) return kInvalidArgument;
  const CommandForm* form = FormFor(kDetect, obj->model);
  if (form == nullptr) return kWrongModel;
  owned_resp resp;
  int r = card_command(obj, *form, nullptr, 0, &resp, 1);
  if (r != kOk) return card_result(r);
  *detect = resp.data[0];
  return kOk;
}

std::uint16_t card_rats(card_obj* obj, std::uint8_t* ats, std::uint16_t* ats_len) {
  return card_result(AnswerWithLength(obj, kRats, ats, ats_len));
}

std::uint16_t card_pps(card_obj* obj, std::uint8_t first, std::uint8_t second) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  const CommandForm* form = FormFor(kPps, obj->model);
  if (form == nullptr) return kWrongModel;
  const std::uint8_t data[] = {first, second};
  owned_resp resp;
  return card_result(card_command(obj, *form, data, sizeof data, &resp));
}

std::uint16_t card_getid(card_obj* obj, std::uint8_t* id, std::uint8_t* id_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (id == nullptr || id_len == nullptr) return kInvalidArgument;
  const CommandForm* form = FormFor(kGetId, obj->model);
  if (form == nullptr) return kWrongModel;
  return card_result(AnswerWithLength(obj, *form, id, id_len));
}

std::uint16_t card_setattribinf(card_obj* obj, const std::uint8_t* inf, std::uint16_t inf_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (inf == nullptr || inf_len == 0) return kInvalidArgument;
  owned_resp resp;
  return card_result(card_command(obj, kSetAttribInf, inf, inf_len, &resp));
}

std::uint16_t card_getattribinf(card_obj* obj, std::uint8_t* inf, std::uint16_t* inf_len) {
  return card_result(AnswerWithLength(obj, kGetAttribInf, inf, inf_len));
}

std::uint16_t card_authenticate(card_obj* obj, std::uint8_t first, std::uint8_t second,
                                const std::uint8_t* key, const std::uint8_t* uid) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (key == nullptr || uid == nullptr) return kInvalidArgument;
  comm_cmd cmd;
  if (!start_card_command(&cmd, kAuthenticate, kAuthRequest)) return kOutOfMemory;
  // Straight into the request block, so the key is copied nowhere else; the frame dump
  // masks it.
  cmd.data[0] = first;
  cmd.data[1] = second;
  std::memcpy(cmd.data + 2, key, kKeySize);
  std::memcpy(cmd.data + 2 + kKeySize, uid, kUidSize);
  cmd.key_offset = 2;
  cmd.key_len = kKeySize;
  owned_resp resp;
  return card_result(finish_card_command(obj, kAuthenticate, &cmd, &resp, 0, kAnyReplyLength));
}

std::uint16_t card_pipe(card_obj* obj, const std::uint8_t* command, std::uint16_t command_len,
                        std::uint8_t* answer, std::uint16_t* answer_len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (command == nullptr || command_len == 0 || answer == nullptr || answer_len == nullptr)
    return kInvalidArgument;
  const CommandForm* form = FormFor(kPipe, obj->model);
  if (form == nullptr) return kWrongModel;
  owned_resp resp;
  int r = card_command(obj, *form, command, command_len, &resp, kPipeStatusBytes, kMaxReply16);
  if (r != kOk) return card_result(r);
  std::memcpy(answer, resp.data, resp.len);
  *answer_len = static_cast<std::uint16_t>(resp.len);
  obj->sw1 = resp.data[resp.len - 2];
  obj->sw2 = resp.data[resp.len - 1];
  return kOk;
}

}  // extern "C"
