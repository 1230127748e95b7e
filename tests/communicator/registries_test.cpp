// Handles, the shared links behind them, the probe and the redirections, against readers
// that run the device model on each link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "answer_from.h"
#include "attached.h"
#include "com_port_slot.h"
#include "krelvo/device.h"
#include "krelvo/serial_link.h"
#include "library_start.h"
#include "link_rig.h"
#include "loaded_library.h"
#include "log_capture.h"
#include "network_link.h"
#include "platform/time.h"
#include "registries_internal.h"
#include "settings.h"
#include "sim/device_model.h"
#include "sim/pty.h"

namespace {

// Checks how handles to serial, UDP and TCP readers share one counted link per port or address,
// how a probe failure or an unload gives links back, and how KrelvoCfg.ini redirects a request. A
// Readers object starts the simulated readers and points the library at a temporary folder. The
// parameterized fixture then runs the same test bodies over the three links through Make, Fill and
// Count. The remaining tests compare exact trace output, refusals, redirection results and the
// release at unload or process exit. The library's global tables must exist before the first call,
// so Readers creates them in its constructor.
constexpr int kCom = 3;
constexpr const char* kLocal = "127.0.0.1";

// Gives the thread id in decimal as an int, the form that opens the trace lines compared below.
std::string Tid() { return std::to_string(static_cast<int>(platform::CurrentThreadId())); }

// Formats the low 32 bits of an address as eight upper-case hex digits, the way the trace prints a
// record. For example, 0x7F12ABCD0010 becomes ABCD0010. Eight digits and the terminator fit easily
// in the 16 bytes.
std::string Bits(const void* p) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p) & 0xFFFFFFFFu));
  return text;
}

// Readers on COM3, UDP and TCP, all answering from one device model, and a folder that
// stands for the library's own, with its KrelvoCfg.ini.
class Readers {
 public:
  Readers() {
    EnsureAttached();
    SetModuleDirectory(folder_.path());
    auto responder = testlib::AnswerFrom(model);
    for (int com : {kCom, 5, 7}) {
      serial[com] = sim::Reader::OnSerial(folder_.path(), com);
      serial[com]->SetResponder(responder);
    }
    udp = sim::Reader::OnUdp();
    udp->SetResponder(responder);
    tcp = sim::Reader::OnTcp();
    tcp->SetResponder(responder);
  }
  bool ok() const { return serial.at(kCom)->ok() && serial.at(5)->ok() && udp->ok() && tcp->ok(); }
  void Ini(const std::string& text) const { std::ofstream(folder_.File("KrelvoCfg.ini")) << text; }
  std::string UdpKey() const { return std::string(kLocal) + ":" + std::to_string(udp->port()); }
  const std::string& folder() const { return folder_.path(); }

 private:
  // Declared first and so destroyed last: the readers are gone before the folder is. dir_ below is
  // built from its path and must stay after it.
  sim::TempFolder folder_{"krreg"};
  sim::ComPortDir dir_{folder_.path()};

 public:
  sim::DeviceModel model;  // outlives the readers that call it
  std::map<int, std::unique_ptr<sim::Reader>> serial;
  std::unique_ptr<sim::Reader> udp;
  std::unique_ptr<sim::Reader> tcp;
};

