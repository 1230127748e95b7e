// The libraries against the raw link. A responder of our own answers at once on UDP, TCP
// and pseudo-terminals (and as a card terminal on TCP); each library call runs beside a raw
// client that sends the same bytes over the same kind of link to the same responder, the
// two interleaved, and the table gives the library's figure as a multiple of the raw
// client's (min and median over several rounds).
//
// reader_bench [section ...], sections: apdu wait threads compile download (all by default).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/frame.h"
#include "common/hex.h"
#include "compile_script.h"
#include "frames.h"
#include "libraries.h"
#include "measure.h"
#include "raw_link.h"
#include "responder.h"
#include "sim/pty.h"
#include "sim/reader.h"
#include "sim/terminal.h"
#include "table.h"

using namespace bench;

namespace {

// Krelvo traces its connections on standard output; the table goes to the standard output
// the program was started with, and the libraries' lines to /dev/null.
std::FILE* g_report = stdout;

// A section: its heading, how it was measured, its table.
void Report(const std::string& heading, const std::string& how, const Table& table) {
  std::fprintf(g_report, "\n### %s\n\n%s\n\n", heading.c_str(), how.c_str());
  table.Print(g_report);
}

constexpr std::uint8_t kApduCommand = 0x04;
constexpr std::uint8_t kSequence = 0x05;
constexpr std::uint8_t kBodyChunkCommand = 0x0E;
constexpr int kAckAndAnswer = 2;
constexpr Link kLinks[] = {Link::Udp, Link::Tcp, Link::Serial};

// The request a library builds for one APDU: the sequence byte, then the APDU.
Bytes ApduRequest(const Bytes& apdu) {
  Bytes data(1 + apdu.size(), kSequence);
  std::copy(apdu.begin(), apdu.end(), data.begin() + 1);
  return sim::RequestFrame(MAC_NO_ANY, kApduCommand, data);
}

Bytes TerminalPipe(const Bytes& command) {
  return sim::SimTerminal::RequestFrame(kTerminalHeadIcc, 0xA1, 0x02, command);
}

template <class T>
std::shared_ptr<T> Checked(std::shared_ptr<T> p, const char* what) {
  if (!p->ok()) {
    std::fprintf(stderr, "reader_bench: cannot set up %s\n", what);
    std::exit(1);
  }
  return p;
}

// What lives as long as the run: the responder, and a folder for the COM links and the
// compiler's files.
struct Rig {
  std::string folder;
  Responder responder;
  int nextCom = 1;
};

// The responder's endpoints of one section, all answering (or all silent) alike.
class Peers {
 public:
  Peers(Rig& rig, Peer peer) : rig_(rig), peer_(peer) {}

  // What a library opens: the UDP or TCP port, or a new pseudo-terminal's COM number.
  int Target(Link link) {
    if (link != Link::Serial) return Port(link);
    NewSerial();
    return rig_.nextCom - 1;
  }
  // A raw client on the same kind of link: the same port, or a pseudo-terminal of its own
  // (a serial port is opened by one host at a time).
  std::shared_ptr<RawLink> Raw(Link link) {
    return Checked(std::make_shared<RawLink>(link == Link::Udp   ? RawLink::Udp(Port(link))
                                             : link == Link::Tcp ? RawLink::Tcp("127.0.0.1", Port(link))
                                                                 : RawLink::Serial(NewSerial())),
                   "a raw link");
  }

 private:
  int Port(Link link) {
    int& port = link == Link::Udp ? udp_ : tcp_;
    if (port < 0) port = link == Link::Udp ? rig_.responder.Udp(peer_) : rig_.responder.Tcp(peer_);
    return port;
  }
  std::string NewSerial() { return rig_.responder.Serial(rig_.folder, rig_.nextCom++, peer_); }

