// The connection registries: serial-port slots, UDP and TCP connection records shared by
// reference count, the list of handles the library made, the redirections of KrelvoCfg.ini
// and the probe of a newly linked reader.
#include "registries_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "com_port_slot.h"
#include "common/com_table.h"
#include "export_guard.h"
#include "krelvo/device.h"
#include "library_start.h"
#include "log_file.h"
#include "network_link.h"
#include "platform/debug.h"
#include "platform/ini.h"
#include "platform/time.h"
#include "result_codes.h"
#include "serial_port.h"
#include "settings.h"
#include "tcp_conn.h"
#include "udp_conn.h"

namespace {

// An address text of this many characters or more does not fit its record.
constexpr std::size_t kUdpAddressLimit = CONN_ADDRESS_SIZE - 1;
constexpr std::size_t kTcpAddressLimit = CONN_ADDRESS_SIZE;
constexpr int kTcpConnectSeconds = 3;
constexpr std::uint32_t kShortestTimeoutSum = 8000;
constexpr int kRaisedTimeout = 9000;
constexpr int kRedirectedComBaud = 115200;
constexpr std::size_t kIniValueSize = 512;
constexpr int kProbeMacNo = 255;
// The sections of KrelvoCfg.ini that send a COM number's handles over UDP or TCP.
constexpr const char* kComToUdp = "COM_UDP";
constexpr const char* kComToTcp = "COM_TCP";

// One address text with the records open under it, one for each port. The entry only points at the
// records; the release that drops the last reference deletes them.
template <class Conn>
struct AddrEntry {
  char ip[CONN_ADDRESS_SIZE] = {};
  std::vector<Conn*> conns;
};

// Entries are only appended, so the index a handle keeps stays valid.
template <class Conn>
struct Registry {
  // Handles keep a position in this vector, not an address, because an append may move the entries
  // in memory.
  std::vector<AddrEntry<Conn>> entries;

  // Compares the text exactly, with no name lookup, so two spellings of one host get two entries
  // and separate links.
  int Find(const char* ip) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (std::strcmp(entries[i].ip, ip) == 0) return static_cast<int>(i);
    return -1;
  }
  // Takes the result of Find as it is: -1 gives nullptr, so the two calls can be chained. Any
  // other index must lie inside entries.
  Conn* FindConn(int index, int port) const {
    if (index < 0) return nullptr;
    for (Conn* c : entries[static_cast<std::size_t>(index)].conns)
      if (c->port == port) return c;
    return nullptr;
  }
  // The entry of ip, appended when there is none.
  int Entry(const char* ip) {
    // An entry whose records are all gone stays while another address is still in use, and is
    // found again here. The address then gets its old index back.
    int index = Find(ip);
    if (index >= 0) return index;
    AddrEntry<Conn> entry;
    std::snprintf(entry.ip, sizeof entry.ip, "%s", ip);
    entries.push_back(std::move(entry));
    return static_cast<int>(entries.size() - 1);
  }
  // True when conn is listed under the entry at index (and so still alive).
  bool Holds(int index, const Conn* conn) const {
    // conn is only compared, never followed, so it may point at a record that is already deleted.
    // The range check covers an old index, such as 2, kept by a handle after Remove has emptied
    // the vector.
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return false;
    const auto& list = entries[static_cast<std::size_t>(index)].conns;
    return std::find(list.begin(), list.end(), conn) != list.end();
  }
  // Takes conn off the list without deleting it. The index is not checked here; the release path
  // has checked it with Holds under the same lock.
  void Remove(int index, const Conn* conn) {
    auto& list = entries[static_cast<std::size_t>(index)].conns;
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    // With no record left no handle holds an index, so the entries can go; this frees the
    // registry once the unload has released every handle.
    for (const auto& e : entries)
      if (!e.conns.empty()) return;
    // The swap with an empty vector also gives back the storage, which clear() would keep. That
    // matters because the registry's destructor never runs.
    std::vector<AddrEntry<Conn>>().swap(entries);
  }
};

// Never destroyed: at process exit the library's static objects are gone before the
// detach releases the handles still listed.
template <class T>
class Immortal {
 public:
  constexpr Immortal() : value_() {}
  ~Immortal() {}
  T& operator*() { return value_; }

 private:
  // A union does not run its member's destructor by itself, so the empty destructor above leaves
  // value_ usable until the process is gone.
  union {
    T value_;
  };
};

