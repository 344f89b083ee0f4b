// The engine of test-write jobs: instead of a read side, a generator makes directories and
// files of a given size out of nothing (with a pattern that tells each word's place) and feeds
// them through the request ring to the ordinary write side; in read mode it reads back, from
// the disk, the files an earlier write test left. The job's text (engine/test_text.h) stands in
// place of its first source; the destination is the directory tested.
#pragma once

#include <memory>

#include "engine/tarnwick.h"

std::unique_ptr<Tarnwick> MakeTestWriteEngine();
