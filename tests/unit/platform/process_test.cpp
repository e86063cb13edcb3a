#include "platform/process.h"

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "test_support.h"

namespace pexa {
namespace {

using testing::FakeTools;

// Each case runs one command line against a set of fake programs and checks what came back.
TEST(RunProcessTest, EachCommandLineRunsWithoutAShellAndReportsItsOutcome) {
  FakeTools tools;
  tools.Add("show-args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  tools.Add("ls", "echo fake ls");  // found before the real one
  tools.Add("fail", "echo partial; exit 3");
  tools.Add("die", "echo dying; kill -KILL $$");
  tools.Add("both", "echo out; echo err >&2");
  tools.Add("show-env", R"(echo "probe=${PEXA_PROBE-unset} gone=${PEXA_PROBE_GONE-unset}")");
  tools.Add("echo-stdin", "cat");
  testing::WriteTextFile(tools.Dir() + "/not-executable", "#!/bin/sh\necho ran\n", 0644);
  testing::ScopedEnv gone("PEXA_PROBE_GONE", "here");
  const std::string big(1 << 20, 'x');  // more than a pipe holds: input and output must interleave

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProcessOptions options;
    std::string output;  // on success, or the output kept on failure
    std::string error;   // empty: success
    int code = 0;        // the error's code
  };
  const Case cases[] = {
      {"arguments reach the program untouched, no shell",
       {"show-args", "a b", "", "it's", "\"q\"", "$HOME", "*", "a\nb"},
       {},
       "[a b]\n[]\n[it's]\n[\"q\"]\n[$HOME]\n[*]\n[a\nb]\n"},
      {"no arguments", {"show-args"}, {}, ""},
      {"PATH order decides", {"ls"}, {}, "fake ls\n"},
      {"a path with a slash is taken as it is", {"/bin/echo", "x"}, {}, "x\n"},
      {"missing program", {"no-such-program-7"}, {}, "", "executable file not found: no-such-program-7"},
      {"missing path", {"./no/such/program"}, {}, "", "executable file not found: ./no/such/program"},
      {"a file without the execute bit is not a program",
       {"not-executable"},
       {},
       "",
       "executable file not found: not-executable"},
      {"empty command line", {}, {}, "", "no command"},
      {"exit status is the error and its code", {"fail"}, {}, "partial\n", "exit status 3", 3},
      {"killed by a signal", {"die"}, {}, "dying\n", "signal: Killed", 128 + 9},
      {"standard error is dropped", {"both"}, {}, "out\n"},
      {"standard error combined", {"both"}, {.combine_output = true}, "out\nerr\n"},
      {"environment as inherited", {"show-env"}, {}, "probe=unset gone=here\n"},
      {"environment set and removed",
       {"show-env"},
       {.env = {{"PEXA_PROBE", "a b=c"}, {"PEXA_PROBE_GONE", std::nullopt}}},
       "probe=a b=c gone=unset\n"},
      {"standard input", {"echo-stdin"}, {.input = "line 1\nline 2"}, "line 1\nline 2"},
      {"no input reads as empty", {"echo-stdin"}, {}, ""},
      {"large input and output", {"echo-stdin"}, {.input = big}, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string kept;
    auto result = RunProcess(c.argv, c.options, &kept);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->exit_status, 0);
      EXPECT_TRUE(result->output == c.output)
          << "output of " << result->output.size() << " bytes: " << result->output.substr(0, 200);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(kept, c.output);
    }
  }
  // The fakes saw the environment the options gave.
  auto calls = tools.Calls("show-env");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].env["PEXA_PROBE"], "a b=c");
  EXPECT_FALSE(calls[1].env.contains("PEXA_PROBE_GONE"));
}

TEST(RunProcessTest, LookPathFollowsPathAndItsEmptyElements) {
  FakeTools tools(/*only_fakes=*/true);
  tools.Add("tool", "true");
  EXPECT_EQ(LookPath("tool").value_or(""), tools.Dir() + "/tool");
  EXPECT_EQ(LookPath("ls").error().message, "executable file not found: ls");
  // An empty element stands for the working directory.
  testing::TempWorkDir here;
  testing::WriteTextFile("local-tool", "#!/bin/sh\n", 0755);
  EXPECT_FALSE(LookPath("local-tool"));
  testing::ScopedEnv path("PATH", (tools.Dir() + ":").c_str());
  EXPECT_EQ(LookPath("local-tool").value_or(""), "./local-tool");
}

TEST(RunProcessTest, ChildrenInheritOnlyTheStandardThree) {
  // Descriptors another library opened without close-on-exec, a socket among them.
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  // The shell lists its own descriptors (the listing runs in a child of it).
  auto result = RunProcess({"sh", "-c", "ls /proc/$$/fd; true"});
  ::close(file);
  ::close(sock);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->output, "0\n1\n2\n");
}

}  // namespace
}  // namespace pexa
