#include "web/server/shutdown.h"

#include <utility>

namespace tarnwell::web {

Shutdown::Stage Shutdown::Advance() {
  std::lock_guard lock(mu_);
  Stage next = stage_.load() == Stage::kServing ? Stage::kDraining : Stage::kClosing;
  stage_.store(next, std::memory_order_release);
  if (onStage_) onStage_(next);
  return next;
}

bool Shutdown::DrainIfServing() {
  std::lock_guard lock(mu_);
  if (stage_.load() != Stage::kServing) return false;
  stage_.store(Stage::kDraining, std::memory_order_release);
  if (onStage_) onStage_(Stage::kDraining);
  return true;
}

void Shutdown::Subscribe(std::function<void(Stage)> onStage) {
  std::lock_guard lock(mu_);
  onStage_ = std::move(onStage);
  const Stage now = stage_.load();
  if (now != Stage::kServing && onStage_) onStage_(now);
}

void Shutdown::Unsubscribe() {
  std::lock_guard lock(mu_);
  onStage_ = nullptr;
}

}  // namespace tarnwell::web