  Rig& rig_;
  Peer peer_;
  int udp_ = -1, tcp_ = -1;
};

std::shared_ptr<RawLink> RawTerminal(const std::string& ip) {
  return Checked(std::make_shared<RawLink>(RawLink::Tcp(ip, 5600)), "a raw terminal link");
}

// ---- one APDU exchange -------------------------------------------------------------------

struct ExchangeRow {
  std::string library, call, link;
  std::function<bool()> lib, raw;
  std::vector<double> libUs{}, rawUs{}, ratio{};
  int failed = 0;
};

// One round: n pairs of exchanges, one of each, the one going first taking turns, each timed
// on its own. Each pair ran under the same load of the machine, so the round's ratio is the
// median of the pairs' ratios; the times are the round's medians, in us.
void TimeRound(ExchangeRow& row, int n) {
  std::vector<double> lib, raw, ratio;
  for (int i = 0; i < n; ++i) {
    const bool libFirst = i % 2 == 0;
    const std::function<bool()>& first = libFirst ? row.lib : row.raw;
    const std::function<bool()>& second = libFirst ? row.raw : row.lib;
    const long long t0 = NowNs();
    if (!first()) ++row.failed;
    const long long t1 = NowNs();
    if (!second()) ++row.failed;
    const long long t2 = NowNs();
    lib.push_back(static_cast<double>(libFirst ? t1 - t0 : t2 - t1) / 1e3);
    raw.push_back(static_cast<double>(libFirst ? t2 - t1 : t1 - t0) / 1e3);
    ratio.push_back(lib.back() / raw.back());
  }
  row.libUs.push_back(Summarize(lib).median);
  row.rawUs.push_back(Summarize(raw).median);
  row.ratio.push_back(Summarize(ratio).median);
}

// The calling thread kept to one CPU while it lives, and to those it had before after it;
// threads it starts meanwhile inherit the CPU. -1 when fewer than two CPUs are allowed.
class PinnedThread {
 public:
  PinnedThread() { ::sched_getaffinity(0, sizeof before_, &before_); }
  ~PinnedThread() { ::sched_setaffinity(0, sizeof before_, &before_); }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

  // The highest allowed CPUs, the one given last first: at = 0, 1.
  int Cpu(int at) const {
    for (int cpu = CPU_SETSIZE - 1, seen = 0; cpu >= 0; --cpu)
      if (CPU_ISSET(cpu, &before_) && seen++ == at) return cpu;
    return -1;
  }
  void To(int cpu) const {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }

 private:
  cpu_set_t before_{};
};

void ApduSection(Rig& rig) {
  constexpr int kRounds = 11, kBatch = 1000;
  // Every responder thread of this section on one CPU and the calling thread, which runs the
  // library and the raw client alike, on another: the two clients' exchanges then meet the
  // same placement of threads, where the scheduler would place the responders of the
  // library's and of the raw client's pseudo-terminal apart and differently in every run.
  PinnedThread pin;
  if (pin.Cpu(1) >= 0) pin.To(pin.Cpu(1));
  const Bytes apdu = TaggedApdu(0x01);
  const Bytes request = ApduRequest(apdu);
  Peers peers(rig, Peer::Answers);
  std::vector<ExchangeRow> rows;
  const auto rawExchange = [&](Link link) {
    return [raw = peers.Raw(link), request] { return raw->ReaderExchange(request, kAckAndAnswer); };
  };
  for (Link link : kLinks) {
    auto h = Checked(std::make_shared<KrelvoHandle>(link, peers.Target(link)), "a Krelvo handle");
    rows.push_back({"Krelvo", "CardApduEx", LinkName(link), [h, apdu] { return h->Apdu(apdu, 7000) == 0; },
                    rawExchange(link)});
  }
  for (Link link : kLinks) {
    auto c = Checked(std::make_shared<VelmaraContext>(link, peers.Target(link), 3000, 3000), "a Velmara context");
    rows.push_back({"Velmara", "VLM_IccApdu", LinkName(link), [c, apdu] { return c->IccApdu(kSequence, apdu) > 0; },
                    rawExchange(link)});
  }
  for (Link link : kLinks) {
    auto c = Checked(std::make_shared<VelmaraContext>(link, peers.Target(link), 3000, 3000), "a Velmara context");
    rows.push_back({"Velmara", "VLM_Transceiver_Thread", LinkName(link),
                    [c, request] { return c->Transceive(request) == 0; }, rawExchange(link)});
  }
  const std::string terminal = rig.responder.Terminal();
  auto card = Checked(std::make_shared<ZunelaCard>(terminal), "a Zunela card object");
  rows.push_back({"Zunela", "card_pipe", "TCP", [card, apdu] { return card->Pipe(apdu) == 0; },
                  [raw = RawTerminal(terminal), pipe = TerminalPipe(apdu)] { return raw->TerminalExchange(pipe); }});

  pin.To(pin.Cpu(0));
  for (ExchangeRow& row : rows)
    for (int i = 0; i < 20; ++i) row.lib(), row.raw();  // links and caches warm
  for (int round = 0; round < kRounds; ++round)
    for (ExchangeRow& row : rows) TimeRound(row, kBatch);

  Table table({"library", "call", "link", "library us", "raw us", "ratio min", "ratio median", "failed"}, 3);
  for (ExchangeRow& row : rows) {
    const Summary ratio = Summarize(row.ratio);
    table.Row({row.library, row.call, row.link, Format("%.1f", Summarize(row.libUs).median),
               Format("%.1f", Summarize(row.rawUs).median), Format("%.3f", ratio.min), Format("%.3f", ratio.median),
               Format("%d", row.failed)});
  }
  Report("One APDU exchange",
         Format("%d rounds of %d exchanges, library and raw client alternating; us per exchange (median over the "
                "rounds of each round's median); ratio: each round's median of library / raw over its pairs. Target: ratio at most 1.10.",
                kRounds, kBatch),
         table);
}

// ---- CPU time of a silent wait -------------------------------------------------------------

struct WaitRow {
  std::string library, link, call;
  std::function<void()> lib, raw;
  std::vector<double> libCpu{}, rawCpu{}, wall{};  // CPU ms per 3 s of waiting; wall s
};

// CPU time of the calling thread over f, scaled to 3 s of waiting.
void MeasureWait(const std::function<void()>& f, std::vector<double>& cpu, std::vector<double>* wall,
                 std::mutex& lock) {
  const double c0 = ThreadCpuMs();
  const long long t0 = NowUs();
  f();
  const double seconds = static_cast<double>(NowUs() - t0) / 1e6, used = ThreadCpuMs() - c0;
  std::lock_guard<std::mutex> g(lock);
  cpu.push_back(used * 3.0 / seconds);
  if (wall != nullptr) wall->push_back(seconds);
}

void WaitSection(Rig& rig) {
  constexpr int kRounds = 3;
  const Bytes apdu = TaggedApdu(0x02);
  const Bytes request = ApduRequest(apdu);
  Peers peers(rig, Peer::Silent);
  std::vector<WaitRow> rows;
  const auto rawWait = [&](Link link) {
    return [raw = peers.Raw(link), request] { raw->SilentWait(request); };
  };
  for (Link link : kLinks) {
    // On UDP and serial lines the exchange asks three times for the acknowledgement.
    auto h = Checked(std::make_shared<KrelvoHandle>(link, peers.Target(link)), "a Krelvo handle");
    rows.push_back({"Krelvo", LinkName(link), "CardApduEx, T 3000", [h, apdu] { h->Apdu(apdu, 3000); },
                    rawWait(link)});
  }
  for (Link link : kLinks) {
    // Limits that make the call about 3 s: on UDP four sends, each waiting t1 + t2; on TCP
    // one wait of t1; on a serial line four sends, each waiting t1.
    const int t = link == Link::Udp ? 375 : link == Link::Tcp ? 3000 : 750;
    auto c = Checked(std::make_shared<VelmaraContext>(link, peers.Target(link), t, t), "a Velmara context");
    rows.push_back({"Velmara", LinkName(link), "VLM_IccApdu, t1 = t2 = " + std::to_string(t),
                    [c, apdu] { c->IccApdu(kSequence, apdu); }, rawWait(link)});
  }
  const std::string terminal = rig.responder.Terminal(Peer::OpensOnly);
  auto card = Checked(std::make_shared<ZunelaCard>(terminal), "a Zunela card object");
  card->SetTimeout(3000);
  rows.push_back({"Zunela", "TCP", "card_pipe, timeout 3000", [card, apdu] { card->Pipe(apdu); },
                  [raw = RawTerminal(terminal), pipe = TerminalPipe(apdu)] { raw->SilentWait(pipe); }});

  // Every wait of a round runs at once, each on a thread of its own.
  std::mutex lock;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> waits;
    for (WaitRow& row : rows) {
      waits.emplace_back([&row, &lock] { MeasureWait(row.lib, row.libCpu, &row.wall, lock); });
      waits.emplace_back([&row, &lock] { MeasureWait(row.raw, row.rawCpu, nullptr, lock); });
    }
    for (auto& t : waits) t.join();
  }

