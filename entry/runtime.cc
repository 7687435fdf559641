// Parts of the C++ runtime that the launcher brings along itself. Built into
// the launcher only when libstdc++ is linked in statically (GCC): then every
// part of the runtime that the program references is copied into it, and
// some of those parts cost each start, at load time or in a static
// constructor, for exceptions the program never throws (it reports every
// failure as a value):
//
//  - the default terminate handler prints the type of the exception,
//    demangled: it brings the demangler, stdio and gettext (about 48 kB);
//  - operator new loops over the new-handler and throws std::bad_alloc;
//  - std::__throw_length_error and its siblings, one object file of the
//    library, construct std::logic_error and the rest, which bring the
//    reference-counted string, its formatting and std::random_device;
//  - the exception allocator reserves an emergency pool in a static
//    constructor (a 73 kB malloc at every start);
//  - the per-thread exception globals are reached through __tls_get_addr,
//    which makes the dynamic loader a needed library of its own.
//
// The replacements below end the process with abort() where the library
// would throw (out of memory, or a standard library precondition broken):
// with no handler anywhere in the program, such a throw ended in abort()
// too. Exceptions still work: they are allocated with malloc, as the library
// does once its pool is used up. Every definition but the handler and the
// allocation functions is weak: should another part of the library bring
// the original object file in after all, its definitions take over and the
// link still succeeds.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl50-cpp,cert-dcl51-cpp,cert-dcl58-cpp,readability-identifier-naming):
// the runtime's own names, which these definitions replace.

namespace {

[[noreturn]] void Stop() { std::abort(); }

void* AllocateOrStop(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) {
    Stop();
  }
  return memory;
}

// What libsupc++ keeps in front of a thrown object (x86-64): its
// __cxa_refcounted_exception, the Itanium ABI's exception header and a
// reference count, 16-byte aligned; and the size of a dependent exception
// (std::rethrow_exception's). Both are zeroed, as the library's own
// allocator does.
constexpr std::size_t exceptionHeaderSize = 128;
constexpr std::size_t dependentExceptionSize = 112;

// The Itanium ABI's per-thread exception globals, as libsupc++ lays them
// out. In the executable a thread_local takes no call to reach.
struct ExceptionGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};
thread_local ExceptionGlobals exceptionGlobals{};

}  // namespace

// The handler std::terminate calls: a variable of the library, defined here
// so that the library's, which names the verbose handler, is not linked.
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = Stop;
}  // namespace __cxxabiv1

// The replaceable global allocation functions of the standard.
void* operator new(std::size_t size) { return AllocateOrStop(size); }
void* operator new[](std::size_t size) { return AllocateOrStop(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }

// Every function of the library's object file of throw helpers (GCC 12).
namespace std {
#define SVCSTART_STOP_INSTEAD(name, ...) \
  [[gnu::weak, noreturn]] void name(__VA_ARGS__) { Stop(); }
SVCSTART_STOP_INSTEAD(__throw_bad_exception)
SVCSTART_STOP_INSTEAD(__throw_bad_alloc)
SVCSTART_STOP_INSTEAD(__throw_bad_array_new_length)
SVCSTART_STOP_INSTEAD(__throw_bad_cast)
SVCSTART_STOP_INSTEAD(__throw_bad_typeid)
SVCSTART_STOP_INSTEAD(__throw_logic_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_domain_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_invalid_argument, const char*)
SVCSTART_STOP_INSTEAD(__throw_length_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_out_of_range, const char*)
SVCSTART_STOP_INSTEAD(__throw_out_of_range_fmt, const char*, ...)
SVCSTART_STOP_INSTEAD(__throw_runtime_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_range_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_overflow_error, const char*)
SVCSTART_STOP_INSTEAD(__throw_underflow_error, const char*)
#undef SVCSTART_STOP_INSTEAD
}  // namespace std

// The exception allocator and the exception globals (the library's
// eh_alloc and eh_globals object files).
namespace __cxxabiv1 {
extern "C" {

[[gnu::weak]] void* __cxa_allocate_exception(std::size_t thrownSize) noexcept {
  auto* header = static_cast<char*>(AllocateOrStop(exceptionHeaderSize + thrownSize));
  std::memset(header, 0, exceptionHeaderSize);
  return header + exceptionHeaderSize;
}

[[gnu::weak]] void __cxa_free_exception(void* thrown) noexcept {
  std::free(static_cast<char*>(thrown) - exceptionHeaderSize);
}

[[gnu::weak]] __cxa_dependent_exception* __cxa_allocate_dependent_exception() noexcept {
  void* dependent = AllocateOrStop(dependentExceptionSize);
  std::memset(dependent, 0, dependentExceptionSize);
  return static_cast<__cxa_dependent_exception*>(dependent);
}

[[gnu::weak]] void __cxa_free_dependent_exception(__cxa_dependent_exception* dependent) noexcept {
  std::free(dependent);
}

[[gnu::weak]] __cxa_eh_globals* __cxa_get_globals() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(&exceptionGlobals);
}

[[gnu::weak]] __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return reinterpret_cast<__cxa_eh_globals*>(&exceptionGlobals);
}

}  // extern "C"
}  // namespace __cxxabiv1

// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl50-cpp,cert-dcl51-cpp,cert-dcl58-cpp,readability-identifier-naming)
