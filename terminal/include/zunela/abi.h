// Calling conventions and the export marker of Zunela's functions, for the library and its hosts
// alike; plain C and C++.
#pragma once

// ZUNELA_EXPORT marks what the library may export; its export list (a version script for the
// .so, a .def for the DLL) decides what it does export.
#if defined(_WIN32)
#define ZUNELA_STDCALL __stdcall
#define ZUNELA_CDECL __cdecl
#define ZUNELA_EXPORT
#else
// On Linux every export uses the one native convention.
#define ZUNELA_STDCALL
#define ZUNELA_CDECL
#define ZUNELA_EXPORT __attribute__((visibility("default")))
#endif
