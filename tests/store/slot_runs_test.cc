#include "store/slot_runs.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/slot_array.h"

namespace orrelin {
namespace {

constexpr int32_t kL = 10;
constexpr size_t kRun = SlotRuns::kRun;

// Token i of a chain: five digits, so that the tokens ascend with i and
// leave room before, between and after them ("x" sorts after every one).
std::string Token(size_t i) {
  std::string text = std::to_string(i * 2 + 2);
  return std::string(5 - text.size(), '0') + text;
}

std::vector<unsigned char> Slot(const std::string& token, int32_t value) {
  std::vector<unsigned char> slot(kL + 4, 0);
  SlotArray(slot.data(), 1, kL).Put(0, token, value);
  return slot;
}

// What the runs hold, in order, as ForEachFrom gives it from position from.
std::vector<std::pair<std::string, int32_t>> Held(const SlotRuns& runs, size_t from = 0) {
  std::vector<std::pair<std::string, int32_t>> held;
  size_t expected = from;
  runs.ForEachFrom(from, [&](size_t position, const unsigned char* slot) {
    EXPECT_EQ(position, expected++);
    ConstSlotArray one(slot, 1, kL);
    held.emplace_back(std::string(one.Token(0)), one.Value(0));
  });
  return held;
}

// Chains of every size around the run boundaries: a run holds kRun slots
// when appended and splits past 2*kRun.
class SlotRunsTest : public ::testing::TestWithParam<size_t> {};

TEST_P(SlotRunsTest, InsertionsAndSearchesAgreeWithAnOrderedMap) {
  const size_t size = GetParam();
  SlotRuns runs(kL);
  std::map<std::string, int32_t> model;
  for (size_t i = 0; i < size; ++i) {
    runs.Append(Slot(Token(i), static_cast<int32_t>(i)).data());
    model[Token(i)] = static_cast<int32_t>(i);
  }
  // Before the first token, into the first and the last run, between two
  // runs, and after the last token; then enough at one place to split a run.
  std::vector<std::string> inserted = {"00001", "x"};
  for (size_t i : {size / 2, size > 0 ? size - 1 : 0, kRun - 1, kRun, 2 * kRun}) inserted.push_back(Token(i) + "a");
  for (int k = 0; k < static_cast<int>(kRun) + 2; ++k) inserted.push_back(Token(size / 3) + "b" + std::to_string(k));
  int32_t value = -100;
  for (const std::string& token : inserted) {
    SCOPED_TRACE(token);
    if (model.count(token)) continue;
    model[token] = --value;
    const size_t position = runs.Insert(token, value);
    EXPECT_EQ(position, static_cast<size_t>(std::distance(model.begin(), model.find(token))));
  }
  ASSERT_EQ(runs.size(), model.size());
  EXPECT_EQ(Held(runs), (std::vector<std::pair<std::string, int32_t>>(model.begin(), model.end())));
  for (size_t from : {size_t{0}, kRun - 1, kRun, kRun + 1, 2 * kRun, model.size() - 1, model.size()}) {
    SCOPED_TRACE(from);
    if (from > model.size()) continue;
    EXPECT_EQ(Held(runs, from).size(), model.size() - from);
  }

  // The last slot not greater: none before the first token, the slot itself
  // when equal, the one before when between.
  EXPECT_FALSE(runs.LastNotGreater("0").has_value());
  for (const auto& entry : model) {
    for (const std::string& asked : {entry.first, entry.first + "~"}) {
      SCOPED_TRACE(asked);
      const auto expected = std::prev(model.upper_bound(asked));
      auto hit = runs.LastNotGreater(asked);
      ASSERT_TRUE(hit.has_value());
      EXPECT_EQ(hit->token, expected->first);
      EXPECT_EQ(hit->value, expected->second);
      EXPECT_EQ(hit->position, static_cast<size_t>(std::distance(model.begin(), expected)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RunBoundaries, SlotRunsTest,
                         ::testing::Values(0, 1, kRun - 1, kRun, kRun + 1, 2 * kRun, 2 * kRun + 1, 3 * kRun + 5));

}  // namespace
}  // namespace orrelin