// The fixture builds a fresh set of readers for each test and each link. Changes to the model or
// the settings file therefore do not carry over, but the library's global tables do.
class RegistryTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override { ASSERT_TRUE(readers.ok()); }

  // Dereferences the reader without a check, which is why SetUp stops the test when the readers
  // did not start.
  sim::Reader& reader() {
    return GetParam() == Link::Serial ? *readers.serial[kCom] : GetParam() == Link::Udp ? *readers.udp : *readers.tcp;
  }
  int Port() { return GetParam() == Link::Udp ? readers.udp->port() : readers.tcp->port(); }
  // Opens through the calls that return a handle, and these probe the reader before they hand it
  // out. Null means the link or the probe failed. The host, port and baud rate are fixed, so
  // repeated calls reach the same link.
  Communicator* Make(int t1, int t2) {
    switch (GetParam()) {
      case Link::Serial: return GetCOMCommunicator(kCom, 115200, t1, t2);
      case Link::Udp: return GetUDPCommunicator(kLocal, Port(), t1, t2);
      default: return GetTCPCommunicator(kLocal, Port(), t1, t2);
    }
  }
  // Fills a handle that the caller owns and returns 0 on success. It succeeds even where the
  // reader refuses the version request, so tests use it to hold a link without depending on the
  // probe.
  int Fill(Communicator& c, int t1, int t2) {
    switch (GetParam()) {
      case Link::Serial: return GetOneCOMCommunicator(c, kCom, 115200, t1, t2);
      case Link::Udp: return GetOneUDPCommunicator(c, kLocal, Port(), t1, t2);
      default: return GetOneTCPCommunicator(c, kLocal, Port(), t1, t2);
    }
  }
  // The link's reference count; -1 once its record is gone (for serial: 0 and the port closed).
  int Count() {
    switch (GetParam()) {
      case Link::Serial: {
        std::lock_guard<std::mutex> guard(ComSlotTable[kCom].lock);
        int n = ComSlotTable[kCom].refCount;
        // A serial slot stays in the table after its last release, unlike a network record. A
        // count of 0 is therefore turned into -1 only when the port handle is invalid too. A port
        // left open with no users would show as 0 and fail the tests that expect -1.
        return n == 0 && GetCOMHandle(kCom) == platform::kInvalidSerial ? -1 : n;
      }
      case Link::Udp: return UdpReferenceCount(kLocal, Port());
      default: return TcpReferenceCount(kLocal, Port());
    }
  }
  // Picks the pointer that belongs to the handle's kind, so two handles share a link exactly when
  // the results are equal. Any kind other than serial or UDP reads tcpConn, so call it only on a
  // filled handle.
  static const void* LinkOf(const Communicator& c) {
    return c.kind == COMM_KIND_SERIAL ? static_cast<const void*>(c.comSlot)
           : c.kind == COMM_KIND_UDP  ? static_cast<const void*>(c.udpConn)
                                      : static_cast<const void*>(c.tcpConn);
  }
  int Kind() {
    return GetParam() == Link::Serial ? COMM_KIND_SERIAL : GetParam() == Link::Udp ? COMM_KIND_UDP : COMM_KIND_TCP;
  }

  Readers readers;
  LogCapture log;
};

INSTANTIATE_TEST_SUITE_P(Links, RegistryTest, testing::Values(Link::Serial, Link::Udp, Link::Tcp), LinkParamName);

// Follows the count through 1, 2, 1 and gone. Opening a third handle afterwards shows that the
// link is made anew and does not keep the limits of the first opening.
TEST_P(RegistryTest, HandlesShareOneLinkAndTheLastReleaseClosesIt) {
  Communicator* first = Make(1000, 2000);
  ASSERT_NE(nullptr, first);
  Communicator* second = Make(5000, 5000);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(Kind(), first->kind);
  EXPECT_EQ(LinkOf(*first), LinkOf(*second));
  EXPECT_EQ(2, Count());
  // The two limits are added: 1000 + 2000 gives 3000, which is below what the link accepts here.
  // The third handle below asks for 5000 + 5000 and gets 10000 unchanged.
  EXPECT_EQ(9000, first->responseTimeout);   // 3000 is raised
  EXPECT_EQ(7000, second->responseTimeout);  // a joining handle keeps its own
  // Each handle probed the reader: version, then parameters, both to any machine number.
  const sim::Bytes version = sim::RequestFrame(0xFF, 0xE4, {});
  // Two handles with two requests each make four frames. The exact comparison also fails when a
  // probe is skipped, repeated or sent in another order.
  const sim::Bytes params = sim::RequestFrame(0xFF, 0x21, {});
  std::vector<sim::Bytes> wire;
  for (const auto& r : reader().Requests()) wire.push_back(r.raw);
  EXPECT_EQ((std::vector<sim::Bytes>{version, params, version, params}), wire);

  EXPECT_EQ(0, ReleaseCommunicator(first));
  EXPECT_EQ(1, Count());
  Krelvo::string chip;
  // A real request through the second handle shows that the link still works, which the count
  // alone would not prove.
  EXPECT_EQ(0, GetChipID(second, chip, 1)) << "the link stays open for the other handle";
  EXPECT_EQ(0, ReleaseCommunicator(second));
  EXPECT_EQ(-1, Count());
  EXPECT_TRUE(CommunicatorList->empty());

  // A new link again takes the opening handle's limits.
  Communicator* third = Make(5000, 5000);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(10000, third->responseTimeout);
  EXPECT_EQ(0, ReleaseCommunicator(third));
}

