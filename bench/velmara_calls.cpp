// Velmara as a host uses it: a reader context the host owns, on a UDP socket from the
// library, a TCP socket the host connected, or a serial port the library opened.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "libraries.h"
#include "raw_link.h"
#include "velmara/executor.h"
#include "velmara/network_link.h"
#include "velmara/reader_commands.h"
#include "velmara/script_converter.h"
#include "velmara/serial_link.h"

namespace bench {

struct VelmaraContext::Impl {
  ReaderContext context{};
  Link link = Link::Udp;
};

VelmaraContext::VelmaraContext(Link link, int target, int t1Ms, int t2Ms) : impl_(std::make_unique<Impl>()) {
  ReaderContext& c = impl_->context;
  impl_->link = link;
  c.t1 = t1Ms;
  c.t2 = t2Ms;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  std::memcpy(c.readerIp, loopback, 4);
  c.readerPort = target;
  if (link == Link::Udp) {
    int s = 0;
    ok_ = GetOneLocalSocket("127.0.0.1", &s) == 0;
    c.link = s;
    c.transport = VLM_TRANSPORT_UDP;
  } else if (link == Link::Tcp) {
    const int s = Connected(SOCK_STREAM, "127.0.0.1", target);
    ok_ = s >= 0;
    c.link = s;
    c.transport = VLM_TRANSPORT_TCP;
  } else {
    ok_ = InitCom(target, 115200) == 0;
    c.link = target;
    c.transport = VLM_TRANSPORT_SERIAL;
  }
}

VelmaraContext::~VelmaraContext() {
  ReaderContext& c = impl_->context;
  if (impl_->link == Link::Udp) KV_CloseUDPSocket(&c.link);
  if (impl_->link == Link::Tcp && c.link >= 0) ::close(c.link);
  if (impl_->link == Link::Serial && ok_) CloseCom(c.link);
}

int VelmaraContext::IccApdu(std::uint8_t lead, const Bytes& apdu) {
  std::uint8_t out[VLM_REPLY_SIZE];
  return VLM_IccApdu(&impl_->context, lead, apdu.data(), static_cast<std::uint16_t>(apdu.size()), out);
}

int VelmaraContext::Transceive(const Bytes& frame) {
  ReaderContext& c = impl_->context;
  std::memcpy(c.data, frame.data(), frame.size());
  c.dataLength = static_cast<std::uint16_t>(frame.size());
  return VLM_Transceiver_Thread(&c);
}

int VelmaraConvertFile(const std::string& path) {
  int headSize = 0, bodySize = 0;
  if (int r = VLM_CheckSrpHBSize(path.c_str(), &headSize, &bodySize)) return r;
  std::vector<unsigned char> head(static_cast<std::size_t>(headSize)), body(static_cast<std::size_t>(bodySize));
  int headLength = 0, bodyLength = 0;
  return VLM_ConverScript(path.c_str(), head.data(), &headLength, body.data(), &bodyLength);
}

}  // namespace bench
