// Krelvo as a host uses it: handles the host constructs, CardApduEx, DownloadBin and the
// compile-only KV_TransScript.
#include <cstdio>

#include "common/commands.h"
#include "common/hex.h"
#include "krelvo/card_slots.h"
#include "krelvo/downloads.h"
#include "krelvo/registries.h"
#include "libraries.h"

namespace bench {

namespace {

constexpr int kAnyReader = 255;

}  // namespace

const char* LinkName(Link link) { return link == Link::Udp ? "UDP" : link == Link::Tcp ? "TCP" : "pty"; }

// Holding the Communicator behind a pointer keeps the library's types out of libraries.h, which
// the wrappers of the other libraries share.
struct KrelvoHandle::Impl {
  Communicator comm;
};

KrelvoHandle::KrelvoHandle(Link link, int target) : impl_(std::make_unique<Impl>()) {
  Communicator& c = impl_->comm;
  // Starting at -1 leaves ok_ false if link matches none of the three cases.
  int r = -1;
  if (link == Link::Udp) r = GetOneUDPCommunicator(c, "127.0.0.1", target, 3000, 4000);
  if (link == Link::Tcp) r = GetOneTCPCommunicator(c, "127.0.0.1", target, 3000, 4000);
  if (link == Link::Serial) r = GetOneCOMCommunicator(c, target, 115200, 3000, 4000);
  ok_ = r == 0;
}

KrelvoHandle::~KrelvoHandle() {
  // Only a communicator that was obtained is released; after a failed constructor there is nothing
  // to give back.
  if (ok_) ReleaseCommunicator(&impl_->comm);
}

int KrelvoHandle::Apdu(const Bytes& apdu, unsigned timeoutMs, std::string* response) {
  Krelvo::string text;
  const int r = CardApduEx(impl_->comm, HexText(apdu.data(), static_cast<int>(apdu.size())).c_str(), text, timeoutMs, CARD_A, kAnyReader, CMD_ICC_APDU);
  // Copied whatever r is, so the caller must check the result before relying on the text.
  if (response != nullptr) *response = text.c_str();
  return r;
}

int KrelvoHandle::Download(const Bytes& image) {
  return DownloadBin(impl_->comm, FILE_BODY, reinterpret_cast<const char*>(image.data()),
                     static_cast<unsigned int>(image.size()), kAnyReader);
}

int KrelvoCompileFile(const std::string& path) {
  Krelvo::string head, body;
  const int r = KV_TransScript(nullptr, path.c_str(), head, body, CARD_A, kAnyReader);
  // After the call head and body hold the names of the two temporary files, not their contents.
  // Both are removed after a failed compile too, so repeated rounds leave no files behind.
  std::remove(head.c_str());
  std::remove(body.c_str());
  return r;
}

}  // namespace bench
