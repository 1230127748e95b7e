// Commands of any card model (reset, power, configuration blocks) and of the contact card
// (warm reset, supply and ETU values, the test command). None reads the card model.
#include <cstring>

#include "zn_bytes.h"
#include "zn_card_command.h"
#include "zunela/zunela_cards.h"

using namespace zunela;

namespace {

constexpr std::uint32_t kPcfgBlockSize = 53;
constexpr std::uint32_t kCfgBlockSize = 38;
constexpr std::uint32_t kAtrRoom = sizeof(card_obj::atr);

constexpr CommandForm kReset{head_dev, 0xA2, 0x01};
constexpr CommandForm kOn{head_dev, 0xA2, 0x02};
constexpr CommandForm kOff{head_dev, 0xA2, 0x03};
constexpr CommandForm kPcfg{head_dev, 0xA3, 0x01};
constexpr CommandForm kCfg{head_dev, 0xA3, 0x02};
constexpr CommandForm kWarmReset{head_icc, 0xA1, 0x03};
constexpr CommandForm kSetVcc{head_icc, 0xA1, 0x04};
constexpr CommandForm kGetVcc{head_icc, 0xA1, 0x05};
constexpr CommandForm kEtu{head_icc, 0xA1, 0x06};
constexpr CommandForm kOsTest{head_icc, 0xC3, 0x01};

// The answer becomes the object's answer to reset; bytes past its length keep what an
// earlier answer left. One longer than atr holds is refused.
int Reset(card_obj* obj, CommandForm form) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  owned_resp resp;
  int r = card_command(obj, form, nullptr, 0, &resp, 0, kAtrRoom);
  if (r != kOk) return r;
  if (resp.len != 0) std::memcpy(obj->atr, resp.data, resp.len);
  obj->atr_len = static_cast<std::uint8_t>(resp.len);
  return kOk;
}

// A command whose reply carries nothing the caller gets.
int Simple(card_obj* obj, CommandForm form, const std::uint8_t* data, std::uint32_t len) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  owned_resp resp;
  return card_command(obj, form, data, len, &resp);
}

int Send16(card_obj* obj, CommandForm form, std::uint16_t value) {
  std::uint8_t data[2];
  PutLe16(data, value);
  return Simple(obj, form, data, sizeof data);
}

// The block goes out whole; the answer comes back over its start. An answer longer than
// the block is refused rather than written past it.
int ConfigBlock(card_obj* obj, CommandForm form, std::uint8_t* block, std::uint32_t size) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (block == nullptr) return kInvalidArgument;
  owned_resp resp;
  int r = card_command(obj, form, block, size, &resp, 0, size);
  if (r != kOk) return r;
  if (resp.len != 0) std::memcpy(block, resp.data, resp.len);
  return kOk;
}

}  // namespace

extern "C" {

std::uint16_t card_reset(card_obj* obj) { return card_result(Reset(obj, kReset)); }

std::uint16_t card_on(card_obj* obj) { return card_result(Simple(obj, kOn, nullptr, 0)); }

std::uint16_t card_off(card_obj* obj) { return card_result(Simple(obj, kOff, nullptr, 0)); }

std::uint16_t card_pcfg(card_obj* obj, std::uint8_t* block) {
  return card_result(ConfigBlock(obj, kPcfg, block, kPcfgBlockSize));
}

std::uint16_t card_cfg(card_obj* obj, std::uint8_t* block) {
  return card_result(ConfigBlock(obj, kCfg, block, kCfgBlockSize));
}

std::uint16_t card_warm_reset(card_obj* obj) { return card_result(Reset(obj, kWarmReset)); }

std::uint16_t card_setvcc(card_obj* obj, std::uint16_t vcc) {
  return card_result(Send16(obj, kSetVcc, vcc));
}

std::uint16_t card_vcc(card_obj* obj, std::uint16_t vcc) { return card_setvcc(obj, vcc); }

std::uint16_t card_getvcc(card_obj* obj, std::uint16_t* vcc) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (vcc == nullptr) return kInvalidArgument;
  owned_resp resp;
  int r = card_command(obj, kGetVcc, nullptr, 0, &resp, 2);
  if (r != kOk) return card_result(r);
  *vcc = GetLe16(resp.data);
  return kOk;
}

std::uint16_t card_etu(card_obj* obj, std::uint16_t etu) {
  return card_result(Send16(obj, kEtu, etu));
}

std::uint16_t card_os_test(card_obj* obj, std::uint16_t first, std::uint8_t second,
                           std::uint8_t third, std::uint8_t* answer) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (answer == nullptr) return kInvalidArgument;
  const std::uint8_t data[] = {static_cast<std::uint8_t>(first),
                               static_cast<std::uint8_t>(first >> 8), second, third};
  owned_resp resp;
  int r = card_command(obj, kOsTest, data, sizeof data, &resp);
  if (r != kOk) return card_result(r);
  if (resp.len != 0) std::memcpy(answer, resp.data, resp.len);
  return kOk;
}

}  // extern "C"
