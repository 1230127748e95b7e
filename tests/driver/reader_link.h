// A ReaderContext wired to a simulated reader over one of the three links.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "common/com_table.h"
#include "common/sockets.h"
#include "platform/net.h"
#include "platform/serial.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "velmara/executor.h"
#include "velmara/network_link.h"
#include "velmara/serial_link.h"

namespace vtest {

// Builds a zeroed ReaderContext, starts a simulated reader of the chosen Kind and connects the
// two, so that a test can drive the library through ctx and compare what the reader saw. The
// constructor reports no failure itself: ok() has to be checked before the link is used. Ask fills
// in a request, while Reply and State read back what came of it.
enum class Kind { Serial, Udp, Tcp };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Serial: return "Serial";
    case Kind::Udp: return "Udp";
    case Kind::Tcp: return "Tcp";
  }
  return "Unknown";
}

inline constexpr int kCom = 5;

class ReaderLink {
 public:
  explicit ReaderLink(Kind kind) : kind_(kind) {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.t1 = 300;
    ctx.t2 = 300;
    // Only UDP replaces this, with the simulated reader's real port; TCP connects here, so ctx
    // carries the finished socket instead.
    ctx.readerPort = 10001;
    namespace net = platform::net;
    switch (kind) {
      case Kind::Serial:
        dir_.emplace(folder_.path());
        reader = sim::Reader::OnSerial(folder_.path(), kCom);
        opened_ = InitCom(kCom, 115200) == 0;
        ctx.link = kCom;
        ctx.transport = 0;
        break;
      case Kind::Udp: {
        reader = sim::Reader::OnUdp();
        int s = 0;
        opened_ = GetOneLocalSocket("127.0.0.1", &s) == 0;
        socket_ = s;
        ctx.link = s;
        ctx.transport = 3;
        // With the two middle bytes left zero by the memset, this is 127.0.0.1.
        ctx.readerIp[0] = 127;
        ctx.readerIp[3] = 1;
        ctx.readerPort = reader->port();
        break;
      }
      case Kind::Tcp: {
        reader = sim::Reader::OnTcp();
        net::Socket s = net::TcpSocket();
        opened_ = net::ConnectWithin(s, net::MakeIPv4(127, 0, 0, 1), reader->port(), 2000);
        socket_ = static_cast<int>(s);
        ctx.link = socket_;
        ctx.transport = 2;
        break;
      }
    }
  }
  ~ReaderLink() {
    if (kind_ == Kind::Serial) {
      CloseCom(kCom);
    } else if (socket_ > 0) {
      platform::net::Close(socket_);
    }
  }

  bool ok() const { return opened_ && reader && reader->ok(); }
  Kind kind() const { return kind_; }
  bool serial() const { return kind_ == Kind::Serial; }

  // The data must fit ctx.data. Empty data leaves the old bytes there and only sets the length to
  // 0.
  void Ask(std::uint8_t command, const sim::Bytes& data = {}) {
    ctx.command = command;
    ctx.dataLength = static_cast<std::uint16_t>(data.size());
    if (!data.empty()) std::memcpy(ctx.data, data.data(), data.size());
  }
  sim::Bytes Reply(int from, int count) const { return sim::Bytes(ctx.reply + from, ctx.reply + from + count); }
  // The acquire load makes visible what another thread wrote before a release store to state;
  // atomic_ref needs a non-const object, hence the cast.
  std::int16_t State() const {
    return std::atomic_ref<std::int16_t>(const_cast<std::int16_t&>(ctx.state)).load(std::memory_order_acquire);
  }

  ReaderContext ctx;
  std::unique_ptr<sim::Reader> reader;

 private:
  Kind kind_;
  sim::TempFolder folder_{"velmara"};
  std::optional<sim::ComPortDir> dir_;
  bool opened_ = false;
  int socket_ = 0;
};

using testlib::Concat;

// A reply header announcing dataLength bytes, followed by count bytes of filler (no 0xC2).
inline sim::Bytes Announcing(int dataLength, int fillerCount) {
  sim::Bytes f{0xC2, 0xFF, 0x00, static_cast<std::uint8_t>(dataLength >> 8),
               static_cast<std::uint8_t>(dataLength & 0xFF)};
  // Reserved first: GCC 12 warns falsely (-Warray-bounds) on the insert without it.
  f.reserve(f.size() + static_cast<std::size_t>(fillerCount));
  f.insert(f.end(), static_cast<std::size_t>(fillerCount), 0x00);
  return f;
}

inline sim::Bytes RereadBytes() { return sim::RequestFrame(0xFF, 0xE8, {}); }

}  // namespace vtest
