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
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "com_port_slot.h"
#include "common/com_table.h"
#include "krelvo/device.h"
#include "library_start.h"
#include "log_file.h"
#include "network_link.h"
#include "platform/debug.h"
#include "platform/ini.h"
#include "platform/time.h"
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

template <class Conn>
struct AddrEntry {
  char ip[CONN_ADDRESS_SIZE] = {};
  std::vector<Conn*> conns;
};

// Entries are only appended, so the index a handle keeps stays valid.
template <class Conn>
struct Registry {
  std::vector<AddrEntry<Conn>> entries;

  int Find(const char* ip) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (std::strcmp(entries[i].ip, ip) == 0) return static_cast<int>(i);
    return -1;
  }
  Conn* FindConn(int index, int port) const {
    if (index < 0) return nullptr;
    for (Conn* c : entries[static_cast<std::size_t>(index)].conns)
      if (c->port == port) return c;
    return nullptr;
  }
  // The entry of ip, appended when there is none.
  int Entry(const char* ip) {
    int index = Find(ip);
    if (index >= 0) return index;
    AddrEntry<Conn> entry;
    std::snprintf(entry.ip, sizeof entry.ip, "%s", ip);
    entries.push_back(std::move(entry));
    return static_cast<int>(entries.size() - 1);
  }
  // True when conn is listed under the entry at index (and so still alive).
  bool Holds(int index, const Conn* conn) const {
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return false;
    const auto& list = entries[static_cast<std::size_t>(index)].conns;
    return std::find(list.begin(), list.end(), conn) != list.end();
  }
  void Remove(int index, const Conn* conn) {
    auto& list = entries[static_cast<std::size_t>(index)].conns;
    list.erase(std::remove(list.begin(), list.end(), conn), list.end());
    // With no record left no handle holds an index, so the entries can go; this frees the
    // registry once the unload has released every handle.
    for (const auto& e : entries)
      if (!e.conns.empty()) return;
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
  union {
    T value_;
  };
};

// Guarded by UdpRegistryMutex and TcpRegistryMutex.
Immortal<Registry<UdpConn>> g_UdpRegistry;
Immortal<Registry<TcpConn>> g_TcpRegistry;

// Connection trace lines on standard output.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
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
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(record) & 0xFFFFFFFFu);
}

// The handle that opens a link waits t1 + t2 for answers, at least 9000 when that is short.
int OpeningTimeout(int t1, int t2) {
  std::uint32_t sum = static_cast<std::uint32_t>(t1) + static_cast<std::uint32_t>(t2);
  return sum < kShortestTimeoutSum ? kRaisedTimeout : static_cast<int>(sum);
}

bool Fits(const char* ip, std::size_t limit) { return ip != nullptr && std::strlen(ip) < limit; }

int ReleaseByKind(Communicator& comm) {
  switch (comm.kind) {
    case COMM_KIND_UDP: return ReleaseUdpRegistration(comm);
    case COMM_KIND_SERIAL: return ReleaseComRegistration(comm);
    case COMM_KIND_TCP: return ReleaseTcpRegistration(comm);
    default: return -2;
  }
}

bool Linked(int kind) { return kind == COMM_KIND_UDP || kind == COMM_KIND_SERIAL || kind == COMM_KIND_TCP; }

// The process detach releases what is still listed through this.
[[maybe_unused]] const bool g_DetachHooked = (ReleaseRegistrationAtDetach = &ReleaseByKind, true);

bool Attached() {
  return CommunicatorListLock != nullptr && CommunicatorList != nullptr && ComSlotTable != nullptr &&
         UdpRegistryMutex != nullptr && TcpRegistryMutex != nullptr;
}

// The decimal number at the start of a setting's text, 0 when there is none.
int LeadingNumber(const char* text) {
  errno = 0;
  long n = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return 0;
  return static_cast<int>(n);
}

bool SectionOn(const char* section, const std::string& path) {
  char value[kIniValueSize];
  platform::IniGetString(section, "Enable", "0", value, sizeof value, path);
  return LeadingNumber(value) == 1;
}

