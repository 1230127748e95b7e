// A pseudo-terminal that stands in for a serial port: its slave side is linked as COM<n>
// into a folder that the library under test finds through COM_PORT_DIR.
// In the Windows test programs under Wine the same class drives a pseudo-terminal of the
// Linux helper sim_line, linked as com<n> into the Wine prefix (sim/win32/pty_remote.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class PseudoTerminal {
 public:
  // Makes the pseudo-terminal and the link <folder>/COM<com> to its slave side.
  PseudoTerminal(const std::string& folder, int com);
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ok() const { return master_ >= 0; }
  int com() const { return com_; }
  const std::string& linkPath() const { return link_; }
  const std::string& slavePath() const { return slave_; }

  // The far end of the line, as the reader sees it.
  bool Write(const std::uint8_t* bytes, std::size_t count);
  bool Write(const std::vector<std::uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
  // Reads what arrives within timeoutMs (returns as soon as at least one byte came, after
  // waiting up to timeoutMs for it).
  std::vector<std::uint8_t> Read(std::size_t max, int timeoutMs);
  // The rate the host set on the line.
  int Baud() const;
  int masterFd() const { return master_; }

 private:
  int com_;
  int master_ = -1;
  int slaveKeeper_ = -1;  // keeps the line alive while the host closes and reopens it
  std::string slave_;
  std::string link_;
  // Under Wine every call is a request on one connection to the helper: one at a time, so
  // a reader's READ and a test's BAUD never take each other's answers.
  mutable std::mutex requests_;
};

// A fresh folder under the system's temporary folder, removed with its contents at
// destruction. Each test makes its own, so tests never share ports, logs or settings.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "reader");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets COM_PORT_DIR for the life of the object and restores the earlier value after.
class ComPortDir {
 public:
  explicit ComPortDir(const std::string& folder);
  ~ComPortDir();

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace sim