TEST_P(RegistryTest, ProbeLogsVersionTypeAndParameters) {
  // Sets two recognizable parameter bytes, 0A and 0B, which must appear in the second log line as
  // 0A0B.
  readers.model.Change([](sim::DeviceState& s) { s.params = {0x0A, 0x0B}; });
  Communicator* c = Make(3000, 3000);
  ASSERT_NE(nullptr, c);
  std::string prefix = GetParam() == Link::Serial ? "COM3:" : "ip=127.0.0.1,port=" + std::to_string(Port()) + ":";
  std::string type = "0103" + std::string("\x28\xbd\xd3\xb4\xa5\xca\xbd\x43\x50\x55\xbf\xa8\xb6\xc1\xd0\xb4\xc6\xf7\x29");
  // The literal is split because a hex escape takes in every hex digit that follows. Without the
  // break, \xea followed by 6 would be read as one escape, too large for a char.
  std::string ver = "13\xc4\xea" "6\xd4\xc2" "20\xc8\xd5" "9\xca\xb1";
  EXPECT_EQ((std::vector<std::string>{prefix + "{ReaderAppVer:" + ver + ",ReaderType:" + type + "}",
                                      prefix + "{GetReaderAllParam:0A0B}"}),
            log.Lines());
  EXPECT_EQ(0, c->rfFlag);
  EXPECT_EQ(0, ReleaseCommunicator(c));
}

TEST_P(RegistryTest, FailedProbeLeavesNothingOpen) {
  // Makes the reader refuse the version request, the first one the probe sends. The link itself
  // opens, so the failure comes after a reference was taken and that reference has to be given
  // back.
  readers.model.Refuse(0xE4, 0x6A);
  EXPECT_EQ(nullptr, Make(1000, 1000));
  EXPECT_EQ(-1, Count());
  EXPECT_TRUE(CommunicatorList->empty());
  // A link that another handle holds stays open.
  Communicator own;
  ASSERT_EQ(0, Fill(own, 1000, 1000));
  // The failed call joins the link that own holds and must drop just its own reference: the count
  // goes back to 1, not to 0.
  EXPECT_EQ(nullptr, Make(1000, 1000));
  EXPECT_EQ(1, Count());
  EXPECT_EQ(0, ReleaseCommunicator(&own));
  EXPECT_EQ(-1, Count());
}

