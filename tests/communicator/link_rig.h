// A handle wired to a simulated reader of its own on one of the three links.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "com_port_slot.h"
#include "common/com_table.h"
#include "krelvo/communicator.h"
#include "network_link.h"
#include "serial_port.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "tcp_conn.h"
#include "udp_conn.h"

// Connects a Communicator to a simulated reader over serial, UDP or TCP, so that one test body can
// run on each link. The constructor starts the reader first, since the port it offers is what the
// link then opens, and fills in only the connection pointer that belongs to the chosen kind. A
// failed step is not thrown but kept for ok(), which a test has to check before it uses the
// handle.
enum class Link { Serial, Udp, Tcp };

inline const char* LinkName(Link link) {
  return link == Link::Serial ? "Serial" : link == Link::Udp ? "Udp" : "Tcp";
}

// Names the cases of a suite over the links by their link.
inline std::string LinkParamName(const testing::TestParamInfo<Link>& info) { return LinkName(info.param); }

class LinkRig {
  sim::TempFolder folder_{"krlink"};  // first made, last gone
  sim::ComPortDir dir_{folder_.path()};

 public:
  static constexpr int kCom = 3;

  explicit LinkRig(Link link) : link_(link) {
    OpenWinSocketEnv();
    if (link == Link::Serial) {
      reader = sim::Reader::OnSerial(folder_.path(), kCom);
      slot.com = kCom;
      // The port is opened only if the reader came up, because && stops at the first failure.
      ok_ = reader->ok() && InitCom(kCom, 115200) == 0;
      comm.kind = COMM_KIND_SERIAL;
      // The handle points into this same object, so it must not be used after the rig is gone.
      comm.comSlot = &slot;
    } else if (link == Link::Udp) {
      reader = sim::Reader::OnUdp();
      std::strcpy(udp.ip, "127.0.0.1");
      udp.port = reader->port();
      ok_ = reader->ok() && UdpOpenLocalSocket(&udp.socket) == 0;
      comm.kind = COMM_KIND_UDP;
      comm.udpConn = &udp;
    } else {
      reader = sim::Reader::OnTcp();
      std::strcpy(tcp.ip, "127.0.0.1");
      tcp.port = reader->port();
      ok_ = reader->ok() && TcpConnect(tcp.ip, static_cast<std::uint16_t>(tcp.port), 3, &tcp.socket) == 0;
      comm.kind = COMM_KIND_TCP;
      comm.tcpConn = &tcp;
    }
  }
  ~LinkRig() {
    if (link_ == Link::Serial) CloseCom(kCom);
    // Both calls run whichever link was chosen, so they have to accept a socket that this rig
    // never opened.
    CloseSocket(udp.socket);
    TcpClose(tcp.socket);
  }

  bool ok() const { return ok_; }
  Link link() const { return link_; }
  // The prefix that the handle's log lines carry.
  std::string Prefix() const {
    if (link_ == Link::Serial) return "COM3:";
    return "ip=127.0.0.1,port=" + std::to_string(reader->port()) + ":";
  }
  const std::string& folder() const { return folder_.path(); }

  std::unique_ptr<sim::Reader> reader;
  ComPortSlot slot;
  UdpConn udp;
  TcpConn tcp;
  Communicator comm;

 private:
  Link link_;
  bool ok_ = false;
};