  Table table({"library", "link", "call", "wall s", "CPU ms min", "CPU ms median", "raw CPU ms"}, 3);
  for (WaitRow& row : rows) {
    const Summary cpu = Summarize(row.libCpu);
    table.Row({row.library, row.link, row.call, Format("%.2f", Summarize(row.wall).median), Format("%.2f", cpu.min),
               Format("%.2f", cpu.median), Format("%.3f", Summarize(row.rawCpu).median)});
  }
  Report("CPU time per 3 s of waiting for a peer that never answers",
         Format("%d rounds, every wait of a round at once; CPU time (user + system) of the calling thread around "
                "the call, scaled to 3 s of its wall time; raw: the same request, then one blocking read of 3 s. "
                "Target: under 30 ms.",
                kRounds),
         table);
}

// ---- threads -------------------------------------------------------------------------------

struct Counts {
  std::atomic<long> right{0}, wrong{0}, failed{0};
};

// What one exchange of thread t gave: its own answer, another thread's, or a failure.
enum Outcome { kRight, kWrong, kFailed };

// Runs `once(t)` on n threads t until runMs are over; right answers per second.
double RunThreads(int n, int runMs, Counts& counts, const std::function<Outcome(int)>& once) {
  const long long start = NowUs(), deadline = start + runMs * 1000LL;
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      while (NowUs() < deadline) {
        const Outcome o = once(t);
        (o == kRight ? counts.right : o == kWrong ? counts.wrong : counts.failed)++;
      }
    });
  for (auto& t : threads) t.join();
  return static_cast<double>(counts.right) * 1e6 / static_cast<double>(NowUs() - start);
}

// A Krelvo APDU whose answer names thread t.
Outcome KrelvoTagged(KrelvoHandle& h, int t) {
  const Bytes apdu = TaggedApdu(static_cast<std::uint8_t>(t));
  std::string response;
  if (h.Apdu(apdu, 1000, &response) != 0) return kFailed;
  return response == HexText(apdu.data(), static_cast<int>(apdu.size())) + "9000" ? kRight : kWrong;
}

void ThreadsSection(Rig& rig) {
  constexpr int kRounds = 9, kRunMs = 300, kMost = 64;
  std::vector<std::shared_ptr<KrelvoHandle>> handles;
  std::vector<std::shared_ptr<RawLink>> raws;
  std::vector<Bytes> requests;
  for (int t = 0; t < kMost; ++t) {
    Peers own(rig, Peer::Answers);
    handles.push_back(Checked(std::make_shared<KrelvoHandle>(Link::Udp, own.Target(Link::Udp)), "a Krelvo handle"));
    raws.push_back(own.Raw(Link::Udp));
    requests.push_back(ApduRequest(TaggedApdu(static_cast<std::uint8_t>(t))));
  }
  Table table({"threads", "library /s", "raw /s", "ratio min", "ratio median", "library failed", "raw failed"}, 0);
  for (int n : {1, 8, 32, 64}) {
    std::vector<double> lib, raw, ratio;
    long libFailed = 0, rawFailed = 0;
    for (int round = 0; round < kRounds; ++round) {
      Counts l, r;
      const auto runLib = [&] { lib.push_back(RunThreads(n, kRunMs, l, [&](int t) { return KrelvoTagged(*handles[t], t); })); };
      const auto runRaw = [&] {
        raw.push_back(RunThreads(n, kRunMs, r, [&](int t) {
          return raws[t]->ReaderExchange(requests[t], kAckAndAnswer) ? kRight : kFailed;
        }));
      };
      // Each goes first in every other round, so that a drift of the machine weighs on both.
      if (round % 2 == 0) runLib(), runRaw();
      else runRaw(), runLib();
      ratio.push_back(lib.back() / raw.back());
      libFailed += l.failed + l.wrong;
      rawFailed += r.failed + r.wrong;
    }
    const Summary q = Summarize(ratio);
    table.Row({Format("%d", n), Format("%.0f", Summarize(lib).median), Format("%.0f", Summarize(raw).median),
               Format("%.3f", q.min), Format("%.3f", q.median), Format("%ld", libFailed), Format("%ld", rawFailed)});
  }
  Report("Threads, each on a link of its own",
         Format("Krelvo CardApduEx on UDP, one handle and one responder port per thread; %d rounds of %d ms, "
                "library and raw client taking turns to go first; exchanges/s with the right answer (medians); "
                "ratio = library / raw exchanges/s in each round (under 1: the library is slower); failed: "
                "failures and wrong answers of all rounds.",
                kRounds, kRunMs),
         table);
}

