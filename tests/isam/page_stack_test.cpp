// Tests of the page stack: its two fatal ends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "isam/nod.h"

using namespace isam;

TEST(PageStackDeathTest, TwentyFirstNodeEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 21; ++i) nodAlloc(10);
      },
      ::testing::ExitedWithCode(255), "");
}

// Both fatal ends of the page stack: the message (and one more line end) on
// standard output, and the exit status.
TEST(PageStackFatalDeathTest, MessagesOnStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* what;
    int size, calls, status;
    const char* text;
  } cases[] = {
      {"full", 10, 21, 255, "nodAlloc: no page stack space left\n\n"},
      // No node buffer is larger than 14 * 21 bytes; a larger request is one
      // that cannot be met.
      {"nomem", 14 * 21 + 1, 1, 0, "nodAlloc: can't allocate any more space\n\n"},
  };
  for (const auto& c : cases) {
    const std::string out = ::testing::TempDir() + "nodalloc_" + c.what + ".txt";
    std::remove(out.c_str());
    EXPECT_EXIT(
        {
          if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(99);
          for (int i = 0; i < c.calls; ++i) nodAlloc(c.size);
          std::_Exit(98);
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.what;
    std::ifstream in(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.text) << c.what;
    std::remove(out.c_str());
  }
}
