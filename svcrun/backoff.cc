#include "svcrun/backoff.h"

#include <algorithm>

#include "svcrun/command_line.h"

namespace entry::svcrun {

namespace {

constexpr std::chrono::milliseconds shortest{10};
constexpr std::chrono::milliseconds defaultMax{60000};

}  // namespace

std::optional<Backoff> ParseRestartDelay(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto first = ParseSeconds(text.substr(0, colon));
  if (!first.has_value() || *first < shortest) {
    return std::nullopt;
  }
  Backoff backoff{.First = *first, .Max = std::max(*first, defaultMax), .Limit = std::nullopt};
  if (colon != std::string_view::npos) {
    const auto max = ParseSeconds(text.substr(colon + 1));
    if (!max.has_value() || *max < *first) {
      return std::nullopt;
    }
    backoff.Max = *max;
  }
  return backoff;
}

NextRestart PlanRestart(const Backoff& backoff, int restartsInRow,
                        std::chrono::milliseconds lastRun) {
  if (lastRun >= backoff.Max) {
    restartsInRow = 0;
  }
  if (backoff.Limit.has_value() && restartsInRow >= *backoff.Limit) {
    return NextRestart{.GiveUp = true, .Delay = {}, .Restarts = restartsInRow};
  }
  // Doubling stops at the cap, so nothing overflows however long the row.
  std::chrono::milliseconds delay = backoff.First;
  for (int i = 0; i < restartsInRow && delay < backoff.Max; ++i) {
    delay *= 2;
  }
  return NextRestart{
      .GiveUp = false, .Delay = std::min(delay, backoff.Max), .Restarts = restartsInRow + 1};
}

}  // namespace entry::svcrun
