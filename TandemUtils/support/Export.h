// Symbol visibility for the library and for the outside libraries it is linked against.
#pragma once

#if defined(_WIN32)
#define TANDEM_DECL_EXPORT __declspec(dllexport)
#define TANDEM_DECL_IMPORT __declspec(dllimport)
#else
#define TANDEM_DECL_EXPORT __attribute__((visibility("default")))
#define TANDEM_DECL_IMPORT __attribute__((visibility("default")))
#endif

// Public classes of TandemUtils.
#if defined(TANDEMUTILS_BUILDING)
#define TANDEMUTILS_API TANDEM_DECL_EXPORT
#elif defined(TANDEMUTILS_STATIC)
#define TANDEMUTILS_API  // linked from the objects of the static library (Windows)
#else
#define TANDEMUTILS_API TANDEM_DECL_IMPORT
#endif

// The host application's libraries.
#if defined(TANDEM_HOST_BUILDING)
#define TANDEM_HOST_API TANDEM_DECL_EXPORT
#else
#define TANDEM_HOST_API TANDEM_DECL_IMPORT
#endif

// The sync service client library.
#if defined(TANDEM_CLIENT_BUILDING)
#define TANDEM_CLIENT_API TANDEM_DECL_EXPORT
#else
#define TANDEM_CLIENT_API TANDEM_DECL_IMPORT
#endif

// The trace logger.
#if defined(TANDEM_TRACE_BUILDING)
#define TANDEM_TRACE_API TANDEM_DECL_EXPORT
#else
#define TANDEM_TRACE_API TANDEM_DECL_IMPORT
#endif
