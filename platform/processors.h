// The logical processors this process may run on. A cpuset or a taskset may allow fewer
// processors than the machine has, and pinning a thread outside that set fails, so work is
// spread over the allowed ones only. Safe from any thread.
#pragma once

#include <vector>

namespace plat {

// Numbers of the allowed processors, ascending, at most the first 256 below 256 (the
// coordination table keeps one use count per processor number 0-255). Never empty: when the
// set cannot be read, processor 0 alone.
std::vector<int> AllowedProcessors();

}  // namespace plat
