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

}  // namespace orrelin
