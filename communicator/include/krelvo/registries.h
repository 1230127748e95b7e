// Filling, making and releasing connection handles. Handles on one COM number, one UDP
// address and port or one TCP address and port share one port, socket or connection, counted
// by reference; the last release closes it.
#pragma once
#include "krelvo/communicator.h"
#include "platform/abi.h"

// Fill a handle the host constructed. 0; COM: -4 (number outside 0..255 or the port does
// not open); UDP and TCP: -1 (no socket, no connection within 3 s, or an address text that
// does not fit). The handle that opens a link gets t1 + t2 as its response time-out (9000
// when that is below 8000); one that joins keeps its own.
PLATFORM_EXPORT int PLATFORM_CDECL GetOneCOMCommunicator(Communicator& comm, int com, int baud, int t1, int t2);
PLATFORM_EXPORT int PLATFORM_CDECL GetOneUDPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2);
PLATFORM_EXPORT int PLATFORM_CDECL GetOneTCPCommunicator(Communicator& comm, const char* ip, int port, int t1, int t2);

// Make a handle, link it (following the redirections of KrelvoCfg.ini) and probe the reader:
// the handle, or null.
PLATFORM_EXPORT Communicator* PLATFORM_CDECL GetCOMCommunicator(int com, int baud, int t1, int t2);
PLATFORM_EXPORT Communicator* PLATFORM_CDECL GetUDPCommunicator(const char* ip, int port, int t1, int t2);
PLATFORM_EXPORT Communicator* PLATFORM_CDECL GetTCPCommunicator(const char* ip, int port, int t1, int t2);

// Releases the handle's registration: 0, -2 (null, not linked, or no reference left), -4
// (closing the port failed). A handle the library made is deleted; one the host constructed
// stays the host's.
PLATFORM_EXPORT int PLATFORM_CDECL ReleaseCommunicator(Communicator* comm);

// 0 once the sockets are started, else -1.
PLATFORM_EXPORT int PLATFORM_CDECL InitUDPComm();
// These do nothing and return 0.
PLATFORM_EXPORT int PLATFORM_CDECL InitCOMComm();
PLATFORM_EXPORT int PLATFORM_CDECL CloseCOMComm();
PLATFORM_EXPORT int PLATFORM_CDECL CloseUDPComm();

// Internal to the library.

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
