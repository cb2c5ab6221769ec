// Whether this build runs under AddressSanitizer, for tests whose limits
// (address space, descriptors) the sanitizer's own runtime needs a share of.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AR_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AR_UNDER_ASAN 1
#endif

// The same for ThreadSanitizer, whose allocator a preloaded library cannot
// replace either.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AR_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define AR_UNDER_TSAN 1
#endif
