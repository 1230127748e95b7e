// The three libraries as a host calls them, through their exported functions. Each sits
// behind a small wrapper in a file of its own, because their headers share some names.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "frames.h"

namespace bench {

enum class Link { Udp, Tcp, Serial };
const char* LinkName(Link link);

// A Krelvo handle the host constructed. Handles on one address (or COM number) share one
// link in the library. target: the port on 127.0.0.1, or the COM number.
class KrelvoHandle {
 public:
  KrelvoHandle(Link link, int target);
  ~KrelvoHandle();
  bool ok() const { return ok_; }
  // CardApduEx on the contact slot: 0 with the response as hex text, or the library's code.
  int Apdu(const Bytes& apdu, unsigned timeoutMs, std::string* response = nullptr);
  // DownloadBin of a body image.
  int Download(const Bytes& image);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

// KV_TransScript (file mode, two temporary files, removed again): 0 or the library's result.
int KrelvoCompileFile(const std::string& path);

// A Velmara reader context on its own link: a UDP socket from the library, a TCP socket the
// host connected, or a serial port the library opened.
class VelmaraContext {
 public:
  VelmaraContext(Link link, int target, int t1Ms, int t2Ms);
  ~VelmaraContext();
  bool ok() const { return ok_; }
  // VLM_IccApdu: the answer's data length, or the library's code.
  int IccApdu(std::uint8_t lead, const Bytes& apdu);
  // VLM_Transceiver_Thread with a request the host framed: 0 or the library's code.
  int Transceive(const Bytes& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

// VLM_CheckSrpHBSize and VLM_ConverScript of one file into buffers: 0 or the library's code.
int VelmaraConvertFile(const std::string& path);

// A Zunela card object on the terminal at ip, opened for the contact card (model 6).
class ZunelaCard {
 public:
  explicit ZunelaCard(const std::string& ip);
  ~ZunelaCard();
  bool ok() const { return ok_; }
  void SetTimeout(unsigned ms);
  // card_pipe: 0 or the library's code.
  int Pipe(const Bytes& command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace bench
