#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace pexa {

// Keeps the program's state files from being written by work that a factory reset has made
// stale. Objects that write state take the generation when they are made; each write runs under
// a Write, which holds a reset off while it runs and refuses when a reset has come between.
// Process-wide: the reset and the writers need not know each other.
class WriteGate {
 public:
  // The generation writers made now belong to.
  static std::uint64_t Generation();

  class Write {
   public:
    explicit operator bool() const { return open_; }

   private:
    friend class WriteGate;
    Write(std::shared_lock<std::shared_mutex> lock, bool open) : lock_(std::move(lock)), open_(open) {}
    std::shared_lock<std::shared_mutex> lock_;
    bool open_;
  };
  // Holds the gate open for one write by a writer of `generation`; false (write nothing) when
  // a reset has ended that generation.
  static Write Enter(std::uint64_t generation);

  // Holds writes off from Close() until it goes. Only End() ends the generation, so the writes
  // held off are refused afterwards; without it (a reset that failed) they go on as before.
  class Closed {
   public:
    void End();

   private:
    friend class WriteGate;
    explicit Closed(std::unique_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::shared_mutex> lock_;
  };
  // Waits for the writes under way, then holds new ones off.
  static Closed Close();
};

}  // namespace pexa
