/*
 * Checks the helper that stands in for command-line programs: a fake answers with the chosen
 * output and exit status and records how it was called.
 */
#include "fake_tools.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace pexa::testing {
namespace {

TEST(FakeToolsTest, RecordsArgumentsAndEnvironmentAndAnswers) {
  FakeTools tools;
  tools.AddOutput("nmcli", "line one\nline two\n", 3);
  std::string output;
  // The arguments hold a space, an empty string and a quote, which would be split, lost or misread
  // if the fake recorded them carelessly.
  auto result = RunProcess({"nmcli", "-t", "a b", "", "x'y"}, {.env = {{"PEXA_FAKE_PROBE", "42"}}}, &output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "exit status 3");
  EXPECT_EQ(output, "line one\nline two\n");
  auto calls = tools.Calls("nmcli");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-t", "a b", "", "x'y"}));
  EXPECT_EQ(calls[0].env["PEXA_FAKE_PROBE"], "42");
  EXPECT_TRUE(tools.Calls("nmcli-other").empty());
}

TEST(FakeToolsTest, OnlyFakesHidesEveryOtherProgram) {
  FakeTools tools(/*only_fakes=*/true);
  // Even ls is hidden, so a test cannot reach a real program by accident.
  auto missing = RunProcess({"ls"}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "executable file not found: ls");
  tools.Add("ls", "echo fake");
  EXPECT_TRUE(RunProcess({"ls"}, {}).has_value());
  tools.Remove("ls");
  EXPECT_FALSE(RunProcess({"ls"}, {}).has_value());
}

}  // namespace
}  // namespace pexa::testing
