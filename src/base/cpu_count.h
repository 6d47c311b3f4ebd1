#pragma once

// The processors this process may run on: its CPU affinity (taskset, a service's CPUAffinity=, a
// container's cpuset), not every processor of the machine, so that a default count of workers
// follows what the process is given.

#include <sched.h>

#include <thread>

namespace tarnwell {

inline unsigned UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace tarnwell
