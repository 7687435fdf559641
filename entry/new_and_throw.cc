// The global allocation functions and libstdc++'s throw helpers, defined by
// the launcher itself (GCC builds), so that nothing of libstdc++ is linked,
// neither the shared library nor any member of the static one. The launcher
// is built with -fno-exceptions and reports every failure as a value; what
// still reaches into libstdc++ from the standard headers it uses is these
// functions alone:
//
//  - operator new and delete, whose library definitions loop over the
//    new-handler and throw std::bad_alloc;
//  - std::__throw_length_error and its siblings (one object file of the
//    library), called where a container's or a string's precondition is
//    broken; the library's construct and throw std::logic_error and the
//    rest, which bring the exception runtime (__cxa_throw, the personality
//    routine, the exception globals reached through __tls_get_addr).
//
// With them the launcher needs libc.so.6 alone, with or without
// -static-libstdc++ (tests/link_test.cmake checks it). Without them it loads
// the shared libstdc++ at every start, which costs more than the whole start
// sequence: bench/README.md gives the figures bench/run measured for it.
//
// Where the library would throw, the launcher ends with abort(): with no
// handler anywhere in it, a throw ended in abort() too. The nothrow forms of
// new return nullptr when there is no memory, as the standard has them.
#include <cstddef>
#include <cstdlib>
#include <new>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp,readability-identifier-naming):
// the library's own names, which these definitions replace.

namespace {

// malloc, which may give nullptr for a size of 0; new must not.
void* Allocate(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }

void* AllocateOrStop(std::size_t size) noexcept {
  void* memory = Allocate(size);
  if (memory == nullptr) {
    std::abort();
  }
  return memory;
}

}  // namespace

// The replaceable global allocation functions of the standard, every form
// without an alignment argument.
void* operator new(std::size_t size) { return AllocateOrStop(size); }
void* operator new[](std::size_t size) { return AllocateOrStop(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  return Allocate(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }

// Every function of the library's object file of throw helpers (GCC 12).
// Weak: should another member of the library bring that object file in after
// all, its definitions take over and the link still succeeds.
namespace std {
#define SVCSTART_ABORT_INSTEAD(name, ...) \
  [[gnu::weak, noreturn]] void name(__VA_ARGS__) { std::abort(); }
SVCSTART_ABORT_INSTEAD(__throw_bad_exception)
SVCSTART_ABORT_INSTEAD(__throw_bad_alloc)
SVCSTART_ABORT_INSTEAD(__throw_bad_array_new_length)
SVCSTART_ABORT_INSTEAD(__throw_bad_cast)
SVCSTART_ABORT_INSTEAD(__throw_bad_typeid)
SVCSTART_ABORT_INSTEAD(__throw_logic_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_domain_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_invalid_argument, const char*)
SVCSTART_ABORT_INSTEAD(__throw_length_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_out_of_range, const char*)
SVCSTART_ABORT_INSTEAD(__throw_out_of_range_fmt, const char*, ...)
SVCSTART_ABORT_INSTEAD(__throw_runtime_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_range_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_overflow_error, const char*)
SVCSTART_ABORT_INSTEAD(__throw_underflow_error, const char*)
#undef SVCSTART_ABORT_INSTEAD
}  // namespace std

// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl58-cpp,readability-identifier-naming)
