// The proxy path: a file download or one APDU handed whole to the proxy device, which
// does the exchange with the reader on the handle's serial port.
// Workers take Communicator&; forwarders take Communicator* and treat null as a handle that
// is not connected. The driver's result comes back unchanged.
#pragma once
#include <cstdint>

#include "krelvo/abi.h"
#include "krelvo/communicator.h"
#include "krelvo/kstring.h"

// The download's file kinds belong to the downloads; they are declared here only until
// their header is in the tree, with the same name and values.
#include "krelvo/downloads.h"

inline constexpr const char* PROXY_DEVICE_NAME = "KrelvoProxyDevice";

// Device I/O-control codes: device type 0x22, any access; functions 0x800 (buffered) and
// 0x801 (neither: the driver reads the caller's memory directly).
inline constexpr std::uint32_t IOCTL_PROXY_DOWNLOAD = 0x222000;
inline constexpr std::uint32_t IOCTL_PROXY_APDU = 0x222007;

inline constexpr int PROXY_ERR_NOT_CONNECTED = -2;
inline constexpr int PROXY_ERR_MAC_NO = -3;
inline constexpr int PROXY_ERR_NO_DEVICE = -7;
inline constexpr int PROXY_ERR_NO_FILE = -8;

// The driver's result; -2 (not connected, or not a serial link), -3 (macNo outside 1..255),
// -7 (no proxy device, or it refused the request), -8 (the file does not open).
KRELVO_EXPORT int KRELVO_CDECL DownloadFileK(Communicator& comm, int type, const char* path, int macNo);
KRELVO_EXPORT int KRELVO_CDECL DownloadFileK(Communicator* comm, FILE_TYPE type, const char* path, int macNo);

// The driver's result, its response text in response; -2, -3, -7 (also a refused request)
// leave response as it was.
KRELVO_EXPORT int KRELVO_CDECL CardApduK(Communicator& comm, const char* apdu, Krelvo::string& response,
                                         int cardAB, int macNo);
KRELVO_EXPORT int KRELVO_CDECL CardApduK(Communicator* comm, const char* apdu, Krelvo::string& response,
                                         int cardAB, int macNo);
