// The watcher's one place of waiting: every source of events is a
// descriptor polled here, each with the handler that serves it, and every
// timer is the poll's timeout. Nothing in it waits anywhere else, so no
// source can hold up another; a handler that might block (a write to a
// log) hands its work to a thread of its own and is told of the end
// through a descriptor.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace entry::svcrun {

// Handler is what serves one event: a member function of an owner that
// outlives the loop's use of it, and a number the function may take (which
// request a timer is for). (Not std::function: its library part is more
// than svcrun links.)
struct Handler {
  void (*Run)(void* owner, std::uint64_t value) = nullptr;
  void* Owner = nullptr;
  std::uint64_t Value = 0;

  void operator()() const { Run(Owner, Value); }
};

// Serve is the Handler that calls owner->*Member(), or owner->*Member(value).
template <auto Member, typename Owner>
Handler Serve(Owner* owner, std::uint64_t value = 0) {
  return Handler{.Run =
                     [](void* self, std::uint64_t number) {
                       if constexpr (std::invocable<decltype(Member), Owner*, std::uint64_t>) {
                         (static_cast<Owner*>(self)->*Member)(number);
                       } else {
                         (void)number;
                         (static_cast<Owner*>(self)->*Member)();
                       }
                     },
                 .Owner = owner,
                 .Value = value};
}

class Loop {
 public:
  using TimerId = std::uint64_t;

  // Watch calls handler each time fd is readable, or closed at the other
  // end, until Forget(fd). A handler must take what is readable (or forget
  // the descriptor): the poll is level-triggered.
  void Watch(int fd, Handler handler);
  void Forget(int fd);

  // After calls handler once, after delay on the monotonic clock; Cancel
  // drops a timer that has not run.
  TimerId After(std::chrono::milliseconds delay, Handler handler);
  void Cancel(TimerId timer);

  // RunOnce waits until a descriptor is readable or a timer is due, then
  // runs the handlers of what is; handlers may watch, forget and set
  // timers. A failure is the poll's system text.
  [[nodiscard]] svcstart::platform::Result<> RunOnce();

 private:
  struct Source {
    int Fd;
    Handler Serve;
    bool Gone;
  };
  struct Timer {
    TimerId Id;
    std::chrono::nanoseconds Due;
    Handler Serve;
  };
  // Arm sets clock to expire at due; false when there is no clock.
  bool Arm(std::chrono::nanoseconds due);

  std::vector<Source> sources;
  std::vector<Timer> timers;
  TimerId nextTimer = 1;
  // The timers' clock, a timerfd armed for the first one due: a poll's own
  // timeout runs late by the timer slack (50 us by default), a timerfd
  // expires on time. Without one (it could not be made), the poll's timeout.
  svcstart::platform::File clock;
  std::chrono::nanoseconds armed{0};  // when clock expires; 0: not armed
};

}  // namespace entry::svcrun
