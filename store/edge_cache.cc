#include "store/edge_cache.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orrelin {

void EdgeCache::Free::operator()(void* memory) const { std::free(memory); }

EdgeCache::EdgeCache(size_t budgetBytes) {
  const size_t most = budgetBytes / sizeof(Bucket);
  if (most == 0) return;
  m_nMaxBuckets = std::bit_floor(most);
  Allocate(std::min(m_nMaxBuckets, kFirstBuckets));
}

void EdgeCache::Allocate(size_t count) {
  m_pMemory.reset(std::calloc(count + 1, sizeof(Bucket)));
  if (!m_pMemory) throw std::bad_alloc();
  uintptr_t at = reinterpret_cast<uintptr_t>(m_pMemory.get());
  m_pBuckets = reinterpret_cast<Bucket*>((at + alignof(Bucket) - 1) & ~uintptr_t{alignof(Bucket) - 1});
  m_nMask = count - 1;
}

void EdgeCache::Grow() {
  // Twice the buckets, with every edge held taken along, oldest first in
  // each bucket so that the newest stay in front.
  std::unique_ptr<void, Free> oldMemory = std::move(m_pMemory);
  const Bucket* old = m_pBuckets;
  const size_t oldCount = m_nMask + 1;
  Allocate(oldCount * 2);
  for (size_t b = 0; b < oldCount; ++b) {
    for (size_t w = kWays; w-- > 0;) {
      const Entry& e = old[b].entries[w];
      if (e.parent != 0) Hold(e);
    }
  }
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
  return &m_pBuckets[h & m_nMask];
}

int32_t EdgeCache::Find(int32_t parent, std::string_view token) const {
  uint64_t key;
  if (!m_pBuckets || !Key(token, &key)) return -1;
  for (const Entry& e : BucketOf(parent, key)->entries) {
    if (e.parent == parent && e.token == key) return e.child;
  }
  return -1;
}

void EdgeCache::Remember(int32_t parent, std::string_view token, int32_t child) {
  uint64_t key;
  if (!m_pBuckets || !Key(token, &key)) return;
  // The table starts small and doubles once it has been given edges for
  // half its entries, up to its budget: a small dictionary costs a small table.
  if (++m_nRemembered > (m_nMask + 1) * kWays / 2 && m_nMask + 1 < m_nMaxBuckets) Grow();
  Hold(Entry{parent, child, key});
}

std::string_view EdgeCache::WholeStringKey(TokenView tokens, char (&bytes)[kMaxToken]) {
  if (tokens.empty() || tokens.size() > kMaxToken) return {};
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() != 1) return {};
    bytes[i] = tokens[i][0];
  }
  return std::string_view(bytes, tokens.size());
}

int32_t EdgeCache::FindString(TokenView tokens) const {
  char bytes[kMaxToken];
  const std::string_view key = WholeStringKey(tokens, bytes);
  return key.empty() ? -1 : Find(kWholeStrings, key);
}

void EdgeCache::RememberString(TokenView tokens, int32_t end) {
  char bytes[kMaxToken];
  const std::string_view key = WholeStringKey(tokens, bytes);
  if (!key.empty()) Remember(kWholeStrings, key, end);
}

void EdgeCache::Hold(const Entry& entry) {
  Entry* entries = BucketOf(entry.parent, entry.token)->entries;
  // Newest first: the entry pushed off the end is the oldest.
  std::memmove(entries + 1, entries, (kWays - 1) * sizeof(Entry));
  entries[0] = entry;
}

}  // namespace orrelin
