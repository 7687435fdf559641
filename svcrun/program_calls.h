// The system calls that give the program what ProgramSettings names: the
// checks before anything is made, the variables read as root and handed to
// the detached run through a sealed memory file (never its arguments or
// environment), the ceilings the watcher raises while it is root, and what
// the program's child sets before its exec. The program's limits, nice
// value and oom score are never the watcher's own.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <svcstart/svcstart.h>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/users.h"
#include "svcrun/program_settings.h"

namespace entry::svcrun {

// SetUmask makes mode the process's umask, for the whole start.
void SetUmask(unsigned mode);

// CheckCapabilities refuses, before anything is made, capabilities that
// give root back, any for a service user of uid 0, and one the bounding
// set lacks, each with a text that says why.
[[nodiscard]] svcstart::platform::Result<> CheckCapabilities(std::uint64_t capabilities,
                                                             const std::string& user);

// GatherVariables is the program's variables: those of the environment
// file, then those of --env; or, in the detached run, those handed over
// through the descriptor, which is closed. A failure names the file.
[[nodiscard]] svcstart::platform::Result<std::vector<std::string>> GatherVariables(
    const ProgramSettings& settings);

// HandOver puts variables into a sealed memory file that an exec keeps
// open, for the detached run.
[[nodiscard]] svcstart::platform::Result<svcstart::platform::File> HandOver(
    const std::vector<std::string>& variables);

// ChildSetup is what the program's child sets between vfork and exec, as
// plain data: it may not allocate.
struct ChildSetup {
  std::array<Limit, 8> Limits{};
  std::size_t LimitCount = 0;
  bool SetNice = false;
  int Nice = 0;
  // The RLIMIT_NICE the watcher had before it raised it for Nice.
  bool RestoreNiceLimit = false;
  rlimit NiceLimit{};
  const char* Directory = nullptr;
  std::uint64_t Capabilities = 0;
};

// ApplyInChild sets what setup names, in the child before its exec: the
// limits exactly, the nice value with the nice ceiling lowered back, the
// working directory, and the capabilities raised into the ambient set with
// no-new-privileges. Only plain system calls; 0 or the error number of the
// step that failed.
[[nodiscard]] int ApplyInChild(const ChildSetup& setup);

// ProgramCeilings is the watcher's side: the ceilings it raises and gives
// back around the drop and each spawn.
class ProgramCeilings {
 public:
  // Prepare, while root can still be had (before the drop), raises the
  // ceilings the program needs above the watcher's: hard limits, the nice
  // ceiling for a lower nice value, and an oom score below the watcher's
  // floor. A failure is "--limit nofile: ..." or the like.
  [[nodiscard]] static svcstart::platform::Result<ProgramCeilings> Prepare(
      const ProgramSettings& settings);

  // AfterDrop, as the service user, checks that the working directory can
  // be entered and gives the watcher its own oom score back.
  [[nodiscard]] svcstart::platform::Result<> AfterDrop();

  // Around a spawn: the program's oom score is the watcher's while the
  // child is made (the child takes it over), and the watcher's own after.
  void BeforeSpawn() const;
  void AfterSpawn() const;

  // Child is what the child sets; it points into this setup.
  [[nodiscard]] ChildSetup Child() const;

 private:
  ProgramSettings settings;
  ChildSetup child;
  svcstart::platform::File oom;
  int oomBefore = 0;
};

// DropForProgram is the watcher's drop to the service user of config for
// good: the ceilings raised first (ProgramCeilings::Prepare), then every ID,
// group and capability of root's given up but the program's capabilities,
// then AfterDrop.
[[nodiscard]] svcstart::platform::Result<ProgramCeilings> DropForProgram(
    const svcstart::Config& config, const ProgramSettings& settings);

}  // namespace entry::svcrun
