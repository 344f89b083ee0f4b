#include "foundation/make_hash.h"

#include <array>
#include <bit>
#include <cstring>

// Shape of both hashes: the state starts from a table entry chosen by the length; each word
// (little-endian) is xor-ed with a constant, multiplied by an odd constant, mixed into the state
// together with a table entry chosen by (word index xor word), and the state is rotated. The
// 0..7 tail bytes fill the low bytes of one more word whose other bytes carry the tail length
// (0x11 for one byte, 0x22 for two, ...; all 0x44 / 0x88 for none), so "ab" and "ab\0" differ.
// A final avalanche spreads every input bit over the whole value.

static_assert(std::endian::native == std::endian::little, "words are read little-endian");

namespace {

constexpr size_t kTable32Size = 1511;
constexpr size_t kTable64Size = 757;

// splitmix64: fills the tables at compile time, so they are the same in every build.
constexpr uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::array<uint32_t, kTable32Size> MakeTable32() {
  std::array<uint32_t, kTable32Size> t{};
  uint64_t s = 0x7477'6B5F'6861'7368ull;
  for (auto& v : t) v = static_cast<uint32_t>(SplitMix(&s) >> 32);
  return t;
}

constexpr std::array<uint64_t, kTable64Size> MakeTable64() {
  std::array<uint64_t, kTable64Size> t{};
  uint64_t s = 0x6861'7368'3634'7477ull;
  for (auto& v : t) v = SplitMix(&s);
  return t;
}

constexpr auto kTable32 = MakeTable32();
constexpr auto kTable64 = MakeTable64();

constexpr uint32_t kXor32 = 0x5BD1E995u;
constexpr uint32_t kMul32 = 0xCC9E2D51u;    // odd
constexpr uint32_t kState32 = 0x1B873593u;  // odd
constexpr uint64_t kXor64 = 0xC6A4A7935BD1E995ull;
constexpr uint64_t kMul64 = 0x87C37B91114253D5ull;    // odd
constexpr uint64_t kState64 = 0x4CF5AD432745937Full;  // odd

inline uint32_t Mix32(uint32_t h, uint32_t w, uint32_t index) {
  w = (w ^ kXor32) * kMul32;
  h ^= w ^ kTable32[(index ^ w) % kTable32Size];
  return std::rotr(h, 7) * kState32;
}

inline uint64_t Mix64(uint64_t h, uint64_t w, uint64_t index) {
  w = (w ^ kXor64) * kMul64;
  h ^= w ^ kTable64[(index ^ w) % kTable64Size];
  return std::rotl(h, 47) * kState64;
}

}  // namespace

uint32_t MakeHash32(const void* bytes, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint32_t h = kTable32[len % kTable32Size];
  size_t words = len / 4;
  for (size_t i = 0; i < words; i++) {
    uint32_t w;
    std::memcpy(&w, p + i * 4, 4);
    h = Mix32(h, w, static_cast<uint32_t>(i));
  }
  size_t tail = len % 4;
  uint32_t w = 0x44444444u;
  if (tail) {
    w = 0x11111111u * static_cast<uint32_t>(tail);
    std::memcpy(&w, p + words * 4, tail);  // low bytes, little-endian
  }
  h = Mix32(h, w, static_cast<uint32_t>(words));
  // Final avalanche (fmix32).
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

uint64_t MakeHash64(const void* bytes, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint64_t h = kTable64[len % kTable64Size];
  size_t words = len / 8;
  for (size_t i = 0; i < words; i++) {
    uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    h = Mix64(h, w, i);
  }
  size_t tail = len % 8;
  uint64_t w = 0x8888888888888888ull;
  if (tail) {
    w = 0x1111111111111111ull * tail;
    std::memcpy(&w, p + words * 8, tail);
  }
  h = Mix64(h, w, words);
  // Final avalanche (fmix64).
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB3FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}
