// The default number of workers follows the processors the process may run on, not the machine's.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "base/cpu_count.h"
#include "proxy/proxy.h"

namespace tarnwell::proxy {
namespace {

// Runs `f` on a thread of its own limited to `cpus` processors (the first ones it may use now).
template <typename F>
void OnCpus(int cpus, F f) {
  std::thread t([&] {
    cpu_set_t allowed, some;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    f(CPU_COUNT(&some));
  });
  t.join();
}

TEST(WorkerCountTest, DefaultIsHalfTheProcessorsTheProcessMayUse) {
  OnCpus(1, [](int cpus) {
    EXPECT_EQ(UsableCpuCount(), static_cast<unsigned>(cpus));
    EXPECT_EQ(WorkerCount(ServeOptions{}), 1u);
  });
  OnCpus(3, [](int cpus) {
    EXPECT_EQ(UsableCpuCount(), static_cast<unsigned>(cpus));
    EXPECT_EQ(WorkerCount(ServeOptions{}), static_cast<std::size_t>((cpus + 1) / 2));
  });
  ServeOptions set;
  set.threads = 5;
  OnCpus(1, [&](int) { EXPECT_EQ(WorkerCount(set), 5u); });
}

}  // namespace
}  // namespace tarnwell::proxy