// Guarded by UdpRegistryMutex and TcpRegistryMutex.
Immortal<Registry<UdpConn>> g_UdpRegistry;
Immortal<Registry<TcpConn>> g_TcpRegistry;

// Connection trace lines on standard output.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each call, so lines already traced are not lost in the buffer if the process ends
// abruptly.
void Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

int Tid() { return static_cast<int>(platform::CurrentThreadId()); }

// A record's address as the trace shows it: eight hex digits.
unsigned RecordBits(const void* record) {
  // Keeps the low 32 bits: an address ending in 12_34ABCDEF is traced as 34ABCDEF. It serves to
  // match trace lines, not to identify a record for certain.
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record) & 0xFFFFFFFFu);
}

// The handle that opens a link waits t1 + t2 for answers, at least 9000 when that is short.
int OpeningTimeout(int t1, int t2) {
  // For example, 3000 + 4000 is below 8000 and becomes 9000, while 5000 + 6000 stays 11000. A sum
  // of exactly 8000 is kept.
  std::uint32_t sum = static_cast<std::uint32_t>(t1) + static_cast<std::uint32_t>(t2);
  return sum < kShortestTimeoutSum ? kRaisedTimeout : static_cast<int>(sum);
}

// Keeps the later snprintf into a record from cutting the address. A cut copy would no longer
// equal the caller's text, so Find would miss it and the same link would be opened again.
bool Fits(const char* ip, std::size_t limit) { return ip != nullptr && std::strlen(ip) < limit; }

// Shared by the normal release, a failed probe and the process detach. The release functions set
// kind to COMM_KIND_NONE, so a second call on the same handle ends in the default case with -2.
int ReleaseByKind(Communicator& comm) {
  switch (comm.kind) {
    case COMM_KIND_UDP: return ReleaseUdpRegistration(comm);
    case COMM_KIND_SERIAL: return ReleaseComRegistration(comm);
    case COMM_KIND_TCP: return ReleaseTcpRegistration(comm);
    default: return -2;
  }
}

// Must name the same kinds as ReleaseByKind: a kind missing here would be refused by
// ReleaseCommunicator before its link is released.
bool Linked(int kind) { return kind == COMM_KIND_UDP || kind == COMM_KIND_SERIAL || kind == COMM_KIND_TCP; }

// The process detach releases what is still listed through this.
[[maybe_unused]] const bool g_DetachHooked = (ReleaseRegistrationAtDetach = &ReleaseByKind, true);

// The makers ask this first, so a call made before the shared objects exist gives nullptr.
// ProbeAndList relies on it and uses the list and its lock without another test.
bool Attached() {
  return CommunicatorListLock != nullptr && CommunicatorList != nullptr && ComSlotTable != nullptr &&
         UdpRegistryMutex != nullptr && TcpRegistryMutex != nullptr;
}

// The decimal number at the start of a setting's text, 0 when there is none.
int LeadingNumber(const char* text) {
  // strtol sets errno on overflow but does not clear it, so an old ERANGE would spoil a good
  // number. "7 x" gives 7 and "abc" gives 0; "9999999999" also gives 0 rather than a cut value,
  // whether long has 32 or 64 bits.
  errno = 0;
  long n = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return 0;
  return static_cast<int>(n);
}

// Only the number 1 switches a section on; a missing key, "0", "2" or "yes" leaves it off.
bool SectionOn(const char* section, const std::string& path) {
  char value[kIniValueSize];
  platform::IniGetString(section, "Enable", "0", value, sizeof value, path);
  return LeadingNumber(value) == 1;
}

// Probes a linked handle; lists it when the reader answered, else unlinks and deletes it.
// It runs with no registry lock held: its exchanges wait for the link's turn, and a fill or
// release on a registry never waits for an exchange.
Communicator* ProbeAndList(Communicator* comm) {
  bool listed = false;
  if (ProbeReader(*comm)) {
    std::lock_guard<std::mutex> guard(*CommunicatorListLock);
    try {
      CommunicatorList->push_back(comm);
      listed = true;
    } catch (const std::bad_alloc&) {
      // Without room in the list the handle could never be released at unload: none is made.
    }
  }
  if (listed) return comm;
  ReleaseByKind(*comm);
  delete comm;
  return nullptr;
}

// A new handle, linked by link (0 when it succeeds) and then probed and listed; null when
// there is no memory for it or either step fails.
template <typename Link>
Communicator* NewLinkedHandle(Link link) {
  auto* comm = new (std::nothrow) Communicator;
  if (comm == nullptr) return nullptr;
  if (link(*comm) != 0) {
    delete comm;
    return nullptr;
  }
  return ProbeAndList(comm);
}