TEST_P(RegistryTest, HostHandlesAreReleasedButNotDeleted) {
  Communicator own;  // on the stack: deleting it would be caught
  // A handle that was never filled has no link, and releasing it gives -2 without touching a
  // count.
  EXPECT_EQ(-2, ReleaseCommunicator(&own));
  ASSERT_EQ(0, Fill(own, 4000, 4000));
  EXPECT_EQ(Kind(), own.kind);
  EXPECT_EQ(8000, own.responseTimeout);
  // Copying duplicates the fields but does not raise the count. Once the original is released, the
  // copy still holds the old pointer and kind, yet its release must be refused and not reach the
  // record that is gone.
  Communicator copy = own;
  EXPECT_EQ(0, ReleaseCommunicator(&own));
  EXPECT_EQ(COMM_KIND_NONE, own.kind);
  EXPECT_EQ(-2, ReleaseCommunicator(&own));
  EXPECT_EQ(-2, ReleaseCommunicator(&copy)) << "a copy holds no reference of its own";
  EXPECT_EQ(-1, Count());
  EXPECT_EQ(-2, ReleaseCommunicator(nullptr));
}

TEST_P(RegistryTest, RfFlagFromTheDeviceType) {
  // Pairs a device type code with the expected rfFlag. Two codes give 1, the others 0, and 0x40
  // checks that a further code falls on the 0 side.
  const std::vector<std::pair<std::uint8_t, int>> cases = {
      {sim::kTypeContactlessMemory, 1}, {0x14, 1}, {sim::kTypeContactlessCpu, 0}, {sim::kTypeDual, 0}, {0x40, 0}};
  for (const auto& [code, flag] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    // The init capture is needed because a lambda in C++17 cannot capture a structured binding by
    // name.
    readers.model.Change([code = code](sim::DeviceState& s) { s.typeCode = code; });
    // A new capture for each code keeps the line count at two, the version line and the parameter
    // line of this probe.
    LogCapture probe;
    Communicator* c = Make(3000, 3000);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(flag, c->rfFlag);
    auto lines = probe.Lines();
    ASSERT_EQ(2u, lines.size());
    // rfind with position 0 matches only at the start of the line, so a marker further in does not
    // count as the prefix.
    EXPECT_EQ(flag == 1, lines[0].rfind("[RF]", 0) == 0) << lines[0];
    EXPECT_EQ(0, ReleaseCommunicator(c));
  }
}

// Many threads open and release handles on one link at once: no count is lost, the link is
// made and closed once per round.
// All threads meet at each Wait. (The Windows toolchain's std::barrier can lose a wake-up and
// leave one thread behind for good.)
class Rendezvous {
 public:
  // The number must equal the count of threads that call Wait. With fewer callers none is
  // released.
  explicit Rendezvous(int threads) : threads_(threads) {}
  // The last thread to arrive resets the counter, opens the next round and wakes the others. With
  // 8 threads, the first seven sleep and the eighth passes straight through.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const unsigned round = round_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++round_;
      all_.notify_all();
      return;
    }
    // Waits for the round number to change, not for the arrival count, which is already 0 again
    // and may be rising for the next round. The test also sends a spurious wake-up back to sleep.
    all_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  const int threads_;
  int arrived_ = 0;
  unsigned round_ = 0;
};

TEST_P(RegistryTest, ConcurrentHandlesOnOneLink) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  Rendezvous sync(kThreads);
  // Each thread writes its own element, so no lock is needed: round 2 and thread 3 use index 2 * 8
  // + 3 = 19.
  std::vector<int> countsWhileHeld(kThreads * kRounds, 0);
  std::vector<int> failures(kThreads, 0);
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        Communicator c;
        // A failure is only counted and the thread carries on. Leaving the loop would strand the
        // other seven in Wait. LinkOf is not reached when Fill fails.
        if (Fill(c, 1000, 1000) != 0 || LinkOf(c) == nullptr) ++failures[t];
        // The first meeting makes sure all eight handles are open before a count is read. The
        // second holds back the releases until every thread has read it, so each reading must be
        // 8. The third waits for the last release, so the next round opens a new link.
        sync.Wait();
        countsWhileHeld[round * kThreads + t] = Count();
        sync.Wait();
        if (ReleaseCommunicator(&c) != 0) ++failures[t];
        sync.Wait();
      }
    });
  }
  // Join first: the captured output and both vectors are complete only when the threads have
  // ended.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
  EXPECT_EQ(std::vector<int>(kThreads * kRounds, kThreads), countsWhileHeld);
  EXPECT_EQ(-1, Count());
  if (GetParam() != Link::Serial) {
    auto occurrences = [&](const std::string& what) {
      int n = 0;
      for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
      return n;
    };
    // One link per round gives 15 creations and 15 deletions. The TCP trace uses the same udpconn
    // wording, so one search text serves both links.
    EXPECT_EQ(kRounds, occurrences(":new udpconn:"));
    EXPECT_EQ(kRounds, occurrences(":delete udpconn:"));
    // 8 threads over 15 rounds give 120 opening lines. The comma and equals sign keep out the TCP
    // release lines, which read :reference:1.
    EXPECT_EQ(kThreads * kRounds, occurrences(",reference=")) << out;
  }
}

