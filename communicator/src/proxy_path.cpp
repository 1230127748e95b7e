// The proxy path: jobs handed whole to the proxy device.
#include "krelvo/proxy_path.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#include "com_port_slot.h"
#include "common/com_table.h"
#include "exchange.h"
#include "export_guard.h"
#include "platform/proxy_device.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the records' integers are little-endian");

// The records keep the 32-bit layout of the driver's interface on every build: 32-bit
// handles and addresses, little-endian integers. Bytes the library does not set are 0.
struct ProxyDownloadRequest {
  std::uint32_t file;       // handle of the file, opened for reading
  std::uint32_t port;       // handle of the serial port
  std::uint8_t fileType;    // FILE_TYPE
  std::uint8_t macNo;
  std::uint8_t reserved[2];
  std::uint32_t timeoutMs;  // t1 + t2 of the serial port slot
};

struct ProxyApduRequest {
  std::uint32_t file;       // not set
  std::uint32_t port;
  std::uint8_t fileType;    // not set
  std::uint8_t macNo;
  std::uint8_t reserved[2];
  std::uint32_t timeoutMs;
  // The APDU text (NUL-terminated hex). On 32-bit builds its address. Where an address does
  // not fit 32 bits the text follows the record in the request, and this is its offset from
  // the record's start.
  std::uint32_t apdu;
  std::uint8_t cardAB;
  std::uint8_t reserved2[3];
};

inline constexpr std::size_t PROXY_RESPONSE_TEXT = 6;

struct ProxyApduReply {
  std::uint8_t result[4];  // signed 32-bit, little-endian
  char text[PROXY_RESPONSE_TEXT];  // up to the first NUL
};

static_assert(sizeof(ProxyDownloadRequest) == 16);
static_assert(offsetof(ProxyDownloadRequest, port) == 4 && offsetof(ProxyDownloadRequest, fileType) == 8 &&
              offsetof(ProxyDownloadRequest, macNo) == 9 && offsetof(ProxyDownloadRequest, timeoutMs) == 12);
static_assert(sizeof(ProxyApduRequest) == 24);
static_assert(offsetof(ProxyApduRequest, port) == 4 && offsetof(ProxyApduRequest, macNo) == 9 &&
              offsetof(ProxyApduRequest, timeoutMs) == 12 && offsetof(ProxyApduRequest, apdu) == 16 &&
              offsetof(ProxyApduRequest, cardAB) == 20);
static_assert(sizeof(ProxyApduReply) == 10 && offsetof(ProxyApduReply, text) == 4);

// Closes what it holds on every way out.
class ProxyDevice {
 public:
  ProxyDevice() : handle_(platform::ProxyDeviceOpen(PROXY_DEVICE_NAME)) {}
  ~ProxyDevice() {
    if (ok()) platform::ProxyDeviceClose(handle_);
  }
  ProxyDevice(const ProxyDevice&) = delete;
  ProxyDevice& operator=(const ProxyDevice&) = delete;

  bool ok() const { return handle_ != platform::kInvalidProxy; }
  // false when the driver refused the request: its reply is then no answer of the driver's.
  bool Control(std::uint32_t code, const void* input, std::size_t inputSize, void* output, std::size_t outputSize) {
    std::uint32_t returned = 0;
    return platform::ProxyDeviceControl(handle_, code, input, static_cast<std::uint32_t>(inputSize), output,
                                        static_cast<std::uint32_t>(outputSize), &returned);
  }

 private:
  platform::ProxyHandle handle_;
};

// The handle of a 32-bit system; descriptors and Windows handles fit.
std::uint32_t Handle32(std::intptr_t h) { return static_cast<std::uint32_t>(h); }

// The checks of both operations: the proxy path needs a serial port slot.
int CheckLink(const Communicator& comm, int macNo) {
  if (comm.kind == COMM_KIND_NONE) return PROXY_ERR_NOT_CONNECTED;
  if (macNo < 1 || macNo > 255) return PROXY_ERR_MAC_NO;
  if (comm.kind != COMM_KIND_SERIAL || comm.comSlot == nullptr) return PROXY_ERR_NOT_CONNECTED;
  return 0;
}

std::uint32_t PortHandle(const ComPortSlot& slot) {
  return Handle32(ComNumberInTable(slot.com) ? ComHandleTable[slot.com] : platform::kInvalidSerial);
}

std::uint32_t TimeLimit(const ComPortSlot& slot) {
  return static_cast<std::uint32_t>(slot.t1) + static_cast<std::uint32_t>(slot.t2);
}

std::int32_t ReadResult(const std::uint8_t* bytes) {
  std::int32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

}  // namespace

int DownloadFileK(Communicator& comm, int type, const char* path, int macNo) {
  return Guarded<int>(PROXY_ERR_NO_DEVICE, [&]() -> int {
    if (int r = CheckLink(comm, macNo)) return r;
    LinkTurn turn(comm);  // the proxy driver exchanges over this handle's port
    ProxyDevice device;
    if (!device.ok()) return PROXY_ERR_NO_DEVICE;
    platform::ProxyHandle file = platform::ProxyOpenFileForReading(path);
    if (file == platform::kInvalidProxy) return PROXY_ERR_NO_FILE;

    ProxyDownloadRequest request{};
    request.file = Handle32(file);
    request.port = PortHandle(*comm.comSlot);
    request.fileType = static_cast<std::uint8_t>(type);
    request.macNo = static_cast<std::uint8_t>(macNo);
    request.timeoutMs = TimeLimit(*comm.comSlot);
    std::uint8_t result[4] = {};
    const bool answered = device.Control(IOCTL_PROXY_DOWNLOAD, &request, sizeof request, result, sizeof result);

    platform::ProxyCloseFile(file);
    return answered ? ReadResult(result) : PROXY_ERR_NO_DEVICE;
  });
}

int DownloadFileK(Communicator* comm, FILE_TYPE type, const char* path, int macNo) {
  if (comm == nullptr) return PROXY_ERR_NOT_CONNECTED;
  return DownloadFileK(*comm, static_cast<int>(type), path, macNo);
}

int CardApduK(Communicator& comm, const char* apdu, Krelvo::string& response, int cardAB, int macNo) {
  return Guarded<int>(PROXY_ERR_NO_DEVICE, [&]() -> int {
    if (int r = CheckLink(comm, macNo)) return r;
    LinkTurn turn(comm);
    ProxyDevice device;
    if (!device.ok()) return PROXY_ERR_NO_DEVICE;

    ProxyApduRequest request{};
    request.port = PortHandle(*comm.comSlot);
    request.macNo = static_cast<std::uint8_t>(macNo);
    request.timeoutMs = TimeLimit(*comm.comSlot);
    request.cardAB = static_cast<std::uint8_t>(cardAB);
    ProxyApduReply reply{};
    bool answered = false;
    if constexpr (sizeof(void*) <= sizeof(std::uint32_t)) {
      request.apdu = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(apdu));
      answered = device.Control(IOCTL_PROXY_APDU, &request, sizeof request, &reply, sizeof reply);
    } else {
      // An address here does not fit the record: the text travels behind it, unchanged.
      std::vector<std::uint8_t> input(sizeof request);
      if (apdu != nullptr) {
        request.apdu = static_cast<std::uint32_t>(sizeof request);
        input.insert(input.end(), apdu, apdu + std::strlen(apdu) + 1);
      }
      std::memcpy(input.data(), &request, sizeof request);
      answered = device.Control(IOCTL_PROXY_APDU, input.data(), input.size(), &reply, sizeof reply);
    }
    if (!answered) return PROXY_ERR_NO_DEVICE;

    char text[PROXY_RESPONSE_TEXT + 1] = {};
    std::memcpy(text, reply.text, PROXY_RESPONSE_TEXT);
    response = text;
    return ReadResult(reply.result);
  });
}

int CardApduK(Communicator* comm, const char* apdu, Krelvo::string& response, int cardAB, int macNo) {
  if (comm == nullptr) return PROXY_ERR_NOT_CONNECTED;
  return CardApduK(*comm, apdu, response, cardAB, macNo);
}
