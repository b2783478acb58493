// Handlers for tasks that end with an exception: the process-log line, and whether the process
// goes on.
#include "vek/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "vek/capture.hpp"

namespace vek {
namespace {

struct Case {
  std::string name;
  std::exception_ptr e;
  std::string line;  // what the process log gets, without its time stamp
};

TEST(TaskFaults, LogOnExceptionLogsAndGoesOn) {
  const Case cases[] = {
      {"standard exception", std::make_exception_ptr(std::runtime_error("broken pipe")),
       "stream task fault: broken pipe\n"},
      {"anything else", std::make_exception_ptr(42), "stream task fault\n"},
      {"no exception", nullptr, ""},
  };
  for (const Case& c : cases) {
    FdCapture log(STDERR_FILENO);
    LogOnException{"stream task fault"}(c.e);
    EXPECT_EQ(StripStamps(log.Text()), c.line) << c.name;
  }
}

TEST(TaskFaults, ExceptionText) {
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("bad state"))), "bad state");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), std::nullopt);
}

TEST(TaskFaultsDeath, FatalOnExceptionLogsAndEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FatalOnException{"link task failed"}(
                  std::make_exception_ptr(std::runtime_error("bad state"))),
              testing::ExitedWithCode(1), "link task failed: bad state");
  FdCapture log(STDERR_FILENO);
  FatalOnException{"link task failed"}(nullptr);  // a task that ended well: nothing happens
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace vek