// Declared ahead because MakeCom and MakeUdp call each other.
Communicator* MakeUdp(const char* ip, int port, int t1, int t2, bool mayRedirect);
Communicator* MakeTcp(const char* ip, int port, int t1, int t2, bool mayRedirect);

// A redirected request is not redirected again, so a chain of sections always ends.
Communicator* MakeCom(int com, int baud, int t1, int t2, bool mayRedirect) {
  if (!Attached()) return nullptr;
  if (mayRedirect) {
    const std::string path = IniFilePath();
    const bool toUdp = SectionOn(kComToUdp, path);
    const char* section = toUdp ? kComToUdp : SectionOn(kComToTcp, path) ? kComToTcp : nullptr;
    if (section != nullptr) {
      char key[16];
      std::snprintf(key, sizeof key, "%d", com);
      char value[kIniValueSize];
      platform::IniGetString(section, key, "", value, sizeof value, path);
      if (value[0] == '\0') return nullptr;
      if (char* colon = std::strchr(value, ':')) {
        *colon = '\0';
        int port = LeadingNumber(colon + 1);
        return toUdp ? MakeUdp(value, port, t1, t2, false) : MakeTcp(value, port, t1, t2, false);
      }
      com = LeadingNumber(value);
    }
  }
  return NewLinkedHandle([&](Communicator& comm) { return GetOneCOMCommunicator(comm, com, baud, t1, t2); });
}

Communicator* MakeUdp(const char* ip, int port, int t1, int t2, bool mayRedirect) {
  if (!Attached() || ip == nullptr) return nullptr;
  if (mayRedirect) {
    const std::string path = IniFilePath();
    if (SectionOn("UDP_COM", path)) {
      std::string key = std::string(ip) + ":" + std::to_string(port);
      char value[kIniValueSize];
      platform::IniGetString("UDP_COM", key.c_str(), "0", value, sizeof value, path);
      int com = LeadingNumber(value);
      if (com > 0) return MakeCom(com, kRedirectedComBaud, t1, t2, false);
    }
  }
  return NewLinkedHandle([&](Communicator& comm) {
    const int r = GetOneUDPCommunicator(comm, ip, port, t1, t2);
    if (r != 0) platform::DebugOutput("Get UDP SOCKET ERROR");
    return r;
  });
}

Communicator* MakeTcp(const char* ip, int port, int t1, int t2, bool mayRedirect) {
  if (!Attached() || ip == nullptr) return nullptr;
  if (mayRedirect && SectionOn("TCP_UDP", IniFilePath())) return MakeUdp(ip, port, t1, t2, false);
  return NewLinkedHandle([&](Communicator& comm) { return GetOneTCPCommunicator(comm, ip, port, t1, t2); });
}

}  // namespace

int GetOneCOMCommunicator(Communicator& comm, int com, int baud, int t1, int t2) {
  return Guarded<int>(-4, [&]() -> int {
    comm.kind = COMM_KIND_NONE;
    if (com < 0 || com >= COM_SLOT_COUNT || ComSlotTable == nullptr) return -4;
    ComPortSlot& slot = ComSlotTable[com];
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.refCount >= 1) {
      ++slot.refCount;
      comm.kind = COMM_KIND_SERIAL;
      comm.comSlot = &slot;
      return 0;
    }
    if (InitCom(com, baud) != 0) return -4;
    ++slot.refCount;
    slot.com = com;
    slot.t1 = t1;
    slot.t2 = t2;
    comm.kind = COMM_KIND_SERIAL;
    comm.comSlot = &slot;
    comm.responseTimeout = OpeningTimeout(t1, t2);
    return 0;
  });
}

