// A handle on its own simulated reader whose script memory answers the script, table and
// batch commands; a test may put a handler of its own in front. The test process works in the
// rig's own folder, where the script compiler writes its temporary files.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "files.h"
#include "link_rig.h"
#include "settings.h"
#include "sim/script_memory_model.h"

class ScriptRig {
 public:
  using Handler = std::function<std::optional<sim::Reaction>(const sim::Request&)>;

  explicit ScriptRig(Link link) : rig(link) {
    rig.reader->SetResponder([this](const sim::Request& r) {
      if (before)
        if (auto x = before(r)) return *x;
      if (auto y = memory.Handle(r)) return *y;
      return sim::Reaction{};
    });
    std::filesystem::current_path(rig.folder());
  }
  ~ScriptRig() {
    g_Settings = saved_;
    std::filesystem::current_path(cwd_);
  }

  bool ok() const { return rig.ok(); }
  Communicator& comm() { return rig.comm; }
  std::vector<sim::Request> Requests() const { return rig.reader->Requests(); }
  // A file in the rig's folder with the given content; its path.
  std::string File(const std::string& name, const std::string& content) const {
    return testlib::WriteFile(rig.folder() + "/" + name, content);
  }

  sim::ScriptMemoryModel memory;
  Handler before;  // set before the first request
  LinkRig rig;

 private:
  std::filesystem::path cwd_ = std::filesystem::current_path();
  IniSettings saved_ = g_Settings;
};