// ---- 64 threads on one shared link, in a child process ---------------------------------------

constexpr int kSharedThreads = 64, kSharedRounds = 3, kSharedRunMs = 1000, kSharedLimitS = 150;

// Written by the child as it goes, so that a crash leaves what it had counted.
struct SharedRound {
  Counts counts;
  std::atomic<double> seconds{0};
  std::atomic<bool> done{false};
};
struct SharedResults {
  SharedRound lib[kSharedRounds], raw[kSharedRounds];
};

// 64 Krelvo handles on one UDP address share one link; the raw client shares one socket and
// keeps its exchanges apart with a lock, one exchange at a time on the link.
[[noreturn]] void SharedLinkChild(SharedResults* out) {
  Responder responder;
  const int port = responder.Udp();
  std::vector<std::unique_ptr<KrelvoHandle>> handles;
  std::vector<Bytes> requests;
  for (int t = 0; t < kSharedThreads; ++t) {
    handles.push_back(std::make_unique<KrelvoHandle>(Link::Udp, port));
    requests.push_back(ApduRequest(TaggedApdu(static_cast<std::uint8_t>(t))));
  }
  RawLink raw = RawLink::Udp(port);
  std::mutex rawLock;
  const auto run = [&](SharedRound& into, const std::function<Outcome(int)>& once) {
    const long long t0 = NowUs();
    RunThreads(kSharedThreads, kSharedRunMs, into.counts, once);
    into.seconds = static_cast<double>(NowUs() - t0) / 1e6;
    into.done = true;
  };
  for (int round = 0; round < kSharedRounds; ++round) {
    run(out->lib[round], [&](int t) { return KrelvoTagged(*handles[t], t); });
    run(out->raw[round], [&](int t) {
      std::lock_guard<std::mutex> g(rawLock);
      return raw.ReaderExchange(requests[t], kAckAndAnswer) ? kRight : kFailed;
    });
  }
  _exit(0);
}

struct SharedOutcome {
  SharedResults* results = nullptr;
  std::string ending;
};

// Forked before the parent starts a thread, and waited for before the rest runs.
SharedOutcome RunSharedLinkChild() {
  void* memory = ::mmap(nullptr, sizeof(SharedResults), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {nullptr, "no shared memory"};
  SharedOutcome o{new (memory) SharedResults, ""};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) SharedLinkChild(o.results);
  if (child < 0) return {nullptr, "fork failed"};
  int status = 0;
  const long long deadline = NowUs() + kSharedLimitS * 1000000LL;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (NowUs() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      o.ending = "hung, killed after " + std::to_string(kSharedLimitS) + " s";
      return o;
    }
    ::usleep(50000);
  }
  if (WIFSIGNALED(status)) o.ending = std::string("crashed: ") + strsignal(WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0) o.ending = "exited with " + std::to_string(WEXITSTATUS(status));
  return o;
}

