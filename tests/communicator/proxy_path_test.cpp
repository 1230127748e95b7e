// The proxy path against a driver played by the test: the records on the device, the
// handles opened and closed, the driver's answers passed back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "krelvo/proxy_path.h"
#include "link_rig.h"
#include "loaded_library.h"
#include "platform/proxy_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first: 4000 is 0x0FA0 and becomes A0 0F 00 00.
void PutLe32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Goes from the highest byte down, the reverse of PutLe32. A record that is too short makes at()
// throw, so the test fails instead of reading past the end.
std::uint32_t GetLe32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

// One call as the driver saw it. File content and APDU text are read during the call, because the
// file is closed and the request buffer may be gone when the test looks at them.
struct Request {
  std::uint32_t code;
  Bytes input;
  std::uint32_t outputSize;
  std::string fileContent;  // what the driver read through the file handle
  std::string apduText;     // what the driver read where the record points
};

// Plays the driver: records every call and answers with the bytes the test chose.
class FakeDriver : public platform::ProxyDeviceBackend {
 public:
  // Control and Close check for this value, so a call with some other handle, such as the file's,
  // fails the test.
  static constexpr platform::ProxyHandle kHandle = 77;

  // The name is noted even when the open is refused, so an empty list means that no open was
  // tried. Only granted opens are counted, which lets tests compare opened with closed.
  platform::ProxyHandle Open(const char* name) const override {
    names.push_back(name);
    if (refuseOpen) return platform::kInvalidProxy;
    ++opened;
    return kHandle;
  }

  bool Control(platform::ProxyHandle h, std::uint32_t code, const void* input, std::uint32_t inputSize,
               void* output, std::uint32_t outputSize, std::uint32_t* returned) const override {
    EXPECT_EQ(h, kHandle);
    Request r{code, Bytes(static_cast<const std::uint8_t*>(input), static_cast<const std::uint8_t*>(input) + inputSize),
              outputSize, {}, {}};
    // The download record begins with the file handle. The size check keeps a short record from
    // being read as one.
    if (code == IOCTL_PROXY_DOWNLOAD && inputSize >= 4) r.fileContent = testlib::ReadFileByHandle(static_cast<std::intptr_t>(GetLe32(r.input, 0)));
    if (code == IOCTL_PROXY_APDU && inputSize >= 20) r.apduText = ApduText(input, r.input);
    // Recorded before the refusal below, so refused requests can be counted too.
    requests.push_back(r);
    *returned = 0;
    if (refuseRequest) return false;
    // Copies no more than the caller has room for: a reply of 10 bytes to a request with 4 bytes
    // of output gives 4. With a shorter reply the rest of the output stays as the caller prepared
    // it.
    const std::size_t n = std::min<std::size_t>(reply.size(), outputSize);
    if (n > 0) std::memcpy(output, reply.data(), n);
    *returned = static_cast<std::uint32_t>(n);
    return true;
  }

  bool Close(platform::ProxyHandle h) const override {
    EXPECT_EQ(h, kHandle);
    ++closed;
    return true;
  }

  // The record's APDU field: an address where it fits 32 bits, else the text's offset in the
  // request.
  static std::string ApduText(const void* input, const Bytes& record) {
    // The field starts at byte 16 of the record, and zero means that no APDU was given.
    std::uint32_t field = GetLe32(record, 16);
    if (field == 0) return "(null)";
    if constexpr (sizeof(void*) <= 4) {
      return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(field));
    } else {
      const char* base = static_cast<const char*>(input);
      // The search for the terminator stops at the end of the request, so a text sent without one
      // is not read past the buffer.
      return std::string(base + field, strnlen(base + field, record.size() - field));
    }
  }

  bool refuseOpen = false;
  bool refuseRequest = false;
  Bytes reply;
  // The interface's methods are const, so what they record has to be mutable.
  mutable std::vector<std::string> names;
  mutable std::vector<Request> requests;
  mutable int opened = 0;
  mutable int closed = 0;
};

