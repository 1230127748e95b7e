// What the library sets up when a process loads it and releases when the process lets go.
#pragma once
#include <mutex>
#include <vector>

#include "com_port_slot.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// Made at attach, gone after detach (null outside). The registries use them; the list
// holds the handles that the making operations handed out.
extern std::mutex* CommunicatorListLock;
extern std::vector<Communicator*>* CommunicatorList;
extern ComPortSlot* ComSlotTable;  // COM_SLOT_COUNT slots, indexed by COM number
extern std::mutex* UdpRegistryMutex;
extern std::mutex* TcpRegistryMutex;

// Releases one listed handle's registration by its kind at detach. Set by the registries;
// while it is null nothing can have been listed.
extern int (*ReleaseRegistrationAtDetach)(Communicator&);

void OnProcessAttach(void* module);
void OnProcessDetach();

// "major.minor", empty when the library carries no version.
Krelvo::string GetModuleVersion(void* module);
