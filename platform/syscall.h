// System calls made without the C library, for code that must not call it:
// the child of vfork shares its parent's memory, so a call there must not
// bind a symbol lazily nor set errno. Only where the instruction and its
// registers are written here is SVCSTART_RAW_SYSCALL defined; elsewhere
// nothing is.
#pragma once

#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(__ILP32__)
#define SVCSTART_RAW_SYSCALL 1

namespace svcstart::platform {

#if defined(__x86_64__)

// RawSyscall makes system call number with up to three arguments and
// returns the kernel's result: a negative error number on failure. Every
// value stays in registers; nothing is read or written in memory but what
// the call itself reads or writes.
[[gnu::always_inline]] inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0) {
  long result = 0;
  // The kernel takes the number in rax and arguments in rdi, rsi, rdx, and
  // uses rcx and r11 for itself.
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
}

#else

// RawSyscall as above.
[[gnu::always_inline]] inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0) {
  // The kernel takes the number in x8 and arguments in x0, x1, x2, and
  // gives the result in x0.
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}

#endif

}  // namespace svcstart::platform

#endif