namespace {

int OpenUdpSocket(const char* /*ip*/, int /*port*/, platform::net::Socket* out) { return UdpOpenLocalSocket(out); }

int OpenTcpConnection(const char* ip, int port, platform::net::Socket* out) {
  if (port < 0 || port > 0xFFFF) return LINK_ERR_NOT_CONNECTED;
  return TcpConnect(ip, static_cast<std::uint16_t>(port), kTcpConnectSeconds, out);
}

// What tells the UDP and TCP registrations apart, for their acquisition and their release.
template <class Conn>
struct NetworkKind {
  int kind;
  Conn* Communicator::*record;
  std::size_t addressLimit;
  bool traceEnter;      // "%d:enter getcomm" before a UDP acquisition
  bool traceRemaining;  // "%d:reference:%d" after a TCP release
  int (*open)(const char* ip, int port, platform::net::Socket* out);
  int (*closeSocket)(platform::net::Socket);
};
// clang-format off
constexpr NetworkKind<UdpConn> kUdpKind{
    COMM_KIND_UDP, &Communicator::udpConn, kUdpAddressLimit, true, false, OpenUdpSocket, CloseSocket};
constexpr NetworkKind<TcpConn> kTcpKind{
    COMM_KIND_TCP, &Communicator::tcpConn, kTcpAddressLimit, false, true, OpenTcpConnection, TcpClose};
// clang-format on

// Joins the record of ip and port, or opens its socket and lists a new record: 0, or -1.
template <class Conn>
int AcquireNetworkRegistration(Communicator& comm, const char* ip, int port, int t1, int t2, std::mutex* mutex,
                               Registry<Conn>& reg, const NetworkKind<Conn>& how) {
  comm.kind = COMM_KIND_NONE;
  if (!Fits(ip, how.addressLimit) || mutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*mutex);
  if (how.traceEnter) Trace("%d:enter getcomm\r\n", Tid());
  int index = reg.Find(ip);
  Conn* conn = reg.FindConn(index, port);
  bool opened = conn == nullptr;
  if (opened) {
    platform::net::Socket s = 0;
    if (how.open(ip, port, &s) != 0) {
      Trace("%d:getone local socket error\r\n", Tid());
      return -1;
    }
    // Without memory for the record or its listing the socket goes again, as after a failed open.
    std::unique_ptr<Conn> fresh(new (std::nothrow) Conn);
    if (fresh != nullptr) {
      fresh->socket = s;
      fresh->t1 = t1;
      fresh->t2 = t2;
      std::snprintf(fresh->ip, sizeof fresh->ip, "%s", ip);
      fresh->port = port;
      try {
        index = reg.Entry(ip);
        reg.entries[static_cast<std::size_t>(index)].conns.push_back(fresh.get());
      } catch (const std::bad_alloc&) {
        fresh.reset();
      }
    }
    if (fresh == nullptr) {
      how.closeSocket(s);
      return -1;
    }
    conn = fresh.release();
    Trace("%d:new udpconn:%08X\r\n", Tid(), RecordBits(conn));
  }
  ++conn->refCount;
  comm.registryIndex = index;
  comm.*how.record = conn;
  comm.kind = how.kind;
  if (opened) comm.responseTimeout = OpeningTimeout(t1, t2);
  Trace("%d:leave getcomm,reference=%d\r\n", Tid(), conn->refCount);
  return 0;
}

}  // namespace

int GetOneUDPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2) {
  return Guarded<int>(-1, [&]() -> int {
    return AcquireNetworkRegistration(comm, ip, port, t1, t2, UdpRegistryMutex, *g_UdpRegistry, kUdpKind);
  });
}

int GetOneTCPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2) {
  return Guarded<int>(-1, [&]() -> int {
    return AcquireNetworkRegistration(comm, ip, port, t1, t2, TcpRegistryMutex, *g_TcpRegistry, kTcpKind);
  });
}

// Gives up one handle's share of a port. With a count of 2 the port stays open; from 1 it falls to
// 0 and the port is closed. The handle is unlinked first, so it is no longer linked even when
// closing fails with -4.
int ReleaseComRegistration(Communicator& comm) {
  if (comm.kind != COMM_KIND_SERIAL || comm.comSlot == nullptr) return -2;
  comm.kind = COMM_KIND_NONE;
  ComPortSlot& slot = *comm.comSlot;
  comm.comSlot = nullptr;
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.refCount <= 0) {
    slot.refCount = 0;
    return -2;
  }
  if (--slot.refCount == 0 && CloseCom(slot.com) != 0) return -4;
  return 0;
}

