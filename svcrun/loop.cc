/*
 * Waits in one poll for watched descriptors and the earliest timer, then calls their handlers on
 * the caller's thread. Watch, Forget, After and Cancel only edit the lists, and RunOnce acts on
 * them: it drops forgotten sources, polls, serves descriptors, then runs due timers. Handlers may
 * call back into the loop, so RunOnce works from copies and fresh lookups while they run.
 */
#include "svcrun/loop.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/retry.h"
#include "platform/signal.h"

namespace entry::svcrun {

namespace platform = svcstart::platform;

void Loop::Watch(int fd, Handler handler) {
  // Marks any earlier entry, so a descriptor has at most one live handler and the newest wins.
  Forget(fd);
  sources.push_back(Source{.Fd = fd, .Serve = handler, .Gone = false});
}

void Loop::Forget(int fd) {
  // Marked only: RunOnce may be walking the list.
  for (Source& source : sources) {
    if (source.Fd == fd) {
      source.Gone = true;
    }
  }
}

Loop::TimerId Loop::After(std::chrono::milliseconds delay, Handler handler) {
  // Ids are not reused, so cancelling a timer that has already run cannot hit a later one.
  const TimerId id = nextTimer++;
  timers.push_back(Timer{.Id = id, .Due = platform::Monotonic() + delay, .Serve = handler});
  return id;
}

void Loop::Cancel(TimerId timer) {
  std::erase_if(timers, [timer](const Timer& one) { return one.Id == timer; });
}

bool Loop::Arm(std::chrono::nanoseconds due) {
  // Made at first need; after a failure the next call tries again.
  if (!clock.IsOpen()) {
    clock = platform::File(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    armed = std::chrono::nanoseconds(0);
  }
  if (!clock.IsOpen()) {
    return false;
  }
  if (armed == due) {
    return true;
  }
  // it_interval stays zero, so it expires once. A due of 2.5 s becomes 2 s and 500,000,000 ns.
  itimerspec when{};
  when.it_value.tv_sec = static_cast<std::time_t>(due.count() / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(due.count() % 1'000'000'000);
  if (::timerfd_settime(clock.Get(), TFD_TIMER_ABSTIME, &when, nullptr) != 0) {
    return false;
  }
  armed = due;
  return true;
}

platform::Result<> Loop::RunOnce() {
  std::erase_if(sources, [](const Source& source) { return source.Gone; });
  // Handlers may add sources: serve those polled, by their number, as they
  // stand now.
  const std::size_t count = sources.size();
  std::vector<pollfd> polled(count);
  std::transform(sources.begin(), sources.end(), polled.begin(), [](const Source& source) {
    return pollfd{source.Fd, POLLIN, 0};
  });
  int timeoutMs = -1;
  if (!timers.empty()) {
    const auto first = std::min_element(
        timers.begin(), timers.end(), [](const Timer& a, const Timer& b) { return a.Due < b.Due; });
    const auto left = first->Due - platform::Monotonic();
    // The clock goes after the sources, so polled[i] still matches source i. An overdue timer
    // takes the other branch with timeout 0, and ready descriptors are still served first.
    if (left.count() > 0 && Arm(first->Due)) {
      polled.push_back(pollfd{clock.Get(), POLLIN, 0});
    } else {
      // Rounded up: a timer never runs before it is due.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 60LL * 60 * 1000));
    }
  }
  const int ready =
      platform::RetryOnInterrupt([&] { return ::poll(polled.data(), polled.size(), timeoutMs); });
  if (ready < 0) {
    return platform::SystemError(errno);
  }
  // Unread, the expiry would keep the clock readable and end the next poll at once.
  if (polled.size() > count && polled[count].revents != 0) {
    std::uint64_t expired = 0;
    (void)::read(clock.Get(), &expired, sizeof expired);
    armed = std::chrono::nanoseconds(0);  // expired: the next timer arms it again
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Hang-ups and errors show here too, though only POLLIN was asked for.
    if (polled[i].revents == 0) {
      continue;
    }
    // Looked up afresh, as an earlier handler may have forgotten this descriptor or given it a new
    // handler.
    for (std::size_t at = 0; at < sources.size(); ++at) {
      if (sources[at].Fd == polled[i].fd && !sources[at].Gone) {
        // A copy: the handler may watch again, which moves the list.
        const Handler serve = sources[at].Serve;
        serve();
        break;
      }
    }
  }
  // Read after the descriptors' handlers, so timers that fell due meanwhile run in this round.
  const auto now = platform::Monotonic();
  std::vector<Timer> due;
  for (auto at = timers.begin(); at != timers.end();) {
    if (at->Due <= now) {
      due.push_back(*at);
      at = timers.erase(at);
    } else {
      ++at;
    }
  }
  // Taken out of the list first, so a handler may set timers; even one with no delay waits for the
  // next RunOnce.
  for (const Timer& timer : due) {
    timer.Serve();
  }
  return {};
}

}  // namespace entry::svcrun
