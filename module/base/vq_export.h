#pragma once
// Marks a function that leaves the shared module (the version script lists it too).
#define VQ_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define VQ_EXPORT_C extern "C" VQ_EXPORT
#else
#define VQ_EXPORT_C VQ_EXPORT
#endif
