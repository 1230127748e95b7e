// Filling, making and releasing connection handles. Handles on one COM number, one UDP
// address and port or one TCP address and port share one port, socket or connection, counted
// by reference; the last release closes it.
#pragma once
#include "krelvo/abi.h"
#include "krelvo/communicator.h"

// Fill a handle the host constructed. 0; COM: -4 (number outside 0..255 or the port does
// not open); UDP and TCP: -1 (no socket, no connection within 3 s, or an address text that
// does not fit). The handle that opens a link gets t1 + t2 as its response time-out (9000
// when that is below 8000); one that joins keeps its own.
KRELVO_EXPORT int KRELVO_CDECL GetOneCOMCommunicator(Communicator& comm, int com, int baud, int t1, int t2);
KRELVO_EXPORT int KRELVO_CDECL GetOneUDPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2);
KRELVO_EXPORT int KRELVO_CDECL GetOneTCPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2);

// Make a handle, link it (following the redirections of KrelvoCfg.ini) and probe the reader:
// the handle, or null.
KRELVO_EXPORT Communicator* KRELVO_CDECL GetCOMCommunicator(int com, int baud, int t1, int t2);
KRELVO_EXPORT Communicator* KRELVO_CDECL GetUDPCommunicator(const char* ip, int port, int t1, int t2);
KRELVO_EXPORT Communicator* KRELVO_CDECL GetTCPCommunicator(const char* ip, int port, int t1, int t2);

// Releases the handle's registration: 0, -2 (null, not linked, or no reference left), -4
// (closing the port failed). A handle the library made is deleted; one the host constructed
// stays the host's.
KRELVO_EXPORT int KRELVO_CDECL ReleaseCommunicator(Communicator* comm);

// 0 once the sockets are started, else -1.
KRELVO_EXPORT int KRELVO_CDECL InitUDPComm();
// These do nothing and return 0.
KRELVO_EXPORT int KRELVO_CDECL InitCOMComm();
KRELVO_EXPORT int KRELVO_CDECL CloseCOMComm();
KRELVO_EXPORT int KRELVO_CDECL CloseUDPComm();
