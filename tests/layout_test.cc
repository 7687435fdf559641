// CheckLayout, the judgement of a Config given at run time, against the
// layouts that a configure is tested with (tests/fixtures/layouts): the same
// verdict and the same text for every one.
#include "service/layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/sandbox.h"

namespace {

using svcstart::service::CheckLayout;
using svcstart::service::Config;

struct Layout {
  std::string pidPath;
  std::string logPath;
  std::string wanted;  // the refusal's text, or "-"
};

// ReadLayouts reads the rows "pid path|log path|text" of the layouts file.
std::vector<Layout> ReadLayouts() {
  std::vector<Layout> layouts;
  std::ifstream in(std::string(sandbox::kFixtureDir) + "/layouts");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (line.starts_with('#') || second == std::string::npos) {
      continue;
    }
    layouts.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1)});
  }
  return layouts;
}

// Verdict is "-" for an accepted layout, else the refusal's text.
std::string Verdict(const Config& config) {
  const auto checked = CheckLayout(config);
  return checked.has_value() ? "-" : checked.error().Message();
}

// Catches a run-time rule that parts from the configure's: a layout that one
// accepts and the other refuses, a refusal in other words, or the first
// broken rule of a layout chosen in another order.
TEST(LayoutTest, JudgesEveryLayoutAsAConfigureDoes) {
  const std::vector<Layout> layouts = ReadLayouts();
  ASSERT_GT(layouts.size(), 1U) << "no layouts read from " << sandbox::kFixtureDir;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.pidPath + " and " + layout.logPath);
    EXPECT_EQ(Verdict({.Daemon = true,
                       .Username = "daemon",
                       .PidPath = layout.pidPath,
                       .LogPath = layout.logPath}),
              layout.wanted);
  }
}

// Catches a text that names some fixed user instead of the Config's, and a
// judgement that depends on the user.
TEST(LayoutTest, NamesTheServiceUserOfTheConfig) {
  struct Case {
    std::string pidPath;
    std::string logPath;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {"/etc/web/service.pid", "/srv/web/log/web.log",
       "the run directory /etc/web lies in /etc, a tree that belongs to the system: it would be "
       "handed to web; give the service a directory of its own"},
      {"/srv/web/service.pid", "/var/log/web.log",
       "the log directory /var/log is one the system shares: it would be handed to web; give the "
       "service a directory of its own"},
      {"/srv/web/service.pid", "/srv/web/log/web.log",
       "the run directory /srv/web and the log directory /srv/web/log lie one inside the other: "
       "web could replace the inner one with a link to any directory, which the next start hands "
       "over"},
      {"/srv/web/run/service.pid", "/srv/web/log/web.log", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pidPath + " and " + c.logPath);
    EXPECT_EQ(
        Verdict({.Daemon = true, .Username = "web", .PidPath = c.pidPath, .LogPath = c.logPath}),
        c.wanted);
  }
}

}  // namespace
