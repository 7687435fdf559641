// The children of this process once started: waited for, reaped, sent
// signals with their process groups, and found through /proc.
#pragma once

#include "platform/ids.h"

namespace svcstart::platform {

// ReapChild is the wait status of pid once it has ended, -1 while it runs.
[[nodiscard]] int ReapChild(Id pid);
// WaitChild waits for pid to end and gives its wait status.
[[nodiscard]] int WaitChild(Id pid);

// EndedChild is a child of this process that has ended and is not yet
// reaped (it stays so), 0 when there is none.
[[nodiscard]] Id EndedChild();

// ReapQuietly reaps pid, an ended child, whose status nobody needs.
void ReapQuietly(Id pid);

// KillGroupOf sends SIGKILL to the process group that leader leads, an
// ended child not yet reaped (so the group's number cannot have been
// taken by another); nothing when leader leads none.
void KillGroupOf(Id leader);

// SendSignal sends signal to pid, a child not yet reaped; nothing is
// reported (the child may have just ended).
void SendSignal(Id pid, int signal);

// SignalGroup sends signal to every process of the process group group;
// nothing is reported.
void SignalGroup(Id group, int signal);

// InGroup says whether process pid is group's leader or a member of its
// process group. The process is pinned by a process descriptor first, and
// the answer holds only if it has not been reaped after the look at its
// group (one that has ended but waits for its parent still counts), so a
// pid given to another process meanwhile is never taken for it.
[[nodiscard]] bool InGroup(Id pid, Id group);

// ChildOf is a process whose parent is pid, found through /proc; 0 when
// there is none or /proc cannot tell.
[[nodiscard]] Id ChildOf(Id pid);

}  // namespace svcstart::platform
