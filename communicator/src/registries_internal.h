// The registries' own steps, shared with the library's other code and its tests.
#pragma once
#include "krelvo/registries.h"

// Drop one reference of the handle's link, closing it with the last: 0, -2, -4.
int ReleaseComRegistration(Communicator& comm);
int ReleaseUdpRegistration(Communicator& comm);
int ReleaseTcpRegistration(Communicator& comm);
// Asks a newly linked reader for its version and type (setting the RF flag) and logs them
// with its parameters; false when the reader does not answer.
bool ProbeReader(Communicator& comm);

// The reference count of the UDP or TCP record for ip and port; -1 when there is none.
int UdpReferenceCount(const char* ip, int port);
int TcpReferenceCount(const char* ip, int port);
