// The terminal's network settings, its restart and its firmware update.
#include <cstring>

#include "zn_card.h"
#include "zn_file.h"
#include "zunela/zunela_hw.h"

using namespace zunela;

namespace {

enum : std::uint8_t {
  kPmUpdate = 0x0A,
  kPmReboot = 0x0B,
  kPmSetIp = 0x0C,
  kPmSetNetmask = 0x0D,
  kPmSetGateway = 0x0E,
  kPmSetMac = 0x0F,
  kPmGetIpConfig = 0x10,
};
constexpr std::uint32_t kIpFieldSize = 16;  // each text of the address reply, zero-padded
constexpr std::uint32_t kIpConfigSize = 4 * kIpFieldSize;

// Runs cmd and drops the reply data: for commands whose "P" reply carries nothing used.
int Exchange(card_obj* obj, comm_cmd* cmd) {
  owned_resp resp;
  return card_result(run_command(obj, head_dev, cmd, &resp));
}

// The text and its terminating zero.
int SetText(card_obj* obj, std::uint8_t pm, const char* text) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (text == nullptr) return kInvalidArgument;
  std::size_t n = std::strlen(text);
  if (n + 1 > kMaxRequestData) return kOutOfMemory;
  comm_cmd cmd = device_command(pm);
  if (!alloc_request(&cmd, static_cast<std::uint32_t>(n + 1))) return kOutOfMemory;
  std::memcpy(cmd.data, text, n);  // the zero is already there
  return Exchange(obj, &cmd);
}

// A field's characters up to its first zero, and never more than 15 of them.
void CopyField(char* to, const std::uint8_t* field) {
  std::uint32_t n = 0;
  while (n < kIpFieldSize - 1 && field[n] != 0) ++n;
  std::memcpy(to, field, n);
}

}  // namespace

extern "C" {

int card_hw_update(card_obj* obj, const char* path) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (path == nullptr) return kMissingArgument;
  comm_cmd cmd = device_command(kPmUpdate);
  int r = load_file_request(path, 0, &cmd);
  if (r != kOk) return r;
  return Exchange(obj, &cmd);
}

int card_hw_reboot(card_obj* obj) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  comm_cmd cmd = device_command(kPmReboot);
  return Exchange(obj, &cmd);
}

int card_hw_setipseg(card_obj* obj, const char* ip) { return SetText(obj, kPmSetIp, ip); }

int card_hw_setnetmask(card_obj* obj, const char* netmask) {
  return SetText(obj, kPmSetNetmask, netmask);
}

int card_hw_setgateway(card_obj* obj, const char* gateway) {
  return SetText(obj, kPmSetGateway, gateway);
}

int card_hw_setmac(card_obj* obj, const char* mac) { return SetText(obj, kPmSetMac, mac); }

int card_hw_getipconfig(card_obj* obj, char* ip, char* netmask, char* gateway, char* mac) {
  if (obj == nullptr) return kInvalidArgument;
  if (obj->sock < 0) return kNotConnected;
  if (ip == nullptr || netmask == nullptr || gateway == nullptr || mac == nullptr) {
    return kInvalidArgument;
  }
  comm_cmd cmd = device_command(kPmGetIpConfig);
  owned_resp resp;
  int r = run_command(obj, head_dev, &cmd, &resp);
  if (r == kOk && resp.negative) return kOk;  // refused with status 0: no output
  // A reply without all four fields is refused before any buffer is written.
  if (r == kOk) r = require_reply_data(obj, &resp, kIpConfigSize);
  if (r != kOk) return card_result(r);
  char* to[] = {ip, netmask, gateway, mac};
  for (std::uint32_t i = 0; i < 4; ++i) CopyField(to[i], resp.data + i * kIpFieldSize);
  return kOk;
}

}  // extern "C"