// Puts a driver in place for the life of the object.
class ScopedDriver {
 public:
  // Only the address is kept, so the driver must outlive this object.
  explicit ScopedDriver(const FakeDriver& driver) { platform::SetProxyDeviceBackend(&driver); }
  ~ScopedDriver() { platform::SetProxyDeviceBackend(nullptr); }
  // A copy would take the driver out of place when it is destroyed, while the first object still
  // needs it.
  ScopedDriver(const ScopedDriver&) = delete;
  ScopedDriver& operator=(const ScopedDriver&) = delete;
};

class ProxyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    // The time limit in the records is the sum of the two slot times, 1500 + 2500 ms.
    rig.slot.t1 = 1500;
    rig.slot.t2 = 2500;  // 4000 = 0x0FA0; the handle's own 7000 is not the limit here
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("script body bytes", f);
    std::fclose(f);
  }

  // The record has 32 bits for the port handle, so the expected value is cut in the same way.
  std::uint32_t PortHandle() const { return static_cast<std::uint32_t>(ComHandleTable[LinkRig::kCom]); }

  LinkRig rig{Link::Serial};
  FakeDriver driver;
  // Declared after driver, so it is destroyed first and the driver is out of place before it goes
  // away.
  ScopedDriver inPlace{driver};
  sim::TempFolder folder{"krproxy"};
  std::string file = folder.File("body.bin");
};

