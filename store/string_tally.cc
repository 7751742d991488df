#include "store/string_tally.h"

#include <new>
#include <optional>

namespace orrelin {

namespace {

constexpr uint32_t kEmpty = UINT32_MAX;
// The slots of an empty tally's table.
constexpr size_t kFirstSlots = 1024;

size_t Hash(std::string_view key) { return std::hash<std::string_view>()(key) * 0x9e3779b97f4a7c15ull; }

}  // namespace

StringTally::StringTally() { table_.assign(kFirstSlots, kEmpty); }

bool StringTally::Add(TokenView tokens, int32_t count) {
  key_.assign(1, '\1');
  if (const std::optional<std::string_view> word = tokens.Word()) {
    // A word's key is its text: no token is taken apart.
    key_ += *word;
  } else {
    for (std::string_view token : tokens) {
      if (token.size() != 1) {
        key_.assign(1, '\0');
        for (std::string_view t : tokens) {
          key_ += t;
          key_ += '\0';
        }
        break;
      }
      key_ += token[0];
    }
  }
  const size_t mask = table_.size() - 1;
  size_t i = Hash(key_) & mask;
  for (; table_[i] != kEmpty; i = (i + 1) & mask) {
    Entry& e = entries_[table_[i]];
    if (Key(e) == key_) {
      if (e.sum == 0) ++e.zeros;
      e.sum = static_cast<int32_t>(static_cast<int64_t>(e.sum) + count);
      return false;
    }
  }
  if (keys_.size() + key_.size() > UINT32_MAX || entries_.size() >= kEmpty - 1) throw std::bad_alloc();
  table_[i] = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key_.size()), count, 1});
  keys_ += key_;
  if (entries_.size() * 2 > table_.size()) Grow();
  return true;
}

void StringTally::Grow() {
  std::vector<uint32_t> table(table_.size() * 2, kEmpty);
  const size_t mask = table.size() - 1;
  for (uint32_t id = 0; id < entries_.size(); ++id) {
    size_t i = Hash(Key(entries_[id])) & mask;
    while (table[i] != kEmpty) i = (i + 1) & mask;
    table[i] = id;
  }
  table_.swap(table);
}

void StringTally::ForEachLine(const std::function<void(const TokenList& tokens, int32_t count)>& visit) const {
  TokenList tokens;
  for (const Entry& e : entries_) {
    tokens.clear();
    const std::string_view key = Key(e);
    if (key[0] == '\1') {
      for (char byte : key.substr(1)) tokens.emplace_back(1, byte);
    }
    for (size_t at = 1; key[0] == '\0' && at < key.size();) {
      const size_t end = key.find('\0', at);
      tokens.emplace_back(key.substr(at, end - at));
      at = end + 1;
    }
    for (uint32_t z = 1; z < e.zeros; ++z) visit(tokens, 0);
    visit(tokens, e.sum);
  }
}

size_t StringTally::MemoryUsed() const {
  return keys_.capacity() + entries_.capacity() * sizeof(Entry) + table_.capacity() * sizeof(uint32_t);
}

void StringTally::Clear() {
  keys_ = {};
  entries_ = {};
  table_.assign(kFirstSlots, kEmpty);
}

}  // namespace orrelin
