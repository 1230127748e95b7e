// What the library makes when a process loads it, made once for the white-box tests, which
// start without it: the making operations and the registries need it all.
#pragma once
#include <mutex>
#include <vector>

#include "com_port_slot.h"
#include "library_start.h"
#include "network_link.h"

inline void EnsureAttached() {
  static std::once_flag once;
  std::call_once(once, [] {
    CommunicatorListLock = new std::mutex;
    CommunicatorList = new std::vector<Communicator*>;
    ComSlotTable = new ComPortSlot[COM_SLOT_COUNT];
    UdpRegistryMutex = new std::mutex;
    TcpRegistryMutex = new std::mutex;
    OpenWinSocketEnv();
  });
}
