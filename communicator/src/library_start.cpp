#include "library_start.h"

#include <cstdio>

#include "card_params_internal.h"
#include "log_file.h"
#include "network_link.h"
#include "platform/module.h"
#include "settings.h"

std::mutex* CommunicatorListLock = nullptr;
std::vector<Communicator*>* CommunicatorList = nullptr;
ComPortSlot* ComSlotTable = nullptr;
std::mutex* UdpRegistryMutex = nullptr;
std::mutex* TcpRegistryMutex = nullptr;
// While this is null, detach skips the releases.
int (*ReleaseRegistrationAtDetach)(Communicator&) = nullptr;

namespace {
void* g_Module = nullptr;
}

Krelvo::string GetModuleVersion(void* /*module*/) {
  int major = 0;
  int minor = 0;
  // Without version data the result is an empty string, and the log line shows no number.
  if (!platform::ModuleVersion(&major, &minor)) return Krelvo::string();
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d", major, minor);
  return Krelvo::string(text);
}

void OnProcessAttach(void* module) {
  g_Module = module;
  CommunicatorListLock = new std::mutex;
  CommunicatorList = new std::vector<Communicator*>;
  ComSlotTable = new ComPortSlot[COM_SLOT_COUNT];
  UdpRegistryMutex = new std::mutex;
  TcpRegistryMutex = new std::mutex;
  SetModuleDirectory(platform::ModuleDirectory());
  LoadSettings();
  // Needs the settings just loaded, and comes before the first LogLine.
  if (g_Settings.LogEnable != 0) g_Log.Open("KrelvoLog");
  Krelvo::string version = GetModuleVersion(g_Module);
  LogLine(nullptr, "Version:%s", version.c_str());
  // A failure is only logged, and attach goes on.
  if (OpenWinSocketEnv() != 0) LogLine(nullptr, "Start WinSocket error");
  BuildTA1Table();
}

void OnProcessDetach() {
  // The host no longer calls in, so the list is walked without its lock.
  if (CommunicatorList != nullptr) {
    for (Communicator* c : *CommunicatorList) {
      if (c == nullptr || ReleaseRegistrationAtDetach == nullptr) continue;
      if (c->kind == COMM_KIND_UDP || c->kind == COMM_KIND_SERIAL || c->kind == COMM_KIND_TCP)
        ReleaseRegistrationAtDetach(*c);
    }
    // The listed handles are the library's own; nothing may call in with them any more.
    for (Communicator* c : *CommunicatorList) delete c;
  }
  delete[] ComSlotTable;
  ComSlotTable = nullptr;
  delete UdpRegistryMutex;
  UdpRegistryMutex = nullptr;
  delete TcpRegistryMutex;
  TcpRegistryMutex = nullptr;
  delete CommunicatorList;
  CommunicatorList = nullptr;
  delete CommunicatorListLock;
  CommunicatorListLock = nullptr;
}
