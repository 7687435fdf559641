// The environment copy a detaching start hands its child: first occurrence
// of each name, in order, with the marker added at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/environment.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's name

namespace {

using svcstart::platform::EnvironmentCopy;

char added[] = "ADDED=1";

// Entries is a list of the strings' texts ending in a null pointer.
std::vector<char*> Entries(std::vector<std::string>& texts) {
  std::vector<char*> entries;
  entries.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    entries.push_back(text.data());
  }
  entries.push_back(nullptr);
  return entries;
}

// Similar is a large environment of names that differ in one byte, each
// named three times with "=" and twice without, interleaved, and the copy it
// must give: a table that conflates two of them, or stops probing at the
// first entry of another name in a run of its slots, loses or keeps
// entries. With a thousand names, runs of shared slots happen whatever the
// seed.
void Similar(std::vector<std::string>* input, std::vector<std::string>* expected) {
  constexpr int kNames = 1000;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "SIMILAR_" + std::to_string(i);
      input->push_back(name + "=" + std::to_string(round));
      if (round == 0) {
        expected->push_back(input->back());
      }
      if (round < 2) {
        input->push_back(name);
        if (round == 0) {
          expected->push_back(name);
        }
      }
    }
  }
}

// Catches a copy that keeps a later duplicate, drops or reorders entries,
// lets an entry without "=" hide a variable (or a variable hide it), takes a
// name for its prefix or for a longer name, reads a value as a name,
// mishandles empty entries or an empty name, or conflates names that share
// slots; and one whose result does not end in the added entry and a null
// pointer, or copies texts instead of pointing to them.
TEST(EnvironmentCopy, KeepsTheFirstOfEachNameInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> expected;  // before the added entry
  };
  std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"order kept", {"B=2", "A=1", "C=3", "PATH=/bin"}, {"B=2", "A=1", "C=3", "PATH=/bin"}},
      {"repeated names keep the first", {"A=1", "B=2", "A=3", "A=", "B=2", "B=x"}, {"A=1", "B=2"}},
      {"entries without = hide nothing and are kept once",
       {"A", "A=1", "A", "B", "A=2", "B=1"},
       {"A", "A=1", "B", "B=1"}},
      {"empty entries and the empty name", {"", "A=1", "", "=x", "=y", "="}, {"", "A=1", "=x"}},
      {"names that are prefixes of one another",
       {"AB=1", "A=2", "ABC=3", "A=4", "AB", "ABC=5", "A", "ABCD=6", "AB=7"},
       {"AB=1", "A=2", "ABC=3", "AB", "A", "ABCD=6"}},
      {"values that look like names",
       {"A=B=C", "A=B", "B=A=1", "B=", "C==", "C=x"},
       {"A=B=C", "B=A=1", "C=="}},
  };
  Case similar{"a thousand names that differ in one byte", {}, {}};
  Similar(&similar.input, &similar.expected);
  cases.push_back(similar);

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> entries = Entries(c.input);
    const auto copy = EnvironmentCopy(entries.data(), added);
    ASSERT_TRUE(copy.has_value()) << copy.error().Message();
    ASSERT_EQ(copy->size(), c.expected.size() + 2);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i + 2 < copy->size(); ++i) {
      texts.emplace_back((*copy)[i]);
    }
    EXPECT_EQ(texts, c.expected);
    EXPECT_EQ((*copy)[copy->size() - 2], added);
    EXPECT_EQ(copy->back(), nullptr);
    // Every kept entry is one of the input's own, not a copy of its text.
    std::size_t next = 0;
    for (std::size_t i = 0; i + 2 < copy->size(); ++i) {
      while (next < c.input.size() && entries[next] != (*copy)[i]) {
        ++next;
      }
      EXPECT_LT(next, c.input.size()) << "entry " << i << " is not an input entry, in order";
    }
  }
}

// Catches a null environment (a program started with none) that is read,
// and a copy of this process's environment that differs from the copy of
// the same list given explicitly.
TEST(EnvironmentCopy, NullEnvironmentAndThisProcesssOwn) {
  const auto none = EnvironmentCopy(nullptr, added);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (std::vector<char*>{added, nullptr}));

  const auto own = EnvironmentCopy(added);
  const auto given = EnvironmentCopy(environ, added);
  ASSERT_TRUE(own.has_value() && given.has_value());
  EXPECT_EQ(*own, *given);
}

}  // namespace
