#pragma once
// YD_ASAN is defined in a build with AddressSanitizer (GCC or clang), whose shadow memory, reserved
// address space and quarantine of freed blocks change what memory figures and limits mean.
#if defined(__SANITIZE_ADDRESS__)
#define YD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YD_ASAN 1
#endif
#endif
