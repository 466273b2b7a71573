#pragma once
// Which sanitizer the build runs under, as g++ (__SANITIZE_*__) and clang
// (__has_feature) tell it: PORTAL_ASAN and PORTAL_TSAN are 1 or 0.

#if defined(__SANITIZE_ADDRESS__)
#define PORTAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORTAL_ASAN 1
#endif
#endif
#ifndef PORTAL_ASAN
#define PORTAL_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define PORTAL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PORTAL_TSAN 1
#endif
#endif
#ifndef PORTAL_TSAN
#define PORTAL_TSAN 0
#endif