void PrintShared(const SharedOutcome& o) {
  const std::string heading =
      Format("%d threads on %d Krelvo handles sharing one UDP link", kSharedThreads, kSharedThreads);
  const std::string how = Format(
      "CardApduEx with T 1000, each answer naming its thread; %d rounds of %d ms in a child process, so that a "
      "crash ends only this section; raw: one socket shared by the threads, one exchange at a time. "
      "Target: every exchange right.",
      kSharedRounds, kSharedRunMs);
  Table table({"round", "client", "right /s", "right", "another's answer", "failed", "wall s"}, 2);
  for (int round = 0; o.results != nullptr && round < kSharedRounds; ++round) {
    const std::pair<const char*, const SharedRound*> clients[] = {{"library", &o.results->lib[round]},
                                                                  {"raw", &o.results->raw[round]}};
    for (const auto& [name, r] : clients) {
      const long right = r->counts.right, wrong = r->counts.wrong, failed = r->counts.failed;
      if (!r->done && right + wrong + failed == 0) continue;
      table.Row({Format("%d", round + 1), name, r->done ? Format("%.0f", right / r->seconds) : "-",
                 Format("%ld", right), Format("%ld", wrong), Format("%ld", failed),
                 r->done ? Format("%.2f", r->seconds.load()) : "-"});
    }
  }
  const std::string ending =
      o.results == nullptr ? "not run: " + o.ending : o.ending.empty() ? "every round done" : o.ending;
  Report(heading, how + " Child process: " + ending + ".", table);
}

// ---- compiling a long script ---------------------------------------------------------------

void CompileSection(Rig& rig) {
  constexpr int kRounds = 5, kLines = 100000;
  const std::string text = ScriptText(kLines);
  const std::string path = rig.folder + "/long_script.txt";
  std::ofstream(path, std::ios::binary) << text;
  struct Row {
    const char* build;
    const char* entry;
    std::function<int()> run;
    std::vector<double> ms{};
    int result = 0;
  };
  std::vector<Row> rows = {
      {"Krelvo", "KV_TransScript (file to temp files)", [&] { return KrelvoCompileFile(path); }},
      {"Krelvo", "ScriptCompiler, content mode", [&] { return CompileInKrelvoBuild(text); }},
      {"Velmara", "ScriptCompiler, content mode", [&] { return CompileInVelmaraBuild(text); }},
      {"Velmara", "VLM_CheckSrpHBSize + VLM_ConverScript", [&] { return VelmaraConvertFile(path); }},
  };
  for (int round = 0; round < kRounds; ++round)
    for (Row& row : rows) {
      const long long t0 = NowUs();
      row.result = row.run();
      row.ms.push_back(static_cast<double>(NowUs() - t0) / 1e3);
    }
  Table table({"build", "entry point", "ms min", "ms median", "result"}, 2);
  for (Row& row : rows) {
    const Summary s = Summarize(row.ms);
    table.Row({row.build, row.entry, Format("%.1f", s.min), Format("%.1f", s.median), Format("%d", row.result)});
  }
  Report(Format("Compiling a %d-line script", kLines),
         Format("%zu bytes of script text; %d rounds; the file entry points read it from a file and write what "
                "they compile; content mode is the in-memory downloads' CompileIntoLoads, which keeps the whole "
                "image in 2048-byte loads (result: lines compiled). Target: under 50 ms.",
                text.size(), kRounds),
         table);
}

// ---- a 32 KiB download ---------------------------------------------------------------------

