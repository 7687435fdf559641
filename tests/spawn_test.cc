// The detaching spawn's report of an exec that fails. The C library's spawn
// learns it from its child before it returns; under qemu-user, which runs
// that child as a fork, nobody can, so the arm64 stage leaves this test out
// and says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// Catches a spawn that reports success for an executable that never ran
// (the child's exec failure lost), or reports it without the system's text
// and errno: a missing file, and a file nobody may execute.
TEST(SpawnTest, AFailedExecIsReported) {
  char dir[] = "/tmp/svcstart-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string missing = std::string(dir) + "/missing";
  const std::string plain = std::string(dir) + "/plain";
  {
    const svcstart::platform::File file(
        ::open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.Get(), 0);
    ASSERT_EQ(::write(file.Get(), "#!/bin/sh\n", 10), 10);
  }
  struct Case {
    std::string path;
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {missing, ENOENT, "no such file or directory"},
      {plain, EACCES, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char* argv[] = {const_cast<char*>(c.path.c_str()), nullptr};
    char* envp[] = {nullptr};
    const auto spawned =
        svcstart::platform::SpawnInNewSession({.Path = c.path.c_str(), .Argv = argv, .Envp = envp});
    ASSERT_FALSE(spawned.has_value()) << "spawned process " << *spawned;
    EXPECT_EQ(spawned.error().Message(), c.text);
    EXPECT_EQ(svcstart::ErrorAccess::ValueOf(spawned.error()), c.errnum);
  }
  ::unlink(plain.c_str());
  ::rmdir(dir);
}

}  // namespace