namespace {

template <class Conn>
int ReleaseNetworkRegistration(Communicator& comm, std::mutex* mutex, Registry<Conn>& reg,
                               const NetworkKind<Conn>& how) {
  if (mutex == nullptr) return -2;
  std::lock_guard<std::mutex> guard(*mutex);
  Trace("%d:enter releasecomm\r\n", Tid());
  // A record that is no longer listed was released through a copy of this handle.
  if (comm.kind != how.kind || !reg.Holds(comm.registryIndex, comm.*how.record)) {
    Trace("leave releasecomm\r\n");
    return -2;
  }
  comm.kind = COMM_KIND_NONE;
  Conn* conn = comm.*how.record;
  comm.*how.record = nullptr;
  if (conn->refCount <= 0) {
    conn->refCount = 0;
    return -2;
  }
  int remaining = --conn->refCount;
  if (remaining == 0) {
    // No handle refers to the record any more, so no exchange holds its turn lock.
    how.closeSocket(conn->socket);
    reg.Remove(comm.registryIndex, conn);
    unsigned bits = RecordBits(conn);
    delete conn;
    Trace("%d:delete udpconn:%08X\r\n", Tid(), bits);
  }
  if (how.traceRemaining) Trace("%d:reference:%d\r\n", Tid(), remaining);
  return 0;
}

}  // namespace

int ReleaseUdpRegistration(Communicator& comm) {
  return ReleaseNetworkRegistration(comm, UdpRegistryMutex, *g_UdpRegistry, kUdpKind);
}

int ReleaseTcpRegistration(Communicator& comm) {
  return ReleaseNetworkRegistration(comm, TcpRegistryMutex, *g_TcpRegistry, kTcpKind);
}

// Only the version and type query decides the result. The parameters read afterwards go to the
// log, and a failure there does not reject the reader.
bool ProbeReader(Communicator& comm) {
  Krelvo::string appVer, devType;
  if (GetAppVerAndDevType(comm, appVer, devType, kProbeMacNo) != 0) return false;
  // The low hex digit of the type code: 4 is a contactless reader.
  int n = std::min(devType.length(), 4);
  // Looks at the last of the first four characters at most: "0034" and "34" both end in '4' and
  // give 1, "0035" gives 0. An empty text gives 0 without being indexed.
  comm.rfFlag = n > 0 && devType.c_str()[n - 1] == '4' ? 1 : 0;
  LogLine(&comm, "{ReaderAppVer:%s,ReaderType:%s}", appVer.c_str(), devType.c_str());
  Krelvo::string params;
  GetReaderAllParam(&comm, params, kProbeMacNo);
  LogLine(&comm, "{GetReaderAllParam:%s}", params.c_str());
  g_Log.Flush();
  return true;
}

Communicator* GetCOMCommunicator(int com, int baud, int t1, int t2) {
  return Guarded<Communicator*>(nullptr, [&] { return MakeCom(com, baud, t1, t2, true); });
}
Communicator* GetUDPCommunicator(const char* ip, int port, int t1, int t2) {
  return Guarded<Communicator*>(nullptr, [&] { return MakeUdp(ip, port, t1, t2, true); });
}
Communicator* GetTCPCommunicator(const char* ip, int port, int t1, int t2) {
  return Guarded<Communicator*>(nullptr, [&] { return MakeTcp(ip, port, t1, t2, true); });
}

int ReleaseCommunicator(Communicator* comm) {
  return Guarded<int>(-4, [&]() -> int {
    if (comm == nullptr || !Linked(comm->kind)) return -2;
    bool listed = false;
    if (CommunicatorListLock != nullptr && CommunicatorList != nullptr) {
      std::lock_guard<std::mutex> guard(*CommunicatorListLock);
      auto at = std::find(CommunicatorList->begin(), CommunicatorList->end(), comm);
      if (at != CommunicatorList->end()) {
        CommunicatorList->erase(at);
        listed = true;
      }
    }
    int result = ReleaseByKind(*comm);
    // Only what the library made is the library's to delete; a host's own record stays.
    if (listed) delete comm;
    return result;
  });
}

int InitUDPComm() { return OpenWinSocketEnv() == 0 ? 0 : -1; }
int InitCOMComm() { return 0; }
// Nothing is closed here: a link closes when its last handle is released.
int CloseCOMComm() { return 0; }
int CloseUDPComm() { return 0; }

namespace {
template <class Conn>
int ReferenceCount(std::mutex* mutex, Registry<Conn>& reg, const char* ip, int port) {
  if (mutex == nullptr || ip == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*mutex);
  Conn* conn = reg.FindConn(reg.Find(ip), port);
  return conn != nullptr ? conn->refCount : -1;
}
}  // namespace

int UdpReferenceCount(const char* ip, int port) { return ReferenceCount(UdpRegistryMutex, *g_UdpRegistry, ip, port); }
int TcpReferenceCount(const char* ip, int port) { return ReferenceCount(TcpRegistryMutex, *g_TcpRegistry, ip, port); }
