// The engine that deletes: a Delete job's main thread walks each source and removes it (with
// what it holds), optionally wiping file contents and names first (engine/wipe.h), through
// TreeDeleter (engine/tree_delete.h). It has no write thread and no request ring.
#pragma once

#include <memory>

#include "engine/tarnwick.h"

std::unique_ptr<Tarnwick> MakeDeleteEngine();
