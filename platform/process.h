// The process itself: its IDs, its environment, its session, starting a new
// program and ending. Effective IDs are changed for every thread at once.
#pragma once

#include <signal.h>

#include "platform/error.h"
#include "platform/ids.h"

namespace svcstart::platform {

[[nodiscard]] Id RealUserId();
[[nodiscard]] Id RealGroupId();
[[nodiscard]] Id ProcessId();
[[nodiscard]] Id EffectiveUserId();
[[nodiscard]] Id EffectiveGroupId();

// SetEffectiveGroup and SetEffectiveUser leave the real and saved IDs and the
// supplementary groups alone; a failure is the system text alone.
[[nodiscard]] Result<> SetEffectiveGroup(Id gid);
[[nodiscard]] Result<> SetEffectiveUser(Id uid);

// SaveArguments keeps the command line for Arguments; main calls it first.
void SaveArguments(int argc, char** argv);
// Arguments is the saved argument list, ending in a null pointer. With no
// argument zero at all it is a list holding only that null pointer.
[[nodiscard]] char* const* Arguments();

[[nodiscard]] bool HasEnvironment(const char* name);
// UnsetEnvironment reports nothing: removing a valid name cannot fail.
void UnsetEnvironment(const char* name);

// StartedThroughLoader says whether the dynamic loader was started as the
// program, with this one named in its arguments: /proc/self/exe is then the
// loader, which would run whatever program its arguments name.
[[nodiscard]] bool StartedThroughLoader();

// NameAfterExecutable gives the process the name of its executable file (the
// first 15 bytes), as the system names a program started by its path; a
// program started as /proc/self/exe would be named "exe". Nothing is
// reported: without /proc the name stays as it is.
void NameAfterExecutable();

// WriteSignals holds the program's own dispositions of SIGPIPE and
// SIGXFSZ.
struct WriteSignals {
  struct sigaction Pipe {};
  struct sigaction FileSize {};
};

// IgnoreWriteSignals makes a write beyond the file-size limit fail with
// "file too large", and one to a pipe or FIFO that nobody reads any more
// with "broken pipe", instead of killing the process. It returns the
// dispositions it replaced.
WriteSignals IgnoreWriteSignals();

// RestoreWriteSignals gives both signals the dispositions of signals.
void RestoreWriteSignals(const WriteSignals& signals);

// Spawn is what SpawnInNewSession starts: the executable at path (no search
// path) with the given arguments and environment.
struct Spawn {
  const char* Path = nullptr;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  // When 0 or above: put on 1 and 2 in the child.
  int Output = -1;
  // When 0 or above: left open in the child under its own number, close-on-
  // exec or not here.
  int Inherited = -1;
};

// SpawnInNewSession starts spawn.Path as the leader of a new session, which
// has no controlling terminal, through the C library's posix_spawn: the
// child runs no code of this program's (no handler of its can run there,
// whatever signal arrives) and starts with the signal mask this process
// has. It inherits the working directory and descriptors 0, 1 and 2. It
// returns the child's pid once the child runs the executable, or the
// failure to, as the system text alone; a child that could not run the
// executable has ended and been collected when this returns.
[[nodiscard]] Result<Id> SpawnInNewSession(const Spawn& spawn);

// LeadOwnSession makes the process the leader of a session of its own: done
// when it already is, otherwise a new session is asked for and a refusal is
// the system text alone.
[[nodiscard]] Result<> LeadOwnSession();

// ExitNow ends the process with status at once: no handlers run, nothing is
// flushed or written.
[[noreturn]] void ExitNow(int status);

}  // namespace svcstart::platform