TEST_F(ProxyPathTest, DownloadSendsTheRecordAndClosesEverything) {
  Bytes result;
  // A negative result shows that the four reply bytes are read back as a signed number.
  PutLe32(result, static_cast<std::uint32_t>(-123456));
  driver.reply = result;

  EXPECT_EQ(DownloadFileK(&rig.comm, FILE_HEAD, file.c_str(), 7), -123456);

  ASSERT_EQ(driver.requests.size(), 1u);
  const Request& r = driver.requests[0];
  EXPECT_EQ(r.code, 0x222000u);
  EXPECT_EQ(r.outputSize, 4u);
  EXPECT_EQ(r.fileContent, "script body bytes");
  // The handle's value cannot be known beforehand, so it is taken from the record itself. That it
  // is the right file is shown by the content read through it.
  const std::uint32_t fd = GetLe32(r.input, 0);
  Bytes expected;
  PutLe32(expected, fd);
  PutLe32(expected, PortHandle());
  // File type 2, machine number 7, two zero bytes, then 4000 ms low byte first. With the two
  // handles the record is 16 bytes long.
  for (std::uint8_t b : {0x02, 0x07, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(r.input, expected);

  EXPECT_EQ(driver.names, std::vector<std::string>{"KrelvoProxyDevice"});
  EXPECT_EQ(driver.opened, 1);
  EXPECT_EQ(driver.closed, 1);
#if defined(_WIN32)
  // Handle values come back at once on Windows; a file still open without delete sharing
  // cannot be removed, which tells the same thing.
  (void)fd;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(file, ec)) << "the file handle is left open";
#else
  EXPECT_FALSE(testlib::FileHandleIsOpen(static_cast<std::intptr_t>(fd))) << "the file handle is left open";
#endif
}

TEST_F(ProxyPathTest, DownloadTakesTheLowBytesOfTypeAndMachineNumber) {
  struct Case {
    int type;
    int macNo;
    std::uint8_t typeByte;
    std::uint8_t macByte;
  } cases[] = {{1, 1, 0x01, 0x01}, {2, 255, 0x02, 0xFF}, {0x301, 128, 0x01, 0x80}, {-1, 9, 0xFF, 0x09}};
  // 0x301 is sent as 01 and -1 as FF, so the type is cut to a byte without a check. The machine
  // numbers reach up to 255.
  for (const Case& c : cases) {
    // Cleared for each case so that requests[0] is the one just sent.
    driver.requests.clear();
    // The driver's reply is empty here, so the result is the 0 that the output held before the
    // call.
    EXPECT_EQ(DownloadFileK(rig.comm, c.type, file.c_str(), c.macNo), 0) << c.type;
    ASSERT_EQ(driver.requests.size(), 1u);
    EXPECT_EQ(driver.requests[0].input[8], c.typeByte) << c.type;
    EXPECT_EQ(driver.requests[0].input[9], c.macByte) << c.type;
  }
}

TEST_F(ProxyPathTest, ApduSendsTheRecordAndTakesTheResponse) {
  // Four bytes of result, low byte first, then six of text. The X after the NUL must not show up
  // in the response.
  driver.reply = {0x44, 0x33, 0x22, 0x11, '9', '0', '0', '0', 0, 'X'};
  const char apdu[] = "00A4040000";
  Krelvo::string response("old");

  EXPECT_EQ(CardApduK(&rig.comm, apdu, response, 2, 200), 0x11223344);
  EXPECT_STREQ(response.c_str(), "9000");

  ASSERT_EQ(driver.requests.size(), 1u);
  const Request& r = driver.requests[0];
  EXPECT_EQ(r.code, 0x222007u);
  // Four bytes for the result and six for the text.
  EXPECT_EQ(r.outputSize, 10u);
  EXPECT_EQ(r.apduText, apdu);
  // These four bytes are zero where the download record has its file handle.
  Bytes expected(4, 0x00);
  PutLe32(expected, PortHandle());
  // The byte that holds the file type in a download is 0 here; the machine number 200 follows it,
  // then the same 4000 ms.
  for (std::uint8_t b : {0x00, 200, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00}) expected.push_back(b);
  if constexpr (sizeof(void*) <= 4) {
    PutLe32(expected, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(apdu)));
  } else {
    // The record is 4 + 4 + 8 + 4 + 4 = 24 bytes, so the text behind it starts at offset 24.
    PutLe32(expected, 24);  // the text follows the record, as the caller gave it
  }
  for (std::uint8_t b : {0x02, 0x00, 0x00, 0x00}) expected.push_back(b);
  // The terminator is sent as well: 11 bytes here, which makes a request of 35.
  if constexpr (sizeof(void*) > 4) expected.insert(expected.end(), apdu, apdu + sizeof apdu);
  EXPECT_EQ(r.input, expected);
  EXPECT_EQ(driver.opened, 1);
  EXPECT_EQ(driver.closed, 1);
}

TEST_F(ProxyPathTest, ApduResponseTextIsCutAtTheFirstNulOrSixCharacters) {
  struct Case {
    Bytes text;
    const char* expected;
  } cases[] = {
      {{'6', 'A', '8', '2', '0', '1'}, "6A8201"},  // all six, no terminator
      {{'6', '1', 0, '9', '9', '9'}, "61"},
      {{0, '9', '0', '0', '0', '0'}, ""},
  };
  for (const Case& c : cases) {
    driver.reply = {0, 0, 0, 0};
    // The six text bytes fill the field to its end, so in the first case the cut must come from
    // the length, as there is no NUL.
    driver.reply.insert(driver.reply.end(), c.text.begin(), c.text.end());
    Krelvo::string response("old");
    EXPECT_EQ(CardApduK(rig.comm, "0084000008", response, 1, 1), 0);
    EXPECT_STREQ(response.c_str(), c.expected);
  }
}

// A request the driver refuses is no answer of the driver's: -7, as for a device that is not
// there, and the response text stays as it was.
TEST_F(ProxyPathTest, RefusedRequestIsMinus7AndLeavesTheResponse) {
  driver.refuseRequest = true;
  driver.reply = {0xFF, 0xFF, 0xFF, 0xFF, 'E', 'E'};  // never written
  Krelvo::string response("old");
  EXPECT_EQ(CardApduK(rig.comm, "00", response, 1, 1), -7);
  EXPECT_STREQ(response.c_str(), "old");
  EXPECT_EQ(DownloadFileK(rig.comm, 1, file.c_str(), 1), -7);
  EXPECT_EQ(driver.requests.size(), 2u);
  EXPECT_EQ(driver.closed, 2);
  EXPECT_EQ(driver.opened, 2);
}

