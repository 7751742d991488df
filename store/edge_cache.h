// The edge cache: edges of the trie lately looked up or made, parent node
// offset and child token to the child's node offset, in a table of bounded
// size in front of the child index; and, under a parent no node has, whole
// strings of one-byte tokens (the words of the word-count job) to their end
// node. An edge never changes once made, because a node record never moves,
// so an entry is never stale: it can only be lost when another takes its
// place.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/strings.h"

namespace orrelin {

class EdgeCache {
 public:
  // Holds at most budgetBytes of entries; 0 holds none.
  explicit EdgeCache(size_t budgetBytes);

  // The child of the parent by the token, or -1 when it is not held.
  int32_t Find(int32_t parent, std::string_view token) const;
  // Holds the edge, in place of the oldest of its bucket when that is full.
  void Remember(int32_t parent, std::string_view token, int32_t child);

  // The end node of a string of one-byte tokens held whole, or -1 when it
  // is not held or the string is not of that kind.
  int32_t FindString(TokenView tokens) const;
  // Holds such a string whole with its end node; any other string is not held.
  void RememberString(TokenView tokens, int32_t end);

  // Tokens longer than this are never held: the entry keeps the token's
  // bytes themselves, so that a hit is exact.
  static constexpr size_t kMaxToken = 8;

 private:
  // The parent under which whole strings are held: no node lies at a negative offset.
  static constexpr int32_t kWholeStrings = -2;
  // A string of one-byte tokens, few enough for a key, as its bytes in
  // order in bytes; empty for any other string.
  static std::string_view WholeStringKey(TokenView tokens, char (&bytes)[kMaxToken]);

  // parent 0 marks an empty entry: no record lies inside the header.
  struct Entry {
    int32_t parent;
    int32_t child;
    uint64_t token;
  };
  static constexpr size_t kWays = 4;
  struct alignas(64) Bucket {
    Entry entries[kWays];
  };
  struct Free {
    void operator()(void* memory) const;
  };

  // Sets *key to the token's bytes, zero-padded; false when the token cannot be held.
  static bool Key(std::string_view token, uint64_t* key);
  Bucket* BucketOf(int32_t parent, uint64_t key) const;
  void Allocate(size_t buckets);
  void Grow();
  void Hold(const Entry& entry);

  // The size the table starts at: 4 KiB.
  static constexpr size_t kFirstBuckets = 64;

  std::unique_ptr<void, Free> m_pMemory;
  Bucket* m_pBuckets = nullptr;
  size_t m_nMask = 0;
  size_t m_nMaxBuckets = 0;
  // Edges remembered in all.
  size_t m_nRemembered = 0;
};

}  // namespace orrelin
