// The reader's own state as the device commands see it: machine number and device ID,
// application version and device type, chip identifier, parameter block, PCSC mode,
// automatic answering, guide code, send interval and the loopback.
//
// Handle answers the commands it knows that are addressed to its machine number or to 0xFF
// (the identity and version commands without acknowledgement, the rest after one) and
// returns nullopt for the others. The state is guarded, so a test may read and change it
// while the reader's thread answers.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "sim/reader.h"

namespace sim {

// Device type codes; 4 and 5 are contactless readers.
inline constexpr std::uint8_t kTypeMagnetic = 1;
inline constexpr std::uint8_t kTypeContactCpu = 3;
inline constexpr std::uint8_t kTypeContactlessMemory = 4;
inline constexpr std::uint8_t kTypeContactlessCpu = 5;
inline constexpr std::uint8_t kTypeDual = 6;

// The status a reader answers CMD_SET_MAC_NO with when the device ID is not its own.
inline constexpr std::uint8_t kStatusOtherDevice = 0x01;

struct DeviceState {
  std::uint8_t machineNo = 1;
  std::array<std::uint8_t, 7> deviceId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // The version answer's six data bytes: two type bytes (the second the type code), then the
  // application date in BCD: year within the century, month, day, hour.
  std::uint8_t typeHigh = 0x01;
  std::uint8_t typeCode = kTypeContactCpu;
  std::array<std::uint8_t, 4> dateBcd = {0x13, 0x06, 0x20, 0x09};
  std::uint8_t chipId = 0x5A;
  Bytes params = Bytes(16, 0);  // the reader parameter block
  bool pcsc = false;
  bool autoAnswer = false;
  Bytes guideCode;
  std::uint8_t sendInterval = 0;
};

class DeviceModel {
 public:
  explicit DeviceModel(DeviceState state = {});

  DeviceState State() const;
  void Change(const std::function<void(DeviceState&)>& change);

  // Answers command with this status from now on (its data as usual); 0 stops refusing.
  void Refuse(std::uint8_t command, std::uint8_t status);
  // Echoes wrongly: the send interval plus one, and the first loopback byte uncomplemented.
  void EchoWrong(bool on);

  std::optional<Reaction> Handle(const Request& request);

 private:
  mutable std::mutex lock_;
  DeviceState state_;
  std::map<std::uint8_t, std::uint8_t> refusals_;
  bool echoWrong_ = false;
};

}  // namespace sim