// Probes a linked handle; lists it when the reader answered, else unlinks and deletes it.
// It runs with no registry lock held: its exchanges wait for the link's turn, and a fill or
// release on a registry never waits for an exchange.
Communicator* ProbeAndList(Communicator* comm) {
  if (!ProbeReader(*comm)) {
    ReleaseByKind(*comm);
    delete comm;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(*CommunicatorListLock);
  CommunicatorList->push_back(comm);
  return comm;
}

Communicator* MakeUdp(const char* ip, int port, int t1, int t2, bool mayRedirect);
Communicator* MakeTcp(const char* ip, int port, int t1, int t2, bool mayRedirect);

// A redirected request is not redirected again, so a chain of sections always ends.
Communicator* MakeCom(int com, int baud, int t1, int t2, bool mayRedirect) {
  if (!Attached()) return nullptr;
  if (mayRedirect) {
    const std::string path = IniFilePath();
    const char* section = SectionOn("COM_UDP", path) ? "COM_UDP" : SectionOn("COM_TCP", path) ? "COM_TCP" : nullptr;
    if (section != nullptr) {
      char key[16];
      std::snprintf(key, sizeof key, "%d", com);
      char value[kIniValueSize];
      platform::IniGetString(section, key, "", value, sizeof value, path);
      if (value[0] == '\0') return nullptr;
      if (char* colon = std::strchr(value, ':')) {
        *colon = '\0';
        int port = LeadingNumber(colon + 1);
        return section[4] == 'U' ? MakeUdp(value, port, t1, t2, false) : MakeTcp(value, port, t1, t2, false);
      }
      com = LeadingNumber(value);
    }
  }
  auto* comm = new (std::nothrow) Communicator;
  if (comm == nullptr) return nullptr;
  if (GetOneCOMCommunicator(*comm, com, baud, t1, t2) != 0) {
    delete comm;
    return nullptr;
  }
  return ProbeAndList(comm);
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
  auto* comm = new (std::nothrow) Communicator;
  if (comm == nullptr) return nullptr;
  if (GetOneUDPCommunicator(*comm, ip, port, t1, t2) != 0) {
    platform::DebugOutput("Get UDP SOCKET ERROR");
    delete comm;
    return nullptr;
  }
  return ProbeAndList(comm);
}

Communicator* MakeTcp(const char* ip, int port, int t1, int t2, bool mayRedirect) {
  if (!Attached() || ip == nullptr) return nullptr;
  if (mayRedirect && SectionOn("TCP_UDP", IniFilePath())) return MakeUdp(ip, port, t1, t2, false);
  auto* comm = new (std::nothrow) Communicator;
  if (comm == nullptr) return nullptr;
  if (GetOneTCPCommunicator(*comm, ip, port, t1, t2) != 0) {
    delete comm;
    return nullptr;
  }
  return ProbeAndList(comm);
}

}  // namespace

int GetOneCOMCommunicator(Communicator& comm, int com, int baud, int t1, int t2) {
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
}

int GetOneUDPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2) {
  comm.kind = COMM_KIND_NONE;
  if (!Fits(ip, kUdpAddressLimit) || UdpRegistryMutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*UdpRegistryMutex);
  Trace("%d:enter getcomm\r\n", Tid());
  Registry<UdpConn>& reg = *g_UdpRegistry;
  int index = reg.Find(ip);
  UdpConn* conn = reg.FindConn(index, port);
  bool opened = conn == nullptr;
  if (opened) {
    platform::net::Socket s = 0;
    if (UdpOpenLocalSocket(&s) != 0) {
      Trace("%d:getone local socket error\r\n", Tid());
      return -1;
    }
    conn = new UdpConn;
    conn->socket = s;
    conn->t1 = t1;
    conn->t2 = t2;
    std::snprintf(conn->ip, sizeof conn->ip, "%s", ip);
    conn->port = port;
    Trace("%d:new udpconn:%08X\r\n", Tid(), RecordBits(conn));
    index = reg.Entry(ip);
    reg.entries[static_cast<std::size_t>(index)].conns.push_back(conn);
  }
  ++conn->refCount;
  comm.registryIndex = index;
  comm.udpConn = conn;
  comm.kind = COMM_KIND_UDP;
  if (opened) comm.responseTimeout = OpeningTimeout(t1, t2);
  Trace("%d:leave getcomm,reference=%d\r\n", Tid(), conn->refCount);
  return 0;
}

int GetOneTCPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2) {
  comm.kind = COMM_KIND_NONE;
  if (!Fits(ip, kTcpAddressLimit) || TcpRegistryMutex == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*TcpRegistryMutex);
  Registry<TcpConn>& reg = *g_TcpRegistry;
  int index = reg.Find(ip);
  TcpConn* conn = reg.FindConn(index, port);
  bool opened = conn == nullptr;
  if (opened) {
    platform::net::Socket s = 0;
    if (port < 0 || port > 0xFFFF || TcpConnect(ip, static_cast<std::uint16_t>(port), kTcpConnectSeconds, &s) != 0) {
      Trace("%d:getone local socket error\r\n", Tid());
      return -1;
    }
    conn = new TcpConn;
    std::snprintf(conn->ip, sizeof conn->ip, "%s", ip);
    conn->port = port;
    conn->t1 = t1;
    conn->t2 = t2;
    conn->socket = s;
    Trace("%d:new udpconn:%08X\r\n", Tid(), RecordBits(conn));
    index = reg.Entry(ip);
    reg.entries[static_cast<std::size_t>(index)].conns.push_back(conn);
  }
  ++conn->refCount;
  comm.registryIndex = index;
  comm.tcpConn = conn;
  comm.kind = COMM_KIND_TCP;
  if (opened) comm.responseTimeout = OpeningTimeout(t1, t2);
  Trace("%d:leave getcomm,reference=%d\r\n", Tid(), conn->refCount);
  return 0;
}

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

// What tells the UDP and TCP releases apart.
template <class Conn>
struct NetworkRelease {
  int kind;
  Conn* Communicator::*record;
  int (*closeSocket)(platform::net::Socket);
  bool traceRemaining;  // "%d:reference:%d" after a TCP release
};

template <class Conn>
int ReleaseNetworkRegistration(Communicator& comm, std::mutex* mutex, Registry<Conn>& reg,
                               const NetworkRelease<Conn>& how) {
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
  static constexpr NetworkRelease<UdpConn> how{COMM_KIND_UDP, &Communicator::udpConn, CloseSocket, false};
  return ReleaseNetworkRegistration(comm, UdpRegistryMutex, *g_UdpRegistry, how);
}

int ReleaseTcpRegistration(Communicator& comm) {
  static constexpr NetworkRelease<TcpConn> how{COMM_KIND_TCP, &Communicator::tcpConn, TcpClose, true};
  return ReleaseNetworkRegistration(comm, TcpRegistryMutex, *g_TcpRegistry, how);
}

bool ProbeReader(Communicator& comm) {
  Krelvo::string appVer, devType;
  if (GetAppVerAndDevType(comm, appVer, devType, kProbeMacNo) != 0) return false;
  // The low hex digit of the type code: 4 is a contactless reader.
  int n = std::min(devType.length(), 4);
  comm.rfFlag = n > 0 && devType.c_str()[n - 1] == '4' ? 1 : 0;
  LogLine(&comm, "{ReaderAppVer:%s,ReaderType:%s}", appVer.c_str(), devType.c_str());
  Krelvo::string params;
  GetReaderAllParam(&comm, params, kProbeMacNo);
  LogLine(&comm, "{GetReaderAllParam:%s}", params.c_str());
  g_Log.Flush();
  return true;
}

Communicator* GetCOMCommunicator(int com, int baud, int t1, int t2) { return MakeCom(com, baud, t1, t2, true); }
Communicator* GetUDPCommunicator(const char* ip, int port, int t1, int t2) { return MakeUdp(ip, port, t1, t2, true); }
Communicator* GetTCPCommunicator(const char* ip, int port, int t1, int t2) { return MakeTcp(ip, port, t1, t2, true); }

int ReleaseCommunicator(Communicator* comm) {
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
}

int InitUDPComm() { return OpenWinSocketEnv() == 0 ? 0 : -1; }
int InitCOMComm() { return 0; }
int CloseCOMComm() { return 0; }
int CloseUDPComm() { return 0; }

int UdpReferenceCount(const char* ip, int port) {
  if (UdpRegistryMutex == nullptr || ip == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*UdpRegistryMutex);
  Registry<UdpConn>& reg = *g_UdpRegistry;
  UdpConn* conn = reg.FindConn(reg.Find(ip), port);
  return conn != nullptr ? conn->refCount : -1;
}

int TcpReferenceCount(const char* ip, int port) {
  if (TcpRegistryMutex == nullptr || ip == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*TcpRegistryMutex);
  Registry<TcpConn>& reg = *g_TcpRegistry;
  TcpConn* conn = reg.FindConn(reg.Find(ip), port);
  return conn != nullptr ? conn->refCount : -1;
}
