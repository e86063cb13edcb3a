#pragma once

#include <functional>

namespace pexa::testing {

// Runs fn in a forked child in which no thread or process can be started (clone fails with EAGAIN,
// as when the system is out of threads) and gives fn's result as the child's exit status: 122 when
// fn threw, -1 when the child did not exit (a crash). fn must not use gtest assertions: only its
// result reaches the test.
int RunWithoutNewThreads(const std::function<int()>& fn);

}  // namespace pexa::testing
