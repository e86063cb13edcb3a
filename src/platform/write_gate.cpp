#include "platform/write_gate.h"

#include <atomic>

namespace pexa {
namespace {

std::shared_mutex g_gate;  // shared by each write, exclusive for a reset
std::atomic<std::uint64_t> g_generation{1};

}  // namespace

std::uint64_t WriteGate::Generation() { return g_generation.load(); }

WriteGate::Write WriteGate::Enter(std::uint64_t generation) {
  std::shared_lock lock(g_gate);
  return Write(std::move(lock), generation == g_generation.load());
}

std::unique_lock<std::shared_mutex> WriteGate::Close() {
  std::unique_lock lock(g_gate);
  ++g_generation;
  return lock;
}

}  // namespace pexa
