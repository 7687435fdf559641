// Starting a program in a new session, through the C library's posix_spawn.
// A child that shared this process's memory and ran code of its own (vfork)
// could run a handler the program installed, even for a signal pending
// before the spawn, and would report a failed exec through that memory,
// which an emulator that turns it into a fork never shows. posix_spawn
// blocks every signal around the child, resets handled ones in it, and
// reports a failed exec through a channel of its own.
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "platform/process.h"

namespace svcstart::platform {

namespace {

// Attributes owns a posix_spawnattr_t; Actions a posix_spawn_file_actions_t.
class Attributes {
 public:
  Attributes() : InitError(::posix_spawnattr_init(&Handle)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (InitError == 0) {
      ::posix_spawnattr_destroy(&Handle);
    }
  }
  posix_spawnattr_t Handle;
  int InitError;  // what init returned: 0 or an errno value
};

class Actions {
 public:
  Actions() : InitError(::posix_spawn_file_actions_init(&Handle)) {}
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;
  ~Actions() {
    if (InitError == 0) {
      ::posix_spawn_file_actions_destroy(&Handle);
    }
  }
  posix_spawn_file_actions_t Handle;
  int InitError;  // what init returned: 0 or an errno value
};

// CLibrarySignals is the set of the signals the C library keeps for itself
// (those sigaddset and sigaction refuse). Its spawn leaves them ignored in
// the child unless they are in the set given their defaults, and an ignored
// signal stays ignored through every exec after: without this, the service
// and all it runs would ignore them, and a program on another runtime that
// uses them would never see them. They are what sigfillset leaves out of a
// set of every bit; a C library that leaves out none gives the empty set.
sigset_t CLibrarySignals() {
  sigset_t all;
  ::sigfillset(&all);
  unsigned char bits[sizeof all];
  std::memcpy(bits, &all, sizeof bits);
  std::transform(std::begin(bits), std::end(bits), std::begin(bits),
                 [](unsigned char bit) { return static_cast<unsigned char>(~bit); });
  sigset_t own;
  std::memcpy(&own, bits, sizeof own);
  return own;
}

}  // namespace

Result<Id> SpawnInNewSession(const Spawn& spawn) {
  Attributes attributes;
  if (attributes.InitError != 0) {
    return SystemError(attributes.InitError);
  }
  // A session leader starts with no controlling terminal, so there is none
  // left to give up. Every other disposition the child gets through the
  // exec as this process has it, but for the C library's own signals.
  const sigset_t defaults = CLibrarySignals();
  int error = ::posix_spawnattr_setsigdefault(&attributes.Handle, &defaults);
  if (error == 0) {
    error =
        ::posix_spawnattr_setflags(&attributes.Handle, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  }
  Actions actions;
  const bool withActions = spawn.Output >= 0 || spawn.Inherited >= 0;
  if (error == 0 && withActions) {
    error = actions.InitError;
  }
  if (error == 0 && spawn.Output >= 0) {
    error = ::posix_spawn_file_actions_adddup2(&actions.Handle, spawn.Output, 1);
    if (error == 0) {
      error = ::posix_spawn_file_actions_adddup2(&actions.Handle, spawn.Output, 2);
    }
  }
  // A descriptor put onto its own number loses close-on-exec in the child.
  if (error == 0 && spawn.Inherited >= 0) {
    error = ::posix_spawn_file_actions_adddup2(&actions.Handle, spawn.Inherited, spawn.Inherited);
  }
  pid_t child = 0;
  if (error == 0) {
    error = ::posix_spawn(&child, spawn.Path, withActions ? &actions.Handle : nullptr,
                          &attributes.Handle, spawn.Argv, spawn.Envp);
  }
  if (error != 0) {
    return SystemError(error);
  }
  return static_cast<Id>(child);
}

}  // namespace svcstart::platform