TEST_F(ProxyPathTest, NullApduIsPassedOnAsNoText) {
  Krelvo::string response;
  EXPECT_EQ(CardApduK(rig.comm, nullptr, response, 1, 1), 0);
  ASSERT_EQ(driver.requests.size(), 1u);
  // The bare record, with no text behind it and a zero in the APDU field.
  EXPECT_EQ(driver.requests[0].input.size(), 24u);
  EXPECT_EQ(driver.requests[0].apduText, "(null)");
}

TEST_F(ProxyPathTest, RefusedOpenGivesMinus7AndLeavesTheResponse) {
  driver.refuseOpen = true;
  Krelvo::string response("old");
  // Unlike a refused request, a refused open leaves the caller's response as it was.
  EXPECT_EQ(CardApduK(&rig.comm, "00", response, 1, 1), -7);
  EXPECT_STREQ(response.c_str(), "old");
  EXPECT_EQ(DownloadFileK(&rig.comm, FILE_BODY, file.c_str(), 1), -7);
  EXPECT_TRUE(driver.requests.empty());
  // There is no handle to close when the open was refused.
  EXPECT_EQ(driver.closed, 0);
}

TEST_F(ProxyPathTest, MissingFileGivesMinus8AndTheNextCallOpensTheDeviceAgain) {
  EXPECT_EQ(DownloadFileK(rig.comm, 1, folder.File("absent.bin").c_str(), 1), -8);
  EXPECT_EQ(DownloadFileK(rig.comm, 1, nullptr, 1), -8);
  EXPECT_TRUE(driver.requests.empty());
  // The device is opened before the file is tried, so both failed calls opened it, and both must
  // close it again.
  EXPECT_EQ(driver.opened, 2);
  EXPECT_EQ(driver.closed, 2);

  driver.reply = {5, 0, 0, 0};
  EXPECT_EQ(DownloadFileK(rig.comm, 1, file.c_str(), 1), 5);
  EXPECT_EQ(driver.opened, 3);
  EXPECT_EQ(driver.closed, 3);
  ASSERT_EQ(driver.requests.size(), 1u);
  EXPECT_EQ(driver.requests[0].fileContent, "script body bytes");
}

TEST_F(ProxyPathTest, SerialHandleChecksComeBeforeTheDevice) {
  // A handle with no link gives -2 even with machine number 0, so that check comes first. On a
  // serial handle 0, 256 and -1 lie just outside the accepted 1 to 255.
  struct Case {
    int kind;
    int macNo;
    int expected;
  } cases[] = {
      {COMM_KIND_NONE, 1, -2}, {COMM_KIND_NONE, 0, -2},   {COMM_KIND_SERIAL, 0, -3},
      {COMM_KIND_SERIAL, 256, -3}, {COMM_KIND_SERIAL, -1, -3},
  };
  for (const Case& c : cases) {
    Communicator comm;
    comm.kind = c.kind;
    if (c.kind == COMM_KIND_SERIAL) comm.comSlot = &rig.slot;
    Krelvo::string response("old");
    EXPECT_EQ(DownloadFileK(comm, 1, file.c_str(), c.macNo), c.expected) << c.kind << "/" << c.macNo;
    EXPECT_EQ(CardApduK(comm, "00", response, 1, c.macNo), c.expected) << c.kind << "/" << c.macNo;
    EXPECT_STREQ(response.c_str(), "old");
  }
  Krelvo::string response;
  EXPECT_EQ(DownloadFileK(static_cast<Communicator*>(nullptr), FILE_BODY, file.c_str(), 1), -2);
  EXPECT_EQ(CardApduK(static_cast<Communicator*>(nullptr), "00", response, 1, 1), -2);
  // The names are noted even for refused opens, so an empty list shows that the device was not
  // tried at all.
  EXPECT_TRUE(driver.names.empty());
}

