#include "store/edge_cache.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orrelin {

void EdgeCache::Free::operator()(void* memory) const { std::free(memory); }

EdgeCache::EdgeCache(size_t budgetBytes) {
  size_t count = budgetBytes / sizeof(Bucket);
  if (count == 0) return;
  count = std::bit_floor(count);
  // calloc takes a large block zeroed from the system, which gives it memory
  // page by page as it is touched: a small dictionary costs little of the budget.
  memory_.reset(std::calloc(count + 1, sizeof(Bucket)));
  if (!memory_) throw std::bad_alloc();
  uintptr_t at = reinterpret_cast<uintptr_t>(memory_.get());
  buckets_ = reinterpret_cast<Bucket*>((at + alignof(Bucket) - 1) & ~uintptr_t{alignof(Bucket) - 1});
  mask_ = count - 1;
}

bool EdgeCache::Key(std::string_view token, uint64_t* key) {
  // A NUL inside the token would make two tokens one key.
  if (token.size() > kMaxToken) return false;
  for (char byte : token) {
    if (byte == '\0') return false;
  }
  *key = 0;
  std::memcpy(key, token.data(), token.size());
  return true;
}

EdgeCache::Bucket* EdgeCache::BucketOf(int32_t parent, uint64_t key) const {
  uint64_t h = (key ^ (static_cast<uint64_t>(static_cast<uint32_t>(parent)) << 32 | static_cast<uint32_t>(parent))) *
               0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return &buckets_[h & mask_];
}

int32_t EdgeCache::Find(int32_t parent, std::string_view token) const {
  uint64_t key;
  if (!buckets_ || !Key(token, &key)) return -1;
  for (const Entry& e : BucketOf(parent, key)->entries) {
    if (e.parent == parent && e.token == key) return e.child;
  }
  return -1;
}

void EdgeCache::Remember(int32_t parent, std::string_view token, int32_t child) {
  uint64_t key;
  if (!buckets_ || !Key(token, &key)) return;
  Entry* entries = BucketOf(parent, key)->entries;
  // Newest first: the entry pushed off the end is the oldest.
  std::memmove(entries + 1, entries, (kWays - 1) * sizeof(Entry));
  entries[0] = Entry{parent, child, key};
}

}  // namespace orrelin
