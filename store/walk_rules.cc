/*
 * Holds each record of a trie walk to the format's rules as the walk hands it over. Reach claims a
 * record's bytes for the field that names it, and the other methods check what the record holds
 * and add to running sums. Root comes first, a node's own check comes before those of its chain
 * and blocks, and EndWalk compares the sums with the header once every part has been merged.
 */
#include "store/walk_rules.h"

#include <algorithm>
#include <atomic>

#include "platform/file.h"
#include "store/coding.h"
#include "store/format.h"
#include "store/slot_array.h"

namespace orrelin {

// The divisions round down and one word is added, so the highest index still has a bit: 64 nodes
// give 64 / 64 + 1 = 2 words, and number 64 is bit 0 of the second. A negative length or node
// count is taken as 0.
WalkRules::WalkRules(CString file, int64_t fileLength, int32_t stringLength, int32_t nodeStrings,
                     int32_t transitionStrings, Totals totals, uint64_t boundsKey)
    : m_strFile(std::move(file)),
      m_nFileLength(fileLength),
      m_nStringLength(stringLength),
      m_nNodeStrings(nodeStrings),
      m_nTransitionStrings(transitionStrings),
      m_nNodeSize((stringLength + 4) * nodeStrings + kNodeIndexOffset),
      m_totals(totals),
      // Records that do not overlap start in different cells.
      m_nCell(std::min({m_nNodeSize, (stringLength + 4) * transitionStrings,
                      (stringLength + 4) * nodeStrings + kMilestoneIndexOffset})),
      m_reachedBits(static_cast<size_t>(std::max<int64_t>(fileLength - HEADER_SIZE, 0) / m_nCell / 64 + 1), 0),
      m_numberBits(static_cast<size_t>(std::max(totals.nodeCount, 0) / 64 + 1), 0),
      m_reached(m_reachedBits.data()),
      m_numbers(m_numberBits.data()),
      m_bounds(boundsKey) {}

std::unique_ptr<WalkRules> WalkRules::ForPart() {
  // One key, so that the parts' bounds add up to those of the whole walk.
  // Made as for an empty file of no nodes, so that it allocates no bits of
  // its own; it then takes the walk's bits, file length and totals.
  auto part = std::make_unique<WalkRules>(m_strFile, 0, m_nStringLength, m_nNodeStrings, m_nTransitionStrings,
                                          Totals{0, m_totals.distinctCount, m_totals.cumulativeCount}, m_bounds.key());
  // The pointers are copied, not the vectors, so the bits stay owned by the walk. Both sides must
  // be switched to atomic steps before the part's thread starts, because m_bShared is itself a
  // plain bool.
  part->m_nFileLength = m_nFileLength;
  part->m_totals = m_totals;
  part->m_reached = m_reached;
  part->m_numbers = m_numbers;
  part->m_bShared = m_bShared = true;
  return part;
}

// The reached and number bits need no merging, being shared already. The sums are plain fields, so
// the part's thread must have finished. Each part held only its own nodes to the node count; the
// total is judged in EndWalk.
void WalkRules::Merge(const WalkRules& part) {
  m_nNodes += part.m_nNodes;
  m_nStrings += part.m_nStrings;
  m_nCountSum += part.m_nCountSum;
  m_nBytesTaken += part.m_nBytesTaken;
  m_bounds.Add(part.m_bounds);
}

// Of two threads setting the same bit, exactly one gets back a word without it, so the second is
// told. Relaxed order is enough, as the bit publishes no other data.
bool WalkRules::TestAndSet(uint64_t& word, uint64_t bit) const {
  if (m_bShared) return std::atomic_ref<uint64_t>(word).fetch_or(bit, std::memory_order_relaxed) & bit;
  const bool set = word & bit;
  word |= bit;
  return set;
}

void WalkRules::Reject(int64_t offset, std::string_view what, std::initializer_list<FormatArg> args) const {
  throw FileError(m_strFile, Format("at offset %d, ", {offset}) + Format(what, args), true);
}

void WalkRules::Reach(int32_t target, int32_t size, const char* what, int64_t field) {
  // An offset outside the file is refused when the record is read.
  if (target < HEADER_SIZE || static_cast<int64_t>(target) + size > m_nFileLength) return;
  // An offset is 32 bits, whose division costs less than that of 64.
  const uint32_t cell = static_cast<uint32_t>(target - HEADER_SIZE) / m_nCell;
  // The range check above also keeps this index inside the bits. The cell is tested, not the exact
  // offset: with cells of 28 bytes, records starting 0 and 10 bytes past the header share cell 0
  // and the second is refused. One starting at 30 inside a longer record falls in cell 1 and is
  // left to the bounds in EndWalk.
  if (TestAndSet(m_reached[cell / 64], uint64_t{1} << (cell % 64))) {
    Reject(field, "the %s %d leads to a record already reached, or into one", {what, target});
  }
  m_nBytesTaken += size;
  m_bounds.Reach(target, size);
}

// No slot names the root, so a clash is blamed on the header's node count field. Claiming it first
// makes a slot that leads back to it a second reach.
void WalkRules::Root() { Reach(ROOT_NODE_OFFSET, m_nNodeSize, "root node record at", kNodeCountOffset); }

// The node's own bytes were claimed by Root or by the block that names it, so Reach is not called
// here.
void WalkRules::Node(int32_t offset, const unsigned char* record, int32_t parentNumber) {
  if (++m_nNodes > m_totals.nodeCount) {
    Reject(kNodeCountOffset, "its trie reaches more nodes than its node count %d", {m_totals.nodeCount});
  }
  const int32_t number = DecodeFixed32(record + kNodeNumberOffset);
  if (offset == ROOT_NODE_OFFSET && number != 1) {
    Reject(offset + kNodeNumberOffset, "the root's node number is %d, not 1", {number});
  }
  // Must come before the bit test below, which uses the number as an index.
  if (number < 1 || number > m_totals.nodeCount) {
    Reject(offset + kNodeNumberOffset, "the node number %d is outside 1 to the node count %d",
           {number, m_totals.nodeCount});
  }
  if (number <= parentNumber) {
    Reject(offset + kNodeNumberOffset, "the node number %d is not greater than its parent's %d",
           {number, parentNumber});
  }
  if (TestAndSet(m_numbers[number / 64], uint64_t{1} << (number % 64))) {
    Reject(offset + kNodeNumberOffset, "the node number %d is also another node's", {number});
  }
  const unsigned char flag = record[kTerminalOffset];
  if (flag > 1) {
    Reject(offset + kTerminalOffset, "the terminal flag is %d, not 0 or 1", {static_cast<int32_t>(flag)});
  }
  // The flag is known to be 0 or 1 here, so it adds up as a count of strings.
  m_nStrings += flag;
  const int32_t count = DecodeFixed32(record + kCountOffset);
  m_nCountSum += count;
  if (flag == 0 && count != 0) {
    Reject(offset + kCountOffset, "a node that ends no string has count %d", {count});
  }
  const int32_t used =
      CheckSlots(offset + kNodeIndexOffset, record + kNodeIndexOffset, m_nNodeStrings, nullptr, "index token");
  if (DecodeFixed32(record + kFirstMilestoneOffset) != -1 && used < m_nNodeStrings) {
    Reject(offset + kFirstMilestoneOffset,
           "the node has a milestone chain while only %d of its %d index slots are used", {used, m_nNodeStrings});
  }
}

// That the node has no children is the caller's finding; just the terminal byte is read here.
void WalkRules::Childless(int32_t offset, const unsigned char* record) const {
  if (record[kTerminalOffset] == 0) Reject(offset + kTerminalOffset, "a node without children ends no string");
}

// Passing the previous record's last token carries the ascending order across the record boundary.
// A full record may also be the last of its chain.
void WalkRules::Milestone(int32_t offset, const unsigned char* record, int64_t field,
                          const unsigned char* previousIndexToken) {
  Reach(offset, (m_nStringLength + 4) * m_nNodeStrings + kMilestoneIndexOffset, "milestone offset", field);
  const int32_t used = CheckSlots(offset + kMilestoneIndexOffset, record + kMilestoneIndexOffset, m_nNodeStrings,
                                  previousIndexToken, "index token");
  if (used == 0) Reject(offset, "the milestone record holds no index slot");
  if (used < m_nNodeStrings && DecodeFixed32(record + kNextMilestoneOffset) != -1) {
    Reject(offset, "only %d of the %d index slots of a milestone record that is not the last are used",
           {used, m_nNodeStrings});
  }
}

void WalkRules::Block(int32_t offset, const unsigned char* slots, const unsigned char* indexToken, int64_t field,
                      const unsigned char* previousChild) {
  const int32_t slot = m_nStringLength + 4;
  Reach(offset, slot * m_nTransitionStrings, "block offset", field);
  const int32_t used = CheckSlots(offset, slots, m_nTransitionStrings, previousChild, "child token");
  if (used == 0) Reject(offset, "the transition block holds no child");
  int order;
  // At least one slot is used and used slots come first, so slot 0 holds a token whose NUL has
  // been checked.
  TokenLengthAndOrder(slots, indexToken, m_nStringLength, &order);
  if (order != 0) {
    // The field given is the index slot's value, and its token starts L bytes before it.
    Reject(field - m_nStringLength, "the index token is not the first token of its block");
  }
  for (int32_t i = 0; i < used; ++i) {
    // The offset of the child's value field, to blame if the child was reached before: with L = 10
    // a slot is 14 bytes, and the third child's value lies at 2 * 14 + 10 = 38 in the block.
    const int64_t value = offset + static_cast<int64_t>(i) * slot + m_nStringLength;
    Reach(DecodeFixed32(slots + i * slot + m_nStringLength), m_nNodeSize, "child node offset", value);
  }
}

// Meant for the whole walk: a part's own sums would fall short of the header's totals.
void WalkRules::EndWalk() const {
  if (m_nNodes != m_totals.nodeCount) {
    Reject(kNodeCountOffset, "its node count is %d, but its trie reaches %d nodes", {m_totals.nodeCount, m_nNodes});
  }
  if (m_nCountSum != m_totals.cumulativeCount) {
    Reject(kCumulativeCountOffset, "its cumulative string count is %d, but its counts add up to %d",
           {m_totals.cumulativeCount, m_nCountSum});
  }
  if (m_totals.distinctCount < m_nStrings) {
    Reject(kDistinctCountOffset, "its distinct string count %d is less than the %d strings stored",
           {m_totals.distinctCount, m_nStrings});
  }
  // Records are only appended and each is reached once: bytes that no
  // record takes are records lost from the trie, or garbage.
  if (HEADER_SIZE + m_nBytesTaken != m_nFileLength) {
    Reject(HEADER_SIZE + m_nBytesTaken, "the file is %d bytes long, but its records reached end at %d",
           {m_nFileLength, HEADER_SIZE + m_nBytesTaken});
  }
  // Equal sums can still hide an overlap that makes up for a gap: in 100 bytes, records at [0, 60)
  // and [40, 80) add up to 100 yet leave the last 20 unclaimed.
  if (!m_bounds.Tile(HEADER_SIZE, m_nFileLength)) {
    Reject(HEADER_SIZE,
           "records reached from the root overlap one another, and as many bytes of the file belong to none");
  }
}

int32_t WalkRules::CheckSlots(int64_t offset, const unsigned char* slots, int32_t count, const unsigned char* previous,
                              const char* what) const {
  const int32_t slot = m_nStringLength + 4;
  int32_t used = 0;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* at = slots + i * slot;
    const int64_t atOffset = offset + static_cast<int64_t>(i) * slot;
    // An offset of -1 marks an unused slot, whose token bytes are not looked at.
    if (DecodeFixed32(at + m_nStringLength) == -1) continue;
    // While no slot has been skipped, used equals i. With slots used, unused, used, the third
    // finds used at 1 and i at 2.
    if (used < i) Reject(atOffset + m_nStringLength, "slot %d is used after an unused slot", {i});
    // The token's NUL and its order against the one before it, in one pass.
    int order = 1;
    // With no token before it there is nothing to compare, and order stays 1, which passes.
    const int32_t length = previous == nullptr ? TokenLength(at, m_nStringLength)
                                               : TokenLengthAndOrder(at, previous, m_nStringLength, &order);
    if (length == m_nStringLength) {
      Reject(atOffset, "the token of slot %d has no NUL byte within its %d bytes", {i, m_nStringLength});
    }
    // Order 0 means equal tokens, so a duplicate is refused as well.
    if (order <= 0) Reject(atOffset, "the %s of slot %d does not sort after the one before it", {what, i});
    // Moved on only after the NUL check, so the next slot is compared with a token that ends
    // within its field.
    previous = at;
    ++used;
  }
  return used;
}

}  // namespace orrelin
