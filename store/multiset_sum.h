// A sum over a multiset of numbers of a hash keyed afresh for every use: two
// multisets with one sum are the same but for a chance of 2^-64, which no
// file can raise, as its bytes cannot know the key. The walks prove with it
// that the records they reached take every byte of the file once.
#pragma once

#include <cstdint>
#include <random>

namespace orrelin {

class MultisetSum {
 public:
  explicit MultisetSum(uint64_t key) : m_key(key) {}

  void Add(int64_t x) { m_sum += Hash(x); }
  void Remove(int64_t x) { m_sum -= Hash(x); }
  uint64_t sum() const { return m_sum; }
  uint64_t key() const { return m_key; }
  // Takes in a sum over another multiset of the same key: the sum of their union.
  void Add(const MultisetSum& other) { m_sum += other.m_sum; }

  // A key from the system's source of randomness.
  static uint64_t FreshKey() {
    std::random_device device;
    return (uint64_t{device()} << 32 | device()) * 0x9e3779b97f4a7c15ull;
  }

 private:
  uint64_t Hash(int64_t x) const {
    uint64_t z = static_cast<uint64_t>(x) + m_key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  uint64_t m_key;
  uint64_t m_sum = 0;
};

// The records a walk reached, by their bounds: they take every byte of
// [begin, end) exactly once when, as multisets, their starts and `end` are
// their ends and `begin`, each record ending where another begins. Sizes
// that add up alone would let records overlap with a gap elsewhere.
class RecordBounds {
 public:
  explicit RecordBounds(uint64_t key) : m_bounds(key) {}

  void Reach(int64_t start, int64_t size) {
    m_bounds.Add(start);
    m_bounds.Remove(start + size);
  }
  uint64_t key() const { return m_bounds.key(); }
  // Takes in the records of another of the same key.
  void Add(const RecordBounds& other) { m_bounds.Add(other.m_bounds); }
  bool Tile(int64_t begin, int64_t end) const {
    MultisetSum tiled = m_bounds;
    tiled.Remove(begin);
    tiled.Add(end);
    return tiled.sum() == 0;
  }

 private:
  MultisetSum m_bounds;  // starts added, ends removed
};

}  // namespace orrelin
