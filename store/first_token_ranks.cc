/*
 * Gathers the tokens noted with string numbers and works out, for each distinct token, its rank in
 * token order, its first string and how many strings have it. Note collects tokens in memory and,
 * at the budget, WriteTokenRun spills them as a sorted run with duplicates folded. Finish merges
 * the runs into the vocabulary, numbering tokens as they come out, and files each rank and count
 * under the token's first string. The two ForEach methods then read these results back, so they
 * belong after Finish, and Note before it.
 */
#include "store/first_token_ranks.h"

#include <algorithm>
#include <queue>

#include "store/coding.h"

namespace orrelin {

namespace {

// A token run's entry, and the vocabulary's: the token's length (4), its
// bytes, its first string (4) and its number of strings (4).
struct TokenEntry {
  std::string token;
  uint32_t first = 0;
  uint32_t strings = 0;
};

void AppendTokenEntry(TemporaryStream& stream, std::string_view token, uint32_t first, uint32_t strings) {
  unsigned char field[4];
  EncodeFixed32(field, static_cast<int32_t>(token.size()));
  stream.Append(field, 4);
  stream.Append(token.data(), token.size());
  unsigned char tail[8];
  // The casts keep the bits, and ReadTokenEntry casts back to unsigned, so a number such as
  // 3000000000 survives the signed field.
  EncodeFixed32(tail, static_cast<int32_t>(first));
  EncodeFixed32(tail + 4, static_cast<int32_t>(strings));
  stream.Append(tail, 8);
}

// False at the end of the reader's range, which is how the merge learns that a run is used up.
bool ReadTokenEntry(TemporaryStream::Reader& reader, TokenEntry& entry) {
  unsigned char field[8];
  if (!reader.Read(field, 4)) return false;
  entry.token.resize(static_cast<uint32_t>(DecodeFixed32(field)));
  if (!reader.Read(entry.token.data(), entry.token.size()) || !reader.Read(field, 8)) return false;
  entry.first = static_cast<uint32_t>(DecodeFixed32(field));
  entry.strings = static_cast<uint32_t>(DecodeFixed32(field + 4));
  return true;
}

uint32_t At(const std::string& bytes, size_t offset) {
  return static_cast<uint32_t>(DecodeFixed32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset));
}

}  // namespace

FirstTokenRanks::FirstTokenRanks(FileSystem& fs, CString dictFile, size_t memoryBytes)
    : fs_(fs),
      dictFile_(std::move(dictFile)),
      memoryBytes_(std::max<size_t>(memoryBytes, 1)),
      firstStrings_(fs, dictFile_ + ".first-strings", memoryBytes_) {}

FirstTokenRanks::~FirstTokenRanks() = default;

// Strings must be noted in increasing number: the run sort and the merge both take the earliest
// noted as a token's first string.
void FirstTokenRanks::Note(uint32_t string, std::string_view token) {
  uint64_t prefix = 0;
  // The first byte goes highest, so comparing numbers compares bytes: "ab" gives
  // 0x6162000000000000. The unsigned cast keeps bytes from 0x80 up from sorting as negative.
  for (size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < token.size() ? static_cast<unsigned char>(token[i]) : 0);
  starts_.emplace_back(prefix, static_cast<uint32_t>(gathered_.size()));
  unsigned char head[8];
  EncodeFixed32(head, static_cast<int32_t>(string));
  EncodeFixed32(head + 4, static_cast<int32_t>(token.size()));
  gathered_.append(reinterpret_cast<const char*>(head), 8);
  gathered_.append(token);
  // Checked after the append, so a token larger than the whole budget is still taken.
  if (gathered_.size() + starts_.size() * sizeof(starts_[0]) >= memoryBytes_) WriteTokenRun();
}

