// Another program, run as this one's child: found through PATH, started
// with a clean slate of process state, watched until it ends, and the end
// passed on. Also what a program run as a user is given of that user.
#pragma once

#include <string>
#include <string_view>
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

// Child is a started program: its process and the read end of a pipe that
// ends at its exec, or brings the exec's error number first.
struct Child {
  Id Pid = 0;
  File ExecReport;
};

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
};

// SpawnChild starts a child (vfork) that dies with this process (the
// parent-death signal SIGKILL), has every signal's default disposition and
// an empty signal mask, the null device (this process's 0) on 0, output on
// 1 and 2, no other descriptor, and runs setup.Path with setup's arguments
// and environment; it returns once the child has run exec or failed. Call
// it from the thread that the parent-death signal is to follow (it is sent
// when that thread ends); this process must have no signal handler
// installed. A failure is the system text alone.
[[nodiscard]] Result<Child> SpawnChild(const ProgramSetup& setup);

// ExecError reads what the child's exec reported: 0 once it ran the
// program, or the exec's error number. It waits for one of the two.
[[nodiscard]] int ExecError(const File& report);

// DescribeEnd is "exited with status N" or "was killed by signal N (NAME)"
// for a wait status.
[[nodiscard]] std::string DescribeEnd(int waitStatus);

// EndAs ends this process as a child ended: with its exit status, or killed
// by the same signal (without a core dump); as PID 1, which its own signal
// cannot end, with 128 + the signal's number.
[[noreturn]] void EndAs(int waitStatus);

}  // namespace svcstart::platform
