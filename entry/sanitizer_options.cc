// Built into the launcher only under SVCSTART_SANITIZE. The leak checker
// runs at exit and must read this process's own memory map, which the kernel
// refuses once the effective user has changed; every other check stays on.
extern "C" const char* __asan_default_options();  // NOLINT(readability-identifier-naming)

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
