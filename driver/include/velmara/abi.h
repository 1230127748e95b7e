// Calling conventions and the export marker of Velmara's functions, for the library and its hosts
// alike; plain C and C++.
#pragma once

// VELMARA_EXPORT marks what the library may export; its export list (a version script for the
// .so, a .def for the DLL) decides what it does export.
#if defined(_WIN32)
#define VELMARA_STDCALL __stdcall
#define VELMARA_CDECL __cdecl
#define VELMARA_EXPORT
#else
// On Linux every export uses the one native convention.
#define VELMARA_STDCALL
#define VELMARA_CDECL
#define VELMARA_EXPORT __attribute__((visibility("default")))
#endif

// A named integer constant: typed in C++, an enumeration constant in C (where a constant of
// another type cannot be used in an array bound or a case label).
#ifdef __cplusplus
#define VELMARA_CONSTANT(type, name, value) inline constexpr type name = value
#else
#define VELMARA_CONSTANT(type, name, value) enum { name = value }
#endif