class ProxyNetworkTest : public ::testing::TestWithParam<Link> {};

TEST_P(ProxyNetworkTest, NetworkHandleIsRefusedWithoutOpeningTheDevice) {
  LinkRig rig(GetParam());
  ASSERT_TRUE(rig.ok());
  FakeDriver driver;
  ScopedDriver inPlace(driver);
  sim::TempFolder folder("krproxy");
  const std::string file = folder.File("f.bin");
  // Creates an empty file, so a missing file cannot be the cause of the results below.
  std::fclose(std::fopen(file.c_str(), "wb"));
  Krelvo::string response("old");

  EXPECT_EQ(DownloadFileK(&rig.comm, FILE_BODY, file.c_str(), 1), -2);
  EXPECT_EQ(CardApduK(&rig.comm, "00", response, 1, 1), -2);
  EXPECT_EQ(DownloadFileK(rig.comm, 1, file.c_str(), 0), -3);  // the machine number is checked first
  EXPECT_STREQ(response.c_str(), "old");
  EXPECT_TRUE(driver.names.empty());
}

INSTANTIATE_TEST_SUITE_P(Links, ProxyNetworkTest, ::testing::Values(Link::Udp, Link::Tcp), LinkParamName);

// With no driver on the system the real device does not open.
TEST(ProxySystemDevice, NoDriverGivesMinus7) {
  // The test needs a system without the driver, so it is skipped where the device path exists. No
  // fake is put in place here; the calls go to the system's own device.
  if (::access(platform::ProxyDevicePath(PROXY_DEVICE_NAME).c_str(), F_OK) == 0) GTEST_SKIP() << "a driver is installed";
#if defined(_WIN32)
  EXPECT_EQ(platform::ProxyDevicePath(PROXY_DEVICE_NAME), "\\\\.\\KrelvoProxyDevice");
#else
  EXPECT_EQ(platform::ProxyDevicePath(PROXY_DEVICE_NAME), "/dev/KrelvoProxyDevice");
#endif
  LinkRig rig(Link::Serial);
  ASSERT_TRUE(rig.ok());
  sim::TempFolder folder("krproxy");
  const std::string file = folder.File("f.bin");
  std::fclose(std::fopen(file.c_str(), "wb"));
  Krelvo::string response("old");
  EXPECT_EQ(CardApduK(&rig.comm, "00", response, 1, 1), -7);
  EXPECT_STREQ(response.c_str(), "old");
  EXPECT_EQ(DownloadFileK(&rig.comm, FILE_BODY, file.c_str(), 1), -7);
}

// The system's request on something that is not the driver fails and reports no bytes.
TEST(ProxySystemDevice, RequestOnAPlainFileFails) {
  sim::TempFolder folder("krproxy");
  const std::string file = folder.File("f.bin");
  std::fclose(std::fopen(file.c_str(), "wb"));
  // An ordinary file's handle stands in for the device handle, so the system itself has to reject
  // the request.
  platform::ProxyHandle h = platform::ProxyOpenFileForReading(file.c_str());
  ASSERT_NE(h, platform::kInvalidProxy);
  std::uint8_t in[16] = {}, out[4] = {};
  // Starts at a value other than zero to show that the failed call sets it to 0.
  std::uint32_t returned = 99;
  EXPECT_FALSE(platform::SystemProxyDevice().Control(h, IOCTL_PROXY_DOWNLOAD, in, sizeof in, out, sizeof out, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(platform::ProxyCloseFile(h));
  EXPECT_EQ(platform::ProxyOpenFileForReading(folder.File("absent").c_str()), platform::kInvalidProxy);
}

}  // namespace
