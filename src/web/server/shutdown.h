#pragma once

// Asks a running server to stop, from any thread (the signal-handling thread): the first request
// drains it (no new connections, the ones open finish what they are doing), a second one ends
// whatever is left at once. Made at start-up, before the server, and kept to the end of the
// process. Thread-safe; the server subscribes while it runs and hears of every step on the thread
// that asks, so its callback only posts work to its own loop.

#include <atomic>
#include <functional>
#include <mutex>

namespace tarnwell::web {

class Shutdown {
 public:
  enum class Stage { kServing, kDraining, kClosing };

  // Moves one stage on (never past kClosing); gives the stage reached.
  Stage Advance();
  // Begins the drain only when serving; false when a drain (or more) has begun already.
  bool DrainIfServing();
  Stage Current() const { return stage_.load(std::memory_order_acquire); }
  bool Draining() const { return Current() != Stage::kServing; }

  // `onStage` is called with the stage reached at every later Advance, and at once when the
  // stage is already past serving. Unsubscribe returns only when no call is running.
  void Subscribe(std::function<void(Stage)> onStage);
  void Unsubscribe();

 private:
  std::mutex mu_;
  std::atomic<Stage> stage_{Stage::kServing};
  std::function<void(Stage)> onStage_;
};

}  // namespace tarnwell::web
