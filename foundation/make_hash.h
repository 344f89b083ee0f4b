// Hash functions for table keys and for names that the instances of one build share.
//
// Both are fixed functions of the bytes: no per-run seed, so every process of one build
// computes the same value (two instances derive the same lock name from the same INI path).
// Values are never stored in files: they may change between builds. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t MakeHash32(const void* bytes, size_t len);
uint64_t MakeHash64(const void* bytes, size_t len);
