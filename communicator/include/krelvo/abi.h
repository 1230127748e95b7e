// Calling conventions and the export marker of Krelvo's functions, for the library and its hosts
// alike; plain C and C++.
#pragma once

// KRELVO_EXPORT marks what the library may export; its export list (a version script for the
// .so, a .def for the DLL) decides what it does export.
#if defined(_WIN32)
#define KRELVO_STDCALL __stdcall
#define KRELVO_CDECL __cdecl
#define KRELVO_EXPORT
#else
// On Linux every export uses the one native convention.
#define KRELVO_STDCALL
#define KRELVO_CDECL
#define KRELVO_EXPORT __attribute__((visibility("default")))
#endif

// A named integer constant: typed in C++, an enumeration constant in C (where a constant of
// another type cannot be used in an array bound or a case label).
#ifdef __cplusplus
#define KRELVO_CONSTANT(type, name, value) inline constexpr type name = value
#else
#define KRELVO_CONSTANT(type, name, value) enum { name = value }
#endif