TEST(RegistryTrace, UdpLinesOnStandardOutput) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  const int port = readers.udp->port();
  Communicator a, b;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, GetOneUDPCommunicator(a, kLocal, port, 0, 0));
  ASSERT_EQ(0, GetOneUDPCommunicator(b, kLocal, port, 0, 0));
  // Takes the record's address while the link is open, since the second release deletes the record
  // and the text is needed for both the new and the delete line.
  const std::string record = Bits(a.udpConn);
  EXPECT_EQ(0, ReleaseCommunicator(&a));
  EXPECT_EQ(0, ReleaseCommunicator(&b));
  // Releases a registration that is already gone. It returns -2 and adds an enter line and a leave
  // line, the latter without a thread id.
  EXPECT_EQ(-2, ReleaseUdpRegistration(b));
  const std::string t = Tid();
  EXPECT_EQ(t + ":enter getcomm\r\n" + t + ":new udpconn:" + record + "\r\n" + t + ":leave getcomm,reference=1\r\n" +
                t + ":enter getcomm\r\n" + t + ":leave getcomm,reference=2\r\n" + t + ":enter releasecomm\r\n" + t +
                ":enter releasecomm\r\n" + t + ":delete udpconn:" + record + "\r\n" + t +
                ":enter releasecomm\r\nleave releasecomm\r\n",
            testing::internal::GetCapturedStdout());
}

TEST(RegistryTrace, TcpLinesOnStandardOutput) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  const int port = readers.tcp->port();
  Communicator a, b;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, GetOneTCPCommunicator(a, kLocal, port, 0, 0));
  ASSERT_EQ(0, GetOneTCPCommunicator(b, kLocal, port, 0, 0));
  const std::string record = Bits(a.tcpConn);
  EXPECT_EQ(0, ReleaseCommunicator(&a));
  EXPECT_EQ(0, ReleaseCommunicator(&b));
  EXPECT_EQ(-2, ReleaseTcpRegistration(b));
  const std::string t = Tid();
  // Differs from the UDP trace: there is no enter getcomm line, and a release that finds its
  // record reports the remaining count, 1 and then 0.
  EXPECT_EQ(t + ":new udpconn:" + record + "\r\n" + t + ":leave getcomm,reference=1\r\n" + t +
                ":leave getcomm,reference=2\r\n" + t + ":enter releasecomm\r\n" + t + ":reference:1\r\n" + t +
                ":enter releasecomm\r\n" + t + ":delete udpconn:" + record + "\r\n" + t + ":reference:0\r\n" + t +
                ":enter releasecomm\r\nleave releasecomm\r\n",
            testing::internal::GetCapturedStdout());
}

