// When a supervised program is started again after it ended: a first delay
// that doubles with each restart in a row up to a cap, back to the first
// after a run that lasted at least the cap, and an optional limit after
// which the watcher gives up. Pure arithmetic, so every case is a table row.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace entry::svcrun {

struct Backoff {
  std::chrono::milliseconds First{1000};
  std::chrono::milliseconds Max{60000};
  std::optional<int> Limit;  // restarts in a row before giving up; none: never
};

// ParseRestartDelay reads "FIRST[:MAX]" in seconds with fractions, FIRST at
// least 0.01 and MAX at least FIRST; without MAX it is the larger of 60 s
// and FIRST. Nothing when text is not one.
[[nodiscard]] std::optional<Backoff> ParseRestartDelay(std::string_view text);

// NextRestart is what follows an end after restartsInRow restarts without a
// healthy run, the last run having lasted lastRun.
struct NextRestart {
  bool GiveUp = false;
  std::chrono::milliseconds Delay{0};
  int Restarts = 0;  // the restarts in a row once this one is counted (or, given up, before)
};
[[nodiscard]] NextRestart PlanRestart(const Backoff& backoff, int restartsInRow,
                                      std::chrono::milliseconds lastRun);

}  // namespace entry::svcrun
