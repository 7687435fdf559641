// Another program started as this one's child: a clean slate of process
// state, what the program is given beyond its user, and the report of its
// exec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/ids.h"
#include "svcrun/program_calls.h"

namespace svcstart::platform {

// CloseFrom closes every descriptor from first to last (the kernel's
// close_range, or one close each up to the descriptor limit without it).
// It allocates nothing: a vfork child may call it.
void CloseFrom(unsigned first, unsigned last);

// EnvironmentEntries is this process's environment, "NAME=value" each.
[[nodiscard]] std::vector<std::string> EnvironmentEntries();

// MakePipe gives a pipe's read end, non-blocking, and its write end, both
// close-on-exec.
struct PipeEnds {
  File Read;
  File Write;
};
[[nodiscard]] Result<PipeEnds> MakePipe();

// PipeHoldsNothing says whether the pipe that end is one end of holds no
// byte at this moment; false when the system cannot tell.
[[nodiscard]] bool PipeHoldsNothing(const File& end);

// Child is a started program: its process and the read end of a pipe that
// ends at its exec, or brings the exec's error number first.
struct Child {
  Id Pid = 0;
  File ExecReport;
};

// SignalsToReset is the set of signals a child resets before its exec: bit
// N-1 for signal N, or every signal. An exec gives every other one its
// default.
struct SignalsToReset {
  std::uint64_t Mask = 0;
  bool All = true;

  [[nodiscard]] bool Has(int signal) const;
};

// NotDefaultSignals is the set of signals whose disposition is not the
// default in this process, ignored or caught; every signal when
// /proc/self/status does not say (or has more than 64). It holds until
// this process changes a disposition.
[[nodiscard]] SignalsToReset NotDefaultSignals();

// ProgramSetup is what a spawned program is given: the file it runs, its
// arguments and environment (each ending with a null pointer), the
// descriptor put on its 1 and 2 (-1: this process's own stay), and the settings applied in the
// child before exec. The child shares this process's memory until exec: each setting is one plain
// system call on values made ready here, nothing the child would have to allocate or look up.
struct ProgramSetup {
  const char* Path = nullptr;
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  int Output = -1;
  // OwnGroup makes the program the leader of a process group of its own,
  // so that a signal sent to this process's group does not reach it.
  bool OwnGroup = false;
  // What the program is given beyond its user (ApplyInChild).
  entry::svcrun::ChildSetup Settings;
  // The signals the child gives their defaults: NotDefaultSignals(), taken
  // once this process has made its last change to a disposition.
  SignalsToReset Reset;
};

// SpawnChild starts a child (vfork) that dies with this process (the
// parent-death signal SIGKILL), has every signal's default disposition
// (those of setup.Reset given it before the exec) and an empty signal mask, the null device (this
// process's 0) on 0, output on 1 and 2, no other descriptor, and runs setup.Path with setup's
// arguments and environment; it returns once the child has run exec or failed. Call it from the
// thread that the parent-death signal is to follow (it is sent when that thread ends); this process
// must have no signal handler installed. A failure is the system text alone.
[[nodiscard]] Result<Child> SpawnChild(const ProgramSetup& setup);

// ExecError reads what the child's exec reported: 0 once it ran the
// program, or the exec's error number. It waits for one of the two.
[[nodiscard]] int ExecError(const File& report);

}  // namespace svcstart::platform
