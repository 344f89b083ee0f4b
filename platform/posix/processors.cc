#include "platform/processors.h"

#include <errno.h>
#include <sched.h>

namespace plat {

std::vector<int> AllowedProcessors() {
  std::vector<int> cpus;
  // The kernel refuses a mask shorter than its own processor count: grow until it fits.
  for (int n = 1024; n <= 65536; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      for (int c = 0; c < n && c < 256; ++c) {
        if (CPU_ISSET_S(c, bytes, set)) cpus.push_back(c);
      }
      CPU_FREE(set);
      break;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

}  // namespace plat