TEST(RegistryFill, RefusalsOpenNothing) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  Communicator c;
  // Starts with a kind that is not empty, so the check below proves that a refused call resets the
  // handle.
  c.kind = COMM_KIND_UDP;
  EXPECT_EQ(-4, GetOneCOMCommunicator(c, 256, 9600, 0, 0));
  EXPECT_EQ(COMM_KIND_NONE, c.kind);
  EXPECT_EQ(-4, GetOneCOMCommunicator(c, -1, 9600, 0, 0));
  EXPECT_EQ(-4, GetOneCOMCommunicator(c, 9, 9600, 0, 0));  // no such port
  EXPECT_EQ(0, ComSlotTable[9].refCount);

  testing::internal::CaptureStdout();
  // The lengths sit around the limit: UDP refuses 31 characters and takes 30, and TCP refuses 32.
  // A refused or null address must not reach the trace either, so the captured text is empty.
  const std::string at31(31, '1'), at30(30, '1'), at32(32, '1');
  EXPECT_EQ(-1, GetOneUDPCommunicator(c, at31.c_str(), readers.udp->port(), 0, 0));
  EXPECT_EQ(-1, GetOneUDPCommunicator(c, nullptr, readers.udp->port(), 0, 0));
  EXPECT_EQ(-1, GetOneTCPCommunicator(c, at32.c_str(), readers.tcp->port(), 0, 0));
  EXPECT_EQ(-1, GetOneTCPCommunicator(c, nullptr, readers.tcp->port(), 0, 0));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, GetUDPCommunicator(nullptr, 1, 0, 0));
  EXPECT_EQ(nullptr, GetTCPCommunicator(nullptr, 1, 0, 0));
  EXPECT_EQ(-1, UdpReferenceCount(at31.c_str(), readers.udp->port()));
  // The longest address that fits is taken as it is.
  EXPECT_EQ(0, GetOneUDPCommunicator(c, at30.c_str(), 4000, 0, 0));
  EXPECT_EQ(0, ReleaseCommunicator(&c));

  // A reader that refuses the connection.
  int closedPort;
  {
    // Starts a TCP reader just to learn a port number, then destroys it at the end of the block,
    // so that nothing listens there when the connection is tried.
    auto gone = sim::Reader::OnTcp();
    closedPort = gone->port();
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, GetOneTCPCommunicator(c, kLocal, closedPort, 0, 0));
  EXPECT_EQ(Tid() + ":getone local socket error\r\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, GetTCPCommunicator(kLocal, closedPort, 0, 0));

  EXPECT_EQ(0, InitUDPComm());
  EXPECT_EQ(0, InitCOMComm());
  EXPECT_EQ(0, CloseCOMComm());
  EXPECT_EQ(0, CloseUDPComm());
}

TEST(RegistryFill, UnopenedUdpLinkGoesToTheDebugger) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  testing::internal::CaptureStderr();
  // Forty characters are over the address limit, so no link is opened and the caller gets null.
  // The temporary string lives until the call returns.
  EXPECT_EQ(nullptr, GetUDPCommunicator(std::string(40, '1').c_str(), readers.udp->port(), 0, 0));
  EXPECT_EQ("Get UDP SOCKET ERROR", testing::internal::GetCapturedStderr());
}

