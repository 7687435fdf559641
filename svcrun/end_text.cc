/*
 * Turns a wait status into an End, writes Ends and Reports as text, and reads those texts and
 * answer lines back. A record is built in layers: KeysValue gives the kind and value, RecordText
 * adds the time, and ParseRecord undoes both through SignalNumber and ParseDigits. A report
 * carries a record inside one of its fields, so ReportText and ParseReport reuse that pair. The
 * readers give nothing at the first departure from the form, and no state is kept between calls.
 */
#include "svcrun/end_text.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <numeric>

namespace entry::svcrun {

namespace {

constexpr std::string_view realTime = "RTMIN+";

// ShortName is a signal's name without "SIG": "KILL", "RTMIN+3", "32".
std::string ShortName(int signal) {
  // Null for real-time signals and for numbers without a name, which the lines below handle.
  if (const char* name = ::sigabbrev_np(signal); name != nullptr) {
    return name;
  }
  // SIGRTMIN is asked for at run time, since the C library keeps the first real-time signals for
  // itself: where it is 34, signal 37 becomes "RTMIN+3" and 32 stays a plain number.
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    return std::string(realTime) + std::to_string(signal - SIGRTMIN);
  }
  return std::to_string(signal);
}

// SignalNumber is the signal ShortName names; nothing for any other text.
std::optional<int> SignalNumber(std::string_view name) {
  // Searches by writing each number's name, so reading cannot drift from ShortName: "KILL" gives
  // 9, while "SIGKILL" or "RTMIN+03" matches nothing.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (ShortName(signal) == name) {
      return signal;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> ParseDigits(std::string_view text, std::size_t maxDigits) {
  // The cap of 18 holds whatever the caller passes: eighteen nines still fit a long long, so the
  // sum below cannot overflow. "0" passes, "007", "-1" and " 1" do not.
  if (text.empty() || text.size() > std::min<std::size_t>(maxDigits, 18) ||
      text.find_first_not_of("0123456789") != std::string_view::npos ||
      (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return std::accumulate(text.begin(), text.end(), 0LL,
                         [](long long sum, char c) { return sum * 10 + (c - '0'); });
}

End EndOf(int waitStatus, std::int64_t time) {
  // Whatever is not a death by signal is read as an exit, so the status must be that of a process
  // that has ended: for a stopped one, WEXITSTATUS would give the stopping signal.
  if (WIFSIGNALED(waitStatus)) {
    return End{.Signaled = true,
               .Value = WTERMSIG(waitStatus),
               .Core = WCOREDUMP(waitStatus) != 0,
               .Time = time};
  }
  return End{.Signaled = false, .Value = WEXITSTATUS(waitStatus), .Core = false, .Time = time};
}

std::string SignalName(int signal) { return "SIG" + ShortName(signal); }

std::string ExitLine(const End& end) {
  if (!end.Signaled) {
    return "Exit: status " + std::to_string(end.Value);
  }
  return "Exit: killed by signal " + SignalName(end.Value) + (end.Core ? " (core dumped)" : "");
}

std::string EndText(const End& end) {
  return end.Signaled ? "program killed by signal " + SignalName(end.Value)
                      : "program ended with exit status " + std::to_string(end.Value);
}

std::string KeysValue(const End& end) {
  return end.Signaled ? "signal:" + ShortName(end.Value) : "exit:" + std::to_string(end.Value);
}

std::string RecordText(const End& end) {
  // Core is not written, so an End with a core dump reads back with Core false.
  return KeysValue(end) + " " + std::to_string(end.Time) + "\n";
}

std::optional<End> ParseRecord(std::string_view text) {
  // A record cut short lacks its newline, and is refused rather than read with a shortened time.
  if (!text.ends_with('\n')) {
    return std::nullopt;
  }
  text.remove_suffix(1);
  // Splits at the first space; a second one stays in the time and fails ParseDigits.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view what = text.substr(0, space);
  // Up to 18 digits: no overflow, and far past any clock.
  const auto time = ParseDigits(text.substr(space + 1), 18);
  if (!time.has_value()) {
    return std::nullopt;
  }
  End end{.Signaled = false, .Value = 0, .Core = false, .Time = *time};
  if (what.starts_with("exit:")) {
    // Three digits still allow 256 to 999, hence the check against 255, the highest exit status.
    const auto value = ParseDigits(what.substr(5), 3);
    if (!value.has_value() || *value > 255) {
      return std::nullopt;
    }
    end.Value = static_cast<int>(*value);
    return end;
  }
  if (what.starts_with("signal:")) {
    const auto signal = SignalNumber(what.substr(7));
    if (!signal.has_value()) {
      return std::nullopt;
    }
    end.Signaled = true;
    end.Value = *signal;
    return end;
  }
  return std::nullopt;
}

std::string ReportText(const Report& report) {
  std::string last;
  // Spaces separate the report's fields, so the record "exit:3 1798930800" loses its newline and
  // becomes "exit:3@1798930800". Without a last end the field stays empty.
  if (report.Last.has_value()) {
    last = RecordText(*report.Last);
    last.pop_back();
    last[last.find(' ')] = '@';
  }
  return "restarting=" + std::to_string(report.Restarting ? 1 : 0) +
         " program=" + std::to_string(report.Program) +
         " restarts=" + std::to_string(report.Restarts) + " last=" + last +
         " next=" + std::to_string(report.Next.count()) +
         " readywait=" + std::to_string(report.ReadyWait.count()) +
         " ready=" + std::to_string(report.Ready ? 1 : 0) +
         " noted=" + std::to_string(report.ReadyNoted ? 1 : 0);
}

std::optional<Report> ParseReport(std::string_view text) {
  constexpr std::array<std::string_view, 8> keys = {
      "restarting=", "program=", "restarts=", "last=", "next=", "readywait=", "ready=", "noted="};
  // Views into text, not copies; they are used only before this function returns.
  std::array<std::string_view, keys.size()> values{};
  // A watcher started by an earlier svcrun, still running after an
  // upgrade, ends its report at ready=: nothing was noted.
  values.back() = "0";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t space = text.find(' ');
    std::string_view field = text.substr(0, space);
    const bool last = space == std::string_view::npos;
    // Keys must come in the order of the list. The text may stop only at one of the last two: at
    // ready= i is 6 and 6 + 2 is not below 8, but at readywait= 5 + 2 is, so that report is
    // refused.
    if (!field.starts_with(keys[i]) || (last && i + 2 < keys.size())) {
      return std::nullopt;
    }
    values[i] = field.substr(keys[i].size());
    if (last) {
      break;
    }
    text = text.substr(space + 1);
    if (i + 1 == keys.size()) {
      return std::nullopt;  // more after noted=
    }
  }
  // An empty value is refused here too; last= alone may be empty, and is read apart.
  auto number = [](std::string_view digits) { return ParseDigits(digits, 12); };
  const auto restarting = number(values[0]);
  const auto program = number(values[1]);
  const auto restarts = number(values[2]);
  const auto next = number(values[4]);
  const auto readyWait = number(values[5]);
  const auto ready = number(values[6]);
  const auto noted = number(values[7]);
  // The limit 0x7fffffff keeps restarts within int for the cast below.
  if (!restarting || *restarting > 1 || !program || *program > 0x7fffffff || !restarts ||
      *restarts > 0x7fffffff || !next || !readyWait || !ready || *ready > 1 || !noted ||
      *noted > 1) {
    return std::nullopt;
  }
  Report report{.Restarting = *restarting == 1,
                .Program = *program,
                .Restarts = static_cast<int>(*restarts),
                .Last = std::nullopt,
                .Next = std::chrono::milliseconds(*next),
                .ReadyWait = std::chrono::milliseconds(*readyWait),
                .Ready = *ready == 1,
                .ReadyNoted = *noted == 1};
  if (!values[3].empty()) {
    std::string record(values[3]);
    // Only the first '@' is turned back into a space; another would stay in the time and make
    // ParseRecord refuse it.
    const std::size_t at = record.find('@');
    if (at == std::string::npos) {
      return std::nullopt;
    }
    record[at] = ' ';
    report.Last = ParseRecord(record + "\n");
    if (!report.Last.has_value()) {
      return std::nullopt;
    }
  }
  return report;
}

std::optional<Answer> ParseAnswer(std::string_view line) {
  // The one newline must be the last character. An empty line fails the first test, so size() - 1
  // does not wrap.
  if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) {
    return std::nullopt;
  }
  line.remove_suffix(1);
  // Without a space the whole line is the code: "0\n" gives code 0 and empty text. Further spaces
  // belong to the text.
  const std::size_t space = line.find(' ');
  const auto value = ParseDigits(line.substr(0, space), 3);
  if (!value.has_value() || *value > 255) {
    return std::nullopt;
  }
  return Answer{static_cast<int>(*value),
                space == std::string_view::npos ? "" : std::string(line.substr(space + 1))};
}

}  // namespace entry::svcrun
