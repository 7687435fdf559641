// Unit tests of the launcher's own allocation functions (entry/new_and_throw.cc,
// linked into this test as into the launcher): the nothrow forms give
// nullptr when there is no memory, the others end the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

// Sizes no allocation can give, read through a volatile so that the
// compiler neither folds nor warns about them.
std::size_t Impossible(std::size_t size) {
  volatile std::size_t kept = size;
  return kept;
}

constexpr std::size_t impossibleSizes[] = {
    std::numeric_limits<std::size_t>::max(),
    std::numeric_limits<std::size_t>::max() / 2 + 1,
};

// Catches a nothrow new that aborts (or throws) instead of giving nullptr.
TEST(NothrowNew, AnImpossibleSizeGivesNullptr) {
  for (std::size_t size : impossibleSizes) {
    SCOPED_TRACE(size);
    void* single = ::operator new(Impossible(size), std::nothrow);
    EXPECT_EQ(single, nullptr);
    ::operator delete(single, std::nothrow);
    void* array = ::operator new[](Impossible(size), std::nothrow);
    EXPECT_EQ(array, nullptr);
    ::operator delete[](array, std::nothrow);
  }
}

// Catches a nothrow new that gives nullptr, or memory it does not own, for
// a size it can give; a size of 0 still gives a pointer of its own.
TEST(NothrowNew, APossibleSizeGivesWritableMemory) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    void* single = ::operator new(Impossible(size), std::nothrow);
    void* array = ::operator new[](Impossible(size), std::nothrow);
    ASSERT_NE(single, nullptr);
    ASSERT_NE(array, nullptr);
    EXPECT_NE(single, array);
    std::memset(single, 0x5a, size);
    std::memset(array, 0xa5, size);
    ::operator delete(single, std::nothrow);
    ::operator delete[](array, std::nothrow);
  }
  const std::unique_ptr<int> value(new (std::nothrow) int{7});
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);
}

// Catches an ordinary new that gives nullptr, or throws, where the launcher
// must end at once: abort(), with nothing written.
TEST(OrdinaryNewDeathTest, AnImpossibleSizeAbortsSilently) {
  // The test runs no threads: a plain fork serves, also under qemu-user,
  // which cannot run the test's own executable again without binfmt_misc.
  GTEST_FLAG_SET(death_test_style, "fast");
#ifdef SVCSTART_UNDER_EMULATOR
  // qemu-user itself reports the signal that ends the program it runs.
  const auto nothingWritten =
      testing::AnyOf(testing::IsEmpty(), testing::StartsWith("qemu: uncaught target signal 6"));
#else
  const auto nothingWritten = testing::IsEmpty();
#endif
  for (std::size_t size : impossibleSizes) {
    SCOPED_TRACE(size);
    EXPECT_EXIT(::operator delete(::operator new(Impossible(size))),
                testing::KilledBySignal(SIGABRT), nothingWritten);
    EXPECT_EXIT(::operator delete[](::operator new[](Impossible(size))),
                testing::KilledBySignal(SIGABRT), nothingWritten);
  }
}

}  // namespace