// Each redirection section, on and off.
TEST(RegistryRedirect, Sections) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  const std::string udp = readers.UdpKey();
  const std::string tcp = std::string(kLocal) + ":" + std::to_string(readers.tcp->port());
  const int udpPort = readers.udp->port();
  const int tcpPort = readers.tcp->port();
  struct Case {
    const char* name;
    std::string ini;
    std::function<Communicator*()> call;
    int kind;  // -1: null
    int com;   // the serial port or the network port expected
  };
  auto com5 = [] { return GetCOMCommunicator(5, 9600, 1000, 1000); };
  auto toUdp = [&] { return GetUDPCommunicator(kLocal, udpPort, 1000, 1000); };
  // Asks for TCP at the UDP reader's port. The redirection changes the protocol but keeps address
  // and port, so the request arrives at a reader that answers the probe.
  auto toTcpAtUdpPort = [&] { return GetTCPCommunicator(kLocal, udpPort, 1000, 1000); };
  auto toTcp = [&] { return GetTCPCommunicator(kLocal, tcpPort, 1000, 1000); };
  // With a section enabled, a missing or empty key gives null and does not fall back to the port
  // asked for. Only Enable=1 switches a section on: the COM_TCP case with 2 behaves as off. When
  // both COM sections apply, COM_UDP wins whatever their order in the file.
  const std::vector<Case> cases = {
      {"no file", "", com5, COMM_KIND_SERIAL, 5},
      {"COM_UDP to an address", "[COM_UDP]\nEnable=1\n5=" + udp + "\n", com5, COMM_KIND_UDP, udpPort},
      {"COM_UDP to another port", "[COM_UDP]\nEnable=1\n5=7\n", com5, COMM_KIND_SERIAL, 7},
      {"COM_UDP without the key", "[COM_UDP]\nEnable=1\n6=7\n", com5, -1, 0},
      {"COM_UDP with an empty key", "[COM_UDP]\nEnable=1\n5=\n", com5, -1, 0},
      {"COM_UDP off", "[COM_UDP]\nEnable=0\n5=7\n", com5, COMM_KIND_SERIAL, 5},
      {"COM_TCP to an address", "[COM_TCP]\nEnable=1\n5=" + tcp + "\n", com5, COMM_KIND_TCP, tcpPort},
      {"COM_TCP to another port", "[COM_TCP]\nEnable=1\n5=7\n", com5, COMM_KIND_SERIAL, 7},
      {"COM_TCP off", "[COM_TCP]\nEnable=2\n5=" + tcp + "\n", com5, COMM_KIND_SERIAL, 5},
      {"COM_UDP before COM_TCP", "[COM_TCP]\nEnable=1\n5=" + tcp + "\n[COM_UDP]\nEnable=1\n5=" + udp + "\n", com5,
       COMM_KIND_UDP, udpPort},
      {"TCP_UDP", "[TCP_UDP]\nEnable=1\n", toTcpAtUdpPort, COMM_KIND_UDP, udpPort},
      {"TCP_UDP off", "[TCP_UDP]\nEnable=0\n", toTcp, COMM_KIND_TCP, tcpPort},
      {"UDP_COM", "[UDP_COM]\nEnable=1\n" + udp + "=5\n", toUdp, COMM_KIND_SERIAL, 5},
      {"UDP_COM to 0", "[UDP_COM]\nEnable=1\n" + udp + "=0\n", toUdp, COMM_KIND_UDP, udpPort},
      {"UDP_COM off", "[UDP_COM]\nEnable=0\n" + udp + "=5\n", toUdp, COMM_KIND_UDP, udpPort},
      // A redirected request is not redirected again, so a loop ends after one step.
      {"COM_UDP and back", "[COM_UDP]\nEnable=1\n5=" + udp + "\n[UDP_COM]\nEnable=1\n" + udp + "=5\n", com5,
       COMM_KIND_UDP, udpPort},
      {"UDP_COM and back", "[COM_UDP]\nEnable=1\n5=" + udp + "\n[UDP_COM]\nEnable=1\n" + udp + "=5\n", toUdp,
       COMM_KIND_SERIAL, 5},
      {"TCP_UDP then UDP_COM", "[TCP_UDP]\nEnable=1\n[UDP_COM]\nEnable=1\n" + udp + "=5\n", toTcpAtUdpPort,
       COMM_KIND_UDP, udpPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the settings file and expects the very next call to follow it, with no
    // reload in between.
    readers.Ini(c.ini);
    Communicator* h = c.call();
    if (c.kind < 0) {
      EXPECT_EQ(nullptr, h);
      continue;
    }
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(c.kind, h->kind);
    // Reads the port from the member that matches the kind. This is the link actually opened, not
    // the one requested: COM5 redirected to 7 must show 7.
    int where = h->kind == COMM_KIND_SERIAL ? h->comSlot->com
                : h->kind == COMM_KIND_UDP  ? h->udpConn->port
                                            : h->tcpConn->port;
    EXPECT_EQ(c.com, where);
    // Releasing here closes the link, so the next case cannot join one that an earlier case left
    // open.
    EXPECT_EQ(0, ReleaseCommunicator(h));
  }
  EXPECT_TRUE(CommunicatorList->empty());
  // A UDP address sent to a serial port opens it at 115200.
  readers.Ini("[UDP_COM]\nEnable=1\n" + udp + "=5\n");
  Communicator* h = toUdp();
  ASSERT_NE(nullptr, h);
  // The UDP call carries no baud rate, so the rate is read back from the simulated COM5 reader.
  EXPECT_EQ(115200, readers.serial[5]->Baud());
  EXPECT_EQ(0, ReleaseCommunicator(h));
}

