/*
 * Lifts the soft descriptor limit to the hard one and reports both; a refused raise still reports
 * the limits that remain in force, with the reason beside them.
 */
#include "proxy/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

#include "base/error_text.h"

namespace tarnwell::proxy {

namespace {

uint64_t Count(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

}  // namespace

FileLimit RaiseOpenFileLimit() {
  FileLimit out;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.error = ErrnoText(errno);
    // Here both limits stay 0, so callers must look at error before sizing anything.
    return out;
  }
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      rl = raised;
    else
      out.error = ErrnoText(errno);  // a filter that denies the call: keep the soft limit
  }
  out.soft = Count(rl.rlim_cur);
  out.hard = Count(rl.rlim_max);
  return out;
}

}  // namespace tarnwell::proxy
