#include "web/client/cancel_signal.h"

#include <utility>

namespace tarnwell::web {

void CancelSignal::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (fn_) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }
}

void CancelSignal::OnCancel(std::function<void()> fn) {
  fn_ = std::move(fn);
  if (cancelled_ && fn_) {
    auto run = std::move(fn_);
    fn_ = nullptr;
    run();
  }
}

}  // namespace tarnwell::web
