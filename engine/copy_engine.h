// The engine that copies: the engine core with the read side and the write side of the data
// path plugged into its main and write threads.
#pragma once

#include <memory>

#include "engine/tarnwick.h"

std::unique_ptr<Tarnwick> MakeCopyEngine();
