#include "store/string_tally.h"

#include <bit>
#include <cstring>
#include <new>
#include <optional>

namespace orrelin {

namespace {

constexpr uint64_t kEmpty = UINT64_MAX;
constexpr uint64_t kTag = ~uint64_t{UINT32_MAX};
// The places of an empty tally's table, 2^10: its first place is a hash's top ten bits.
constexpr size_t kFirstSlots = 1024;
constexpr size_t kFirstShift = 64 - 10;

// A key is mostly a word of a few bytes: eight at a time, each eight
// multiplied in, and the last mixed into the top bits, which choose the
// place.
uint64_t Hash(std::string_view key) {
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ull;
  uint64_t hash = key.size() * kOdd;
  size_t at = 0;
  for (; at + 8 <= key.size(); at += 8) {
    uint64_t eight;
    std::memcpy(&eight, key.data() + at, 8);
    hash = (std::rotl(hash, 23) ^ eight) * kOdd;
  }
  uint64_t rest = 0;
  std::memcpy(&rest, key.data() + at, key.size() - at);
  hash = (std::rotl(hash, 23) ^ rest) * kOdd;
  hash ^= hash >> 31;
  return hash * 0xbf58476d1ce4e5b9ull;
}

}  // namespace

StringTally::StringTally() { Clear(); }

uint32_t StringTally::Get(size_t at) const {
  uint32_t value;
  std::memcpy(&value, entries_.data() + at, sizeof value);
  return value;
}

void StringTally::Put(size_t at, uint32_t value) { std::memcpy(entries_.data() + at, &value, sizeof value); }

void StringTally::Add(TokenView tokens, int32_t count) {
  const size_t keyStart = waitingKeys_.size();
  waitingKeys_ += '\1';
  if (const std::optional<std::string_view> word = tokens.Word()) {
    // A word's key is its text: no token is taken apart.
    waitingKeys_ += *word;
  } else {
    for (std::string_view token : tokens) {
      if (token.size() != 1) {
        waitingKeys_.resize(keyStart);
        waitingKeys_ += '\0';
        for (std::string_view t : tokens) {
          waitingKeys_ += t;
          waitingKeys_ += '\0';
        }
        break;
      }
      waitingKeys_ += token[0];
    }
  }
  const uint64_t hash = Hash(std::string_view(waitingKeys_).substr(keyStart));
  __builtin_prefetch(&table_[static_cast<size_t>(hash >> shift_)]);
  waiting_[waitingLines_++] = Waiting{hash, waitingKeys_.size(), count, tokens.size()};
  if (waitingLines_ == kWindow) Settle();
}

void StringTally::Settle() {
  // The places have come in while the window filled: the entries they
  // point to are fetched together, before the first is read.
  for (size_t w = 0; w < waitingLines_; ++w) {
    const uint64_t place = table_[static_cast<size_t>(waiting_[w].hash >> shift_)];
    if (place != kEmpty) __builtin_prefetch(entries_.data() + (place & UINT32_MAX));
  }
  size_t keyStart = 0;
  for (size_t w = 0; w < waitingLines_; ++w) {
    const Waiting& line = waiting_[w];
    Tally(std::string_view(waitingKeys_).substr(keyStart, line.keyEnd - keyStart), line.hash, line.count, line.tokens);
    keyStart = line.keyEnd;
  }
  waitingLines_ = 0;
  waitingKeys_.clear();
}

void StringTally::Tally(std::string_view key, uint64_t hash, int32_t count, size_t tokens) {
  const uint64_t tag = hash & kTag;
  const size_t mask = table_.size() - 1;
  size_t i = static_cast<size_t>(hash >> shift_);
  for (; table_[i] != kEmpty; i = (i + 1) & mask) {
    if ((table_[i] & kTag) != tag) continue;
    const size_t entry = static_cast<size_t>(table_[i] & UINT32_MAX);
    if (Key(entry) != key) continue;
    const int32_t sum = static_cast<int32_t>(Get(entry + kSum));
    if (sum == 0) Put(entry + kZeros, Get(entry + kZeros) + 1);
    Put(entry + kSum, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(sum) + count)));
    return;
  }
  // An entry's offset is 32 bits, and no offset is all ones, which would read as an empty place.
  const size_t entry = entries_.size();
  if (entry + kHead + key.size() >= UINT32_MAX) throw std::bad_alloc();
  table_[i] = tag | entry;
  entries_.resize(entry + kHead);
  Put(entry + kSum, static_cast<uint32_t>(count));
  Put(entry + kZeros, 1);
  Put(entry + kLength, static_cast<uint32_t>(key.size()));
  entries_ += key;
  tokens_ += static_cast<int64_t>(tokens);
  if (tokens > 0) ++nonEmpty_;
  if (++strings_ * 2 > table_.size()) Grow();
}

void StringTally::Grow() {
  // A place's tag holds the top 32 bits of its hash, enough for a table of
  // up to 2^32 places, which the 32-bit offsets never need.
  if (shift_ <= 32) throw std::bad_alloc();
  --shift_;
  std::vector<uint64_t> table(table_.size() * 2, kEmpty);
  const size_t mask = table.size() - 1;
  for (const uint64_t place : table_) {
    if (place == kEmpty) continue;
    size_t i = static_cast<size_t>((place >> 32) >> (shift_ - 32));
    while (table[i] != kEmpty) i = (i + 1) & mask;
    table[i] = place;
  }
  table_.swap(table);
}

void StringTally::ForEachLine(const std::function<void(TokenView tokens, int32_t count)>& visit) {
  Settle();
  std::vector<TokenSpan> spans;
  for (size_t entry = 0; entry < entries_.size(); entry += kHead + Get(entry + kLength)) {
    const std::string_view key = Key(entry);
    TokenView tokens = TokenView::Bytes(key.substr(1));
    if (key[0] == '\0') {
      spans.clear();
      for (size_t at = 1; at < key.size();) {
        const size_t end = key.find('\0', at);
        spans.push_back(TokenSpan{static_cast<uint32_t>(at), static_cast<uint32_t>(end)});
        at = end + 1;
      }
      tokens = TokenView(key, spans);
    }
    const uint32_t zeros = Get(entry + kZeros);
    for (uint32_t z = 1; z < zeros; ++z) visit(tokens, 0);
    visit(tokens, static_cast<int32_t>(Get(entry + kSum)));
  }
}

size_t StringTally::strings() {
  Settle();
  return strings_;
}

size_t StringTally::nonEmptyStrings() {
  Settle();
  return nonEmpty_;
}

int64_t StringTally::tokens() {
  Settle();
  return tokens_;
}

size_t StringTally::MemoryUsed() const {
  return entries_.capacity() + table_.capacity() * sizeof(uint64_t) + waitingKeys_.capacity();
}

void StringTally::Clear() {
  entries_ = {};
  strings_ = 0;
  nonEmpty_ = 0;
  tokens_ = 0;
  table_.assign(kFirstSlots, kEmpty);
  shift_ = kFirstShift;
  waitingLines_ = 0;
  waitingKeys_.clear();
}

}  // namespace orrelin