void DownloadSection(Rig& rig) {
  constexpr int kRounds = 4, kSize = 32 * 1024, kChunk = 128, kPauseMs = 10;
  constexpr double kPausesMs = kSize / kChunk * kPauseMs;
  Bytes image(kSize);
  for (int i = 0; i < kSize; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<Bytes> chunks;
  for (int at = 0; at < kSize; at += kChunk) {
    Bytes data(4 + kChunk);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(at >> (24 - 8 * i));
    std::copy(image.begin() + at, image.begin() + at + kChunk, data.begin() + 4);
    chunks.push_back(sim::RequestFrame(MAC_NO_ANY, kBodyChunkCommand, data));
  }
  Peers peers(rig, Peer::Answers);
  Table table({"link", "library ms", "library net ms", "raw ms", "raw net ms", "net ratio min", "net ratio median",
               "library failed", "raw failed"},
              1);
  for (Link link : kLinks) {
    auto h = Checked(std::make_shared<KrelvoHandle>(link, peers.Target(link)), "a Krelvo handle");
    auto raw = peers.Raw(link);
    std::vector<double> lib, rawMs, ratio;
    int libFailed = 0, rawFailed = 0;
    const auto runLib = [&] {
      const long long t0 = NowUs();
      if (h->Download(image) != 0) ++libFailed;
      lib.push_back(static_cast<double>(NowUs() - t0) / 1e3);
    };
    const auto runRaw = [&] {
      const long long t0 = NowUs();
      for (const Bytes& c : chunks) {
        if (!raw->ReaderExchange(c, kAckAndAnswer)) ++rawFailed;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
      }
      rawMs.push_back(static_cast<double>(NowUs() - t0) / 1e3);
    };
    for (int round = 0; round < kRounds; ++round) {
      if (round % 2 == 0) runLib(), runRaw();
      else runRaw(), runLib();
      ratio.push_back((lib.back() - kPausesMs) / (rawMs.back() - kPausesMs));
    }
    const Summary q = Summarize(ratio);
    const double l = Summarize(lib).median, r = Summarize(rawMs).median;
    table.Row({LinkName(link), Format("%.1f", l), Format("%.1f", l - kPausesMs), Format("%.1f", r),
               Format("%.1f", r - kPausesMs), Format("%.3f", q.min), Format("%.3f", q.median), Format("%d", libFailed),
               Format("%d", rawFailed)});
  }
  Report("A 32 KiB download",
         Format("Krelvo DownloadBin of a body image: %d chunks of %d bytes, each followed by the reader's %d ms "
                "pause, which the raw client makes too; %d rounds, library and raw client taking turns to go first; "
                "ms (medians); net = without the %.0f ms of pauses; net ratio = library / raw in each round; "
                "failed: downloads (library), chunks (raw).",
                kSize / kChunk, kChunk, kPauseMs, kRounds, kPausesMs),
         table);
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> sections = {"apdu", "wait", "threads", "compile", "download"};
  const std::set<std::string> wanted(argv + 1, argv + argc);
  for (const std::string& w : wanted)
    if (sections.count(w) == 0) {
      std::fprintf(stderr, "usage: reader_bench [apdu] [wait] [threads] [compile] [download]\n");
      return 2;
    }
  const auto want = [&](const char* s) { return wanted.empty() || wanted.count(s) > 0; };
  // The load the run started under: others' work on a shared machine widens the spread.
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  if (std::FILE* report = ::fdopen(::dup(1), "w")) g_report = report;
  std::setvbuf(g_report, nullptr, _IOLBF, 0);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 1);
  // A library that writes to a link the peer has closed must not end the run.
  ::signal(SIGPIPE, SIG_IGN);
  // Sleeps end on time (the default slack is 50 us a sleep), for the library and the raw
  // client alike, so that a download's pauses can be taken off its time; the threads started
  // later inherit it.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  const SharedOutcome shared = want("threads") ? RunSharedLinkChild() : SharedOutcome{};

  // Removed with its contents at the end, after the rig (and its lines' links) is gone.
  const sim::TempFolder folder("reader_bench");
  if (folder.path().empty()) return 1;
  Rig rig;
  rig.folder = folder.path();
  // The COM links and the compiler's temporary files land in the run's own folder.
  const sim::ComPortDir comPortDir(folder.path());
  if (::chdir(folder.path().c_str()) != 0) return 1;

  std::fprintf(g_report,
               "reader_bench on %u cores (load average %.1f): every library call beside a raw client sending the "
               "same bytes over the same kind of link to the same responder\n",
               std::thread::hardware_concurrency(), load);
  if (want("apdu")) ApduSection(rig);
  if (want("wait")) WaitSection(rig);
  if (want("threads")) {
    ThreadsSection(rig);
    PrintShared(shared);
  }
  if (want("compile")) CompileSection(rig);
  if (want("download")) DownloadSection(rig);
  return 0;
}
