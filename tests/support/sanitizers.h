// What a test may need to know about how its binary was built.
#pragma once

namespace zeltra::testsupport {

// Built with AddressSanitizer: its shadow memory takes terabytes of
// address space, so a test that runs code under an address-space limit
// (RLIMIT_AS) cannot run there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace zeltra::testsupport
