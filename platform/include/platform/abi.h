// Calling conventions and export markers shared by the three libraries.
#pragma once

// PLATFORM_EXPORT marks what a library may export; the library's export list (a version
// script for the .so, a .def for the DLL) decides what it does export, so code shared by
// two libraries is exported only from the one that lists it.
#if defined(_WIN32)
#define PLATFORM_STDCALL __stdcall
#define PLATFORM_CDECL __cdecl
#define PLATFORM_EXPORT
#else
// On Linux every export uses the one native convention.
#define PLATFORM_STDCALL
#define PLATFORM_CDECL
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif
