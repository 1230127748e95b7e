// The simulated reader on its own, for trying a host program without hardware: one reader
// (the card and device models the tests use) reached three ways at once, a pseudo-terminal
// linked as COM<n> into a folder, a UDP socket and a TCP listener on 127.0.0.1. It prints
// every request it answers and the answer, until it is interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/time.h"
#include "sim/boot_loader_model.h"
#include "sim/card_model.h"
#include "sim/contactless_model.h"
#include "sim/device_model.h"
#include "sim/memory_card_model.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "sim/script_memory_model.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }

struct Options {
  int com = 1;
  std::string folder;  // empty: a fresh one under the temporary folder
  int udpPort = 0;     // 0: the system picks one
  int tcpPort = 0;
  bool contactless = false;
};

void Usage() {
  std::fprintf(stderr,
               "usage: sim_reader [--com N] [--dir FOLDER] [--udp PORT] [--tcp PORT] [--contactless]\n"
               "  --com N        the serial line is COM<N> (default 1), linked into FOLDER\n"
               "  --dir FOLDER   the folder a host names in COM_PORT_DIR (default: a fresh one)\n"
               "  --udp PORT     UDP port on 127.0.0.1 (default: one the system picks)\n"
               "  --tcp PORT     TCP port on 127.0.0.1 (default: one the system picks)\n"
               "  --contactless  a contactless reader: device type 4, and the contactless card\n"
               "                 commands answered before the contact slot's\n");
}

// A whole decimal number in [low, high].
bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(a, "--contactless") == 0) {
      o.contactless = true;
      continue;
    }
    if (value == nullptr) return std::nullopt;
    ++i;
    if (std::strcmp(a, "--com") == 0) {
      if (!Number(value, 0, 255, &o.com)) return std::nullopt;
    } else if (std::strcmp(a, "--dir") == 0) {
      o.folder = value;
    } else if (std::strcmp(a, "--udp") == 0) {
      if (!Number(value, 0, 65535, &o.udpPort)) return std::nullopt;
    } else if (std::strcmp(a, "--tcp") == 0) {
      if (!Number(value, 0, 65535, &o.tcpPort)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

// One reader behind all three links: every link answers from the same models.
class Models {
 public:
  explicit Models(bool contactless) : contactless_(contactless) {
    if (contactless) device_.Change([](sim::DeviceState& s) { s.typeCode = sim::kTypeContactlessMemory; });
  }

  sim::Reaction Answer(const sim::Request& r) {
    // Each link answers on a thread of its own; the models are one reader's state.
    std::lock_guard<std::mutex> guard(lock_);
    // The loader first: once entered, three command codes are its own.
    if (auto x = loader_.Handle(r)) return *x;
    if (auto x = device_.Handle(r)) return *x;
    if (auto x = sle4428_.Handle(r)) return *x;
    if (auto x = sle4442_.Handle(r)) return *x;
    if (auto x = memory_.Handle(r)) return *x;
    // Some command codes are a contact-slot and a contactless-card command at once; the
    // reader's kind decides which answers.
    if (contactless_) {
      if (auto x = field_.Handle(r)) return *x;
      if (auto x = cards_.Handle(r)) return *x;
    } else {
      if (auto x = cards_.Handle(r)) return *x;
      if (auto x = field_.Handle(r)) return *x;
    }
    return sim::Silence();
  }

 private:
  bool contactless_;
  std::mutex lock_;
  sim::BootLoaderModel loader_;
  sim::DeviceModel device_;
  sim::Sle4428Model sle4428_;
  sim::Sle4442Model sle4442_;
  sim::ScriptMemoryModel memory_;
  sim::ContactlessModel field_;
  sim::CardModel cards_;
};

std::mutex g_printLock;

void Print(const std::string& link, const char* arrow, const sim::Bytes& bytes) {
  std::string line = link + " " + arrow;
  char hex[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    line += hex;
  }
  std::lock_guard<std::mutex> guard(g_printLock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Serve(sim::Reader& reader, const std::string& link, Models& models) {
  reader.SetResponder([&models, link](const sim::Request& r) {
    Print(link, "<-", r.raw);
    sim::Reaction reaction = models.Answer(r);
    if (reaction.empty()) Print(link, "-> (no answer)", {});
    for (const sim::Send& s : reaction) Print(link, "->", s.bytes);
    return reaction;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = Parse(argc, argv);
  if (!options) {
    Usage();
    return 2;
  }
  std::unique_ptr<sim::TempFolder> temp;
  std::string folder = options->folder;
  if (folder.empty()) {
    temp = std::make_unique<sim::TempFolder>("sim_reader");
    folder = temp->path();
  }
  Models models(options->contactless);
  const std::string com = "COM" + std::to_string(options->com);
  auto serial = sim::Reader::OnSerial(folder, options->com);
  auto udp = sim::Reader::OnUdp(static_cast<std::uint16_t>(options->udpPort));
  auto tcp = sim::Reader::OnTcp(static_cast<std::uint16_t>(options->tcpPort));
  if (!serial->ok()) {
    std::fprintf(stderr, "cannot make the pseudo-terminal %s in %s\n", com.c_str(), folder.c_str());
    return 1;
  }
  if (!udp->ok() || !tcp->ok()) {
    std::fprintf(stderr, "cannot open UDP port %d and TCP port %d on 127.0.0.1\n", options->udpPort,
                 options->tcpPort);
    return 1;
  }
  const std::string udpName = "udp:" + std::to_string(udp->port());
  const std::string tcpName = "tcp:" + std::to_string(tcp->port());
  Serve(*serial, com, models);
  Serve(*udp, udpName, models);
  Serve(*tcp, tcpName, models);

  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  std::printf("simulated %s reader\n", options->contactless ? "contactless" : "contact");
  std::printf("serial: %s in %s (COM_PORT_DIR=%s)\n", com.c_str(), folder.c_str(), folder.c_str());
  std::printf("UDP:    127.0.0.1 port %u\n", udp->port());
  std::printf("TCP:    127.0.0.1 port %u\n", tcp->port());
  std::fflush(stdout);
  while (g_stop == 0) platform::SleepMs(100);
  return 0;
}
