/*
 * Pairs a shared mutex with a generation counter: each write holds the mutex shared while a reset
 * holds it exclusively, and the counter tells old writers from new.
 */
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

WriteGate::Closed WriteGate::Close() { return Closed(std::unique_lock(g_gate)); }

void WriteGate::Closed::End() {
  if (!lock_.owns_lock()) return;
  // Raised before the unlock, so writers waiting in Enter() see the new number.
  ++g_generation;
  lock_.unlock();
}

}  // namespace pexa
