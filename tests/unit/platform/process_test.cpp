#include "platform/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pexa {
namespace {

TEST(RunProcess, ChildrenInheritOnlyTheStandardThree) {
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
