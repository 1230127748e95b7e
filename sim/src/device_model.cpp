/*
 * Simulates the device's own commands: identity, machine number, parameters and loopback. Handle
 * drops requests addressed to another machine, applies the command to state_ under the lock, and
 * builds one reply frame, preceded by an acknowledgement unless the command is a direct one.
 * Scripted faults change only the reply, never the state.
 */
#include "sim/device_model.h"

#include <algorithm>

namespace sim {

namespace {

// Command bytes, spelled here again so the model does not lean on the code under test.
constexpr std::uint8_t kGetChipId = 0x01;
constexpr std::uint8_t kAutoAnswerOn = 0x12;
constexpr std::uint8_t kAutoAnswerOff = 0x13;
constexpr std::uint8_t kSetParams = 0x20;
constexpr std::uint8_t kGetParams = 0x21;
constexpr std::uint8_t kSetPcsc = 0x24;
constexpr std::uint8_t kWriteGuideCode = 0xC3;
constexpr std::uint8_t kLoopback = 0xDD;
constexpr std::uint8_t kGetDevId = 0xE1;
constexpr std::uint8_t kSetMacNo = 0xE3;
constexpr std::uint8_t kGetAppVer = 0xE4;
constexpr std::uint8_t kSendInterval = 0xE8;

constexpr std::uint8_t kStatusBadRequest = 0x02;

}  // namespace

DeviceModel::DeviceModel(DeviceState state) : state_(std::move(state)) {}

// Returns a copy, so the caller's snapshot does not follow later changes.
DeviceState DeviceModel::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return state_;
}

// The callback runs with lock_ held, so it must not call back into this model.
void DeviceModel::Change(const std::function<void(DeviceState&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  change(state_);
}

// Status 0 lifts the refusal; any other value replaces the status of later replies.
void DeviceModel::Refuse(std::uint8_t command, std::uint8_t status) {
  std::lock_guard<std::mutex> guard(lock_);
  if (status == 0) refusals_.erase(command);
  else refusals_[command] = status;
}

void DeviceModel::EchoWrong(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  echoWrong_ = on;
}

std::optional<Reaction> DeviceModel::Handle(const Request& request) {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = state_;
  // 0xFF reaches the device whatever its machine number; any other mismatch gets no reaction.
  if (request.address != 0xFF && request.address != s.machineNo) return std::nullopt;
  const Bytes& in = request.data;
  std::uint8_t status = 0;
  Bytes out;
  bool direct = false;
  switch (request.command) {
    case kGetDevId:
      direct = true;
      out.assign(s.deviceId.begin(), s.deviceId.end());
      out.push_back(s.machineNo);
      break;
    case kSetMacNo:
      direct = true;
      // The request is the device ID followed by the new number. A wrong ID changes nothing.
      if (in.size() != 8) status = kStatusBadRequest;
      else if (!std::equal(s.deviceId.begin(), s.deviceId.end(), in.begin())) status = kStatusOtherDevice;
      else s.machineNo = in[7];
      break;
    case kGetAppVer:
      direct = true;
      out = {s.typeHigh, s.typeCode, s.dateBcd[0], s.dateBcd[1], s.dateBcd[2], s.dateBcd[3]};
      break;
    case kSendInterval:
      if (in.empty()) return std::nullopt;  // a request to repeat the answer is the exchange's affair
      direct = true;
      s.sendInterval = in[0];
      // The stored interval is the requested one even when the echo is falsified; 0xFF then echoes
      // as 0x00.
      out = {static_cast<std::uint8_t>(echoWrong_ ? in[0] + 1 : in[0])};
      break;
    case kGetChipId:
      out = {s.chipId};
      break;
    case kWriteGuideCode:
      s.guideCode = in;
      break;
    case kAutoAnswerOn:
    case kAutoAnswerOff:
      s.autoAnswer = request.command == kAutoAnswerOn;
      break;
    case kGetParams:
      out = s.params;
      break;
    case kSetParams:
      if (in.size() != s.params.size()) status = kStatusBadRequest;
      else s.params = in;
      break;
    case kSetPcsc:
      if (in.size() != 1 || in[0] > 1) status = kStatusBadRequest;
      else s.pcsc = in[0] == 0x00;
      break;
    case kLoopback:
      for (std::uint8_t b : in) out.push_back(static_cast<std::uint8_t>(~b));
      // Returning the first byte uninverted is always wrong, since no byte equals its complement:
      // 0x55 should come back as 0xAA.
      if (echoWrong_ && !out.empty()) out[0] = in[0];
      break;
    default:
      return std::nullopt;
  }
  auto refused = refusals_.find(request.command);
  // Applied after the switch, so a refused command has already changed the state and its data
  // still goes out with the refusal status.
  if (refused != refusals_.end()) status = refused->second;
  // Framed after the switch, so a successful kSetMacNo is answered under the new number.
  Bytes frame = ReplyFrame(status, out, s.machineNo);
  if (direct) return Reaction{Send{frame}};
  return Reaction{Send{AckBytes()}, Send{frame}};
}

}  // namespace sim
