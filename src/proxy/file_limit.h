#pragma once

// The process's limit on open files. A stock system starts services with a soft limit of 1024,
// far below what a proxy holding three descriptors per client needs; the hard limit is what the
// administrator allows. Raised at start, before anything is sized from it.

#include <cstdint>
#include <string>

namespace tarnwell::proxy {

struct FileLimit {
  uint64_t soft = 0;  // in effect after the call; UINT64_MAX for no limit
  uint64_t hard = 0;
  std::string error;  // why the soft limit could not be raised, empty when it was or need not be
};

// Raises the soft RLIMIT_NOFILE to the hard limit and gives the limits in effect.
FileLimit RaiseOpenFileLimit();

}  // namespace tarnwell::proxy