// A copy of the library in a folder of its own, loaded as a host loads it, with a UDP and
// a TCP handle made and not released.
std::unique_ptr<testlib::LoadedLibrary> LoadAndOpenLinks(const sim::TempFolder& folder,
                                                         const Readers& readers) {
  const std::string path = folder.path() + "/" + testlib::LibraryFileName("krelvo");
  std::filesystem::copy_file(KRELVO_LIBRARY, path);
  auto lib = std::make_unique<testlib::LoadedLibrary>(path);
  if (!lib->ok()) {
    // A fatal assertion needs a function that returns void, so the failure is recorded and null
    // returned for the caller to check.
    ADD_FAILURE() << lib->error();
    return nullptr;
  }
  using Make = Communicator* (*)(const char*, int, int, int);
  // The names are looked up in their mangled form: 18 is the length of the function name, PKc a
  // const char pointer and iii three ints. A changed signature changes the name and makes the
  // lookup fail.
  auto getUdp = lib->Function<Make>("_Z18GetUDPCommunicatorPKciii");
  auto getTcp = lib->Function<Make>("_Z18GetTCPCommunicatorPKciii");
  if (getUdp == nullptr || getTcp == nullptr || getUdp(kLocal, readers.udp->port(), 1000, 1000) == nullptr ||
      getTcp(kLocal, readers.tcp->port(), 1000, 1000) == nullptr)
    return nullptr;
  return lib;
}

// Unloading releases every listed handle's registration.
TEST(RegistryDetach, UnloadReleasesListedHandles) {
  Readers readers;
  ASSERT_TRUE(readers.ok());
  sim::TempFolder folder{"krdetach"};
  auto lib = LoadAndOpenLinks(folder, readers);
  ASSERT_NE(nullptr, lib);
  testing::internal::CaptureStdout();
  // Unloading happens inside the capture, so only the release lines are caught and not those from
  // opening. They must carry this thread's id.
  lib.reset();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string t = Tid();
  EXPECT_NE(std::string::npos, out.find(t + ":enter releasecomm\r\n" + t + ":delete udpconn:")) << out;
  EXPECT_NE(std::string::npos, out.find("\r\n" + t + ":reference:0\r\n")) << out;
}

// At process exit the library's static objects go before the release runs: it must not
// touch them.
TEST(RegistryDetach, ProcessExitReleasesListedHandles) {
  // The threadsafe style runs the test binary again for the child process instead of relying on a
  // plain fork, which matters because readers and other tests use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Readers readers;
        sim::TempFolder folder{"krexit"};
        // The library stays loaded until the process ends (kept where the leak checker sees it).
        static testlib::LoadedLibrary* kept = nullptr;
        if (readers.ok()) kept = LoadAndOpenLinks(folder, readers).release();
        bool opened = kept != nullptr;
        // exit() runs no destructors of this block: clear the folders by hand. Windows keeps
        // a loaded library's file, so its copy may stay behind.
        std::error_code ignored;
        std::filesystem::remove_all(folder.path(), ignored);
        std::filesystem::remove_all(readers.folder(), ignored);
        if (!opened) std::_Exit(3);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