void FirstTokenRanks::WriteTokenRun() {
  if (starts_.empty()) return;
  // The views point into gathered_, which must stay unchanged until the run is written.
  auto tokenAt = [this](uint32_t start) { return std::string_view(gathered_).substr(start + 8, At(gathered_, start + 4)); };
  // Of equal tokens, the one noted first begins before the others: the
  // first of them is its first string. Equal prefixes may still hide a NUL
  // against a shorter token, so the tokens decide then.
  std::sort(starts_.begin(), starts_.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const int c = CompareTokens(tokenAt(a.second), tokenAt(b.second));
    return c != 0 ? c < 0 : a.second < b.second;
  });
  if (!tokenRuns_) tokenRuns_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".first-tokens");
  const int64_t from = tokenRuns_->length();
  for (size_t i = 0; i < starts_.size();) {
    const std::string_view token = tokenAt(starts_[i].second);
    const uint32_t first = At(gathered_, starts_[i].second);
    size_t j = i + 1;
    while (j < starts_.size() && starts_[j].first == starts_[i].first && tokenAt(starts_[j].second) == token) ++j;
    // A token noted for strings 3, 7 and 9 becomes one entry with first 3 and count 3.
    AppendTokenEntry(*tokenRuns_, token, first, static_cast<uint32_t>(j - i));
    i = j;
  }
  tokenRunList_.push_back(Run{from, tokenRuns_->length()});
  gathered_.clear();
  starts_.clear();
}

void FirstTokenRanks::Finish() {
  WriteTokenRun();
  // Swapping with an empty temporary gives the memory back before the merge, where clear() may
  // keep it.
  std::string().swap(gathered_);
  decltype(starts_)().swap(starts_);
  vocabulary_ = std::make_unique<TemporaryStream>(fs_, dictFile_ + ".vocabulary");
  // The runs merged by a heap of their next tokens; runs hold strings in
  // increasing number, so of equal tokens the earlier run's comes first.
  std::vector<TemporaryStream::Reader> readers;
  std::vector<TokenEntry> heads(tokenRunList_.size());
  readers.reserve(tokenRunList_.size());
  // priority_queue keeps the greatest on top, so the order is reversed to bring up the smallest
  // token.
  auto later = [&](size_t a, size_t b) {
    const int c = CompareTokens(heads[a].token, heads[b].token);
    return c != 0 ? c > 0 : a > b;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> order(later);
  for (size_t r = 0; r < tokenRunList_.size(); ++r) {
    readers.emplace_back(*tokenRuns_, tokenRunList_[r].from, tokenRunList_[r].to);
    if (ReadTokenEntry(readers[r], heads[r])) order.push(r);
  }
  TokenEntry merged;
  bool any = false;
  auto emit = [&] {
    AppendTokenEntry(*vocabulary_, merged.token, merged.first, merged.strings);
    unsigned char entry[8];
    // The rank is the entry's position in the vocabulary, which is why ForEachToken can count
    // ranks instead of reading them.
    EncodeFixed32(entry, static_cast<int32_t>(tokens_++));
    EncodeFixed32(entry + 4, static_cast<int32_t>(merged.strings));
    firstStrings_.Add(merged.first, std::string_view(reinterpret_cast<const char*>(entry), 8));
  };
  while (!order.empty()) {
    const size_t r = order.top();
    order.pop();
    // Entries with first 3, count 3 and first 12, count 2 merge to first 3, count 5.
    if (any && merged.token == heads[r].token) {
      merged.strings += heads[r].strings;
    } else {
      if (any) emit();
      merged = heads[r];
      any = true;
    }
    // A run's head changes only while its number is out of the heap; changing it inside would
    // break the heap's order.
    if (ReadTokenEntry(readers[r], heads[r])) order.push(r);
  }
  // The loop emits a token only when a different one follows, so the last is still waiting here.
  if (any) emit();
  // The readers go before the stream they read from.
  readers.clear();
  tokenRuns_.reset();
}

// Visits tokens in rank order until visit returns false; before Finish there is nothing to visit.
void FirstTokenRanks::ForEachToken(
    const std::function<bool(uint32_t rank, std::string_view token, uint32_t first, uint32_t strings)>& visit) {
  if (!vocabulary_) return;
  TemporaryStream::Reader reader(*vocabulary_, 0, vocabulary_->length());
  TokenEntry entry;
  for (uint32_t rank = 0; ReadTokenEntry(reader, entry); ++rank) {
    if (!visit(rank, entry.token, entry.first, entry.strings)) return;
  }
}

void FirstTokenRanks::ForEachFirstString(const std::function<void(uint32_t string, uint32_t rank, uint32_t strings)>& visit) {
  KeyedRuns::Reader reader(firstStrings_);
  uint64_t string;
  std::string entry;
  while (reader.Next(string, entry)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(entry.data());
    // Decodes the entry as emit laid it out: rank, then count.
    visit(static_cast<uint32_t>(string), static_cast<uint32_t>(DecodeFixed32(bytes)),
          static_cast<uint32_t>(DecodeFixed32(bytes + 4)));
  }
}

}  // namespace orrelin
