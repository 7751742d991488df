// Strings added to a copy of a dictionary, as add and merge change one, must
// leave what one build of all the strings leaves: the same file on every
// meaningful byte, listing, node dump and refusals, whether the copy's
// changes stay in memory to the end, outgrow it part way, or have none.
#include <gtest/gtest.h>

#include <iterator>
#include <random>

#include "store/pending_copy.h"
#include "tests/store/expect_same_outcome.h"

namespace orrelin {
namespace {

// Phrases over a small alphabet, so that nodes grow chains and blocks split
// in the first part and in the part added, with a token too long now and then.
BuildInput RandomPhrases(std::mt19937& random) {
  BuildInput input;
  input.l = 3 + random() % 6;
  input.n = 1 + random() % 3;
  input.t = 1 + random() % 4;
  const std::string alphabet = "abcdefghij";
  for (int i = 0, lines = 200 + random() % 1500; i < lines; ++i) {
    TokenList tokens;
    for (int k = random() % 5; k > 0; --k) {
      std::string token;
      for (int j = 1 + random() % input.l; j > 0; --j) token += alphabet[random() % alphabet.size()];
      tokens.push_back(token);
    }
    input.strings.push_back({tokens, 1 + static_cast<int32_t>(random() % 3)});
  }
  return input;
}

TEST(ChangeTest, StringsAddedToACopyLeaveWhatOneBuildLeaves) {
  EngineOptions held;
  EngineOptions outgrown;
  outgrown.cacheBytes = 4 << 10;
  outgrown.copyChangeBytes = 2 << 10;
  const std::pair<const char*, EngineOptions> engines[] = {
      {"changes held", held}, {"changes outgrow their memory", outgrown}, {"plain", kPlainEngine}};
  std::mt19937 random(7);
  for (int round = 1; round <= 40; ++round) {
    const BuildInput input = RandomPhrases(random);
    const size_t changeAt = random() % (input.strings.size() + 1);
    const BuildOutcome once = BuildPlain(input);
    for (const auto& [name, engine] : engines) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << name << ", L " << input.l << " N " << input.n
                                      << " T " << input.t << ", " << input.strings.size() << " strings, added from "
                                      << changeAt);
      const BuildOutcome changed = BuildChanged(input, changeAt, engine);
      ExpectSameOutcome(changed, once, ByCount::kNotMade);
    }
  }
}

// The same strings added in memory, batch by batch: in one batch, in many,
// and in a memory that some batch outgrows, which then goes record by record;
// the first batch gathered on one thread or on several.
TEST(ChangeTest, StringsAddedInBatchesLeaveWhatOneBuildLeaves) {
  struct Way {
    const char* name;
    size_t batch;
    size_t memoryBytes;
    size_t threads = 1;
  };
  const Way ways[] = {{"one batch", SIZE_MAX, SIZE_MAX},
                      {"batches of 1", 1, SIZE_MAX},
                      {"batches of 37", 37, SIZE_MAX},
                      {"outgrowing the memory", 53, 48 << 10},
                      {"one batch on 3 threads", SIZE_MAX, SIZE_MAX, 3},
                      {"batches of 37, the first on 2 threads", 37, SIZE_MAX, 2},
                      {"outgrowing the memory on 3 threads", 53, 48 << 10, 3}};
  std::mt19937 random(11);
  for (int round = 1; round <= 40; ++round) {
    const BuildInput input = RandomPhrases(random);
    const size_t changeAt = 1 + random() % input.strings.size();
    const BuildOutcome once = BuildPlain(input);
    for (const Way& way : ways) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << way.name << ", L " << input.l << " N "
                                      << input.n << " T " << input.t << ", " << input.strings.size()
                                      << " strings, added from " << changeAt);
      ExpectSameOutcome(BuildBatched(input, changeAt, way.batch, way.memoryBytes, way.threads), once,
                        ByCount::kNotMade);
    }
  }
}

// Tokens longer than eight bytes that share their first eight, beside
// shorter ones with the same start: a batch orders and matches its tokens by
// their first eight bytes and only then by the rest, in its search of an
// index, its walk down a block and its check of a block's first token, and
// the first gather on several threads shares them out by the blocks of the
// root they choose, which such tokens do not choose in the order of their
// first eight bytes.
TEST(ChangeTest, TokensThatShareTheirFirstEightBytesAreAddedInBatchesAsOneBuildAddsThem) {
  const std::string starts[] = {"lexicon_", "lexicon", "lexicoz_", "lexicon_zz"};
  const std::string ends = "xyz";
  std::mt19937 random(13);
  for (int round = 1; round <= 12; ++round) {
    BuildInput input;
    input.l = 12;
    input.n = 1 + random() % 3;
    input.t = 1 + random() % 4;
    for (int i = 0, lines = 300 + random() % 900; i < lines; ++i) {
      TokenList tokens;
      for (int k = 1 + random() % 4; k > 0; --k) {
        std::string token = starts[random() % std::size(starts)];
        for (int j = random() % 3; j > 0; --j) token += ends[random() % ends.size()];
        tokens.push_back(token);
      }
      input.strings.push_back({tokens, 1});
    }
    const size_t changeAt = 1 + random() % input.strings.size();
    const BuildOutcome once = BuildPlain(input);
    for (size_t batch : {size_t{1}, size_t{29}, SIZE_MAX}) {
      for (size_t threads : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", batches of " << batch << " on " << threads
                                        << " threads, N " << input.n << " T " << input.t << ", added from "
                                        << changeAt);
        ExpectSameOutcome(BuildBatched(input, changeAt, batch, SIZE_MAX, threads), once, ByCount::kNotMade);
      }
    }
  }
}

// A batch's strings go on down the trie from where its gather left them: a
// string refused for its count must not leave the strings after it on the
// path of another, nor must strings that repeat or extend one before them.
TEST(ChangeTest, StringsRefusedInABatchLeaveTheRestOnTheirOwnPaths) {
  const int32_t big = INT32_MAX - 10;
  BuildInput input;
  input.strings = {{{"m"}, 1},
                   {{"x", "y"}, big},
                   {{"x", "y"}, 20},  // its count would leave the 32-bit range
                   {{"x", "z"}, 1},
                   {{"x", "y", "w"}, 1},
                   {{"a", "b"}, 1},
                   {{"a", "b", "c"}, 1},
                   {{"x", "y"}, -big},
                   {{"a"}, 1},
                   {{}, 1}};
  const BuildOutcome once = BuildPlain(input);
  ASSERT_FALSE(once.refusals.empty());
  for (size_t batch : {size_t{1}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(testing::Message() << "batches of " << batch);
    ExpectSameOutcome(BuildBatched(input, 1, batch, SIZE_MAX), once, ByCount::kNotMade);
  }
}

// A dictionary past 1 MiB, grown past it by the add: its copy is written in pieces of 1 MiB, and
// records changed or appended fall across their edges.
TEST(ChangeTest, StringsAddedInABatchToALargerDictionaryLeaveWhatOneBuildLeaves) {
  std::mt19937 random(5);
  BuildInput input;
  for (int i = 0; i < 24000; ++i) {
    TokenList tokens;
    for (int k = 1 + random() % 3; k > 0; --k) tokens.push_back(std::to_string(random() % (k == 1 ? 5000 : 40)));
    input.strings.push_back({tokens, 1});
  }
  const BuildOutcome once = BuildPlain(input);
  ASSERT_GT(once.file.size(), size_t{1} << 20);
  for (size_t threads : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ExpectSameOutcome(BuildBatched(input, 12000, SIZE_MAX, SIZE_MAX, threads), once, ByCount::kNotMade);
  }
}

// A batch that meets a record unlike those a sound file holds leaves every
// string to the record-by-record path, which reports the damage where it
// meets it, and nothing is written, whether one thread gathers it or two
// (the strings under b for one, those under d for the other). The root of
// b, d, f: index slot 0 (at 113) b -> the block of b, slot 1 (at 127) d ->
// the block of d and f.
TEST(ChangeTest, ABatchThatMeetsAnUnsoundRecordGoesRecordByRecord) {
  const struct {
    const char* name;
    int32_t at;
    std::string bytes;
  } damages[] = {
      {"index slots out of order", 113, "e"},
      {"a block slot naming the root", 137, std::string("\x64\0\0\0", 4)},
      {"an index slot's token not its block's first", 127, "c"},
      {"a block past the end of the file", 137, std::string("\0\0\0\x40", 4)},
  };
  for (const auto& damage : damages) {
   for (size_t threads : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(testing::Message() << damage.name << ", " << threads << " threads");
    MemoryFileSystem fs;
    {
      CDictionary d("a.dic", true, 10, 2, 2, fs, kPlainEngine);
      for (const char* token : {"b", "d", "f"}) d.AddString({token}, 1);
      d.Close();
    }
    std::string bytes = fs.Content("a.dic");
    bytes.replace(damage.at, damage.bytes.size(), damage.bytes);
    fs.SetContent("a.dic", bytes);
    auto d = std::make_unique<CDictionary>("d.dic", "a.dic", fs, EngineOptions{});
    BatchAdd batch(d->ReleaseRecords(), 10, 2, 2, d->GetNodeCount(), d->GetDistinctCount(), d->GetCumulativeCount(),
                   SIZE_MAX, threads);
    batch.Note(TokenList{"d", "x"});
    batch.Note(TokenList{"f"});
    // Enough strings on either side of the root's two blocks for a thread each.
    for (int i = 0; threads > 1 && i < 34; ++i) batch.Note(TokenList{i < 24 ? "b" : "d", std::to_string(i)});
    EXPECT_FALSE(batch.Gather());
    d = batch.Finish("d.dic", fs, kPlainEngine);
    EXPECT_EQ(fs.Content("d.dic"), "") << "the copy was written";
    EXPECT_EQ(fs.Content("a.dic"), bytes);
   }
  }
}

// A batch of strings noted for adding to a dictionary of others, its
// memory budgeted; the records it takes from the dictionary opened for changing.
struct NotedBatch {
  explicit NotedBatch(size_t budget) {
    std::mt19937 random(3);
    auto phrase = [&] {
      TokenList tokens;
      for (int k = 1 + random() % 3; k > 0; --k) tokens.push_back(std::to_string(random() % (k == 1 ? 300 : 40)));
      return tokens;
    };
    {
      CDictionary a("a.dic", true, 10, 2, 2, fs, kPlainEngine);
      for (int i = 0; i < 2000; ++i) a.AddString(phrase(), 1);
      a.Close();
    }
    dict = std::make_unique<CDictionary>("d.dic", "a.dic", fs, EngineOptions{});
    batch = std::make_unique<BatchAdd>(dict->ReleaseRecords(), 10, 2, 2, dict->GetNodeCount(),
                                       dict->GetDistinctCount(), dict->GetCumulativeCount(), budget);
    for (int i = 0; i < 3000; ++i) batch->Note(phrase());
  }
  MemoryFileSystem fs;
  std::unique_ptr<CDictionary> dict;
  std::unique_ptr<BatchAdd> batch;
};

// A batch is gathered whenever its budget holds what it reads and makes, and
// one that cannot be, for the tables it makes before it reads a record, is
// not begun: they would take the memory past the budget before the add
// fell back to going record by record.
TEST(ChangeTest, ABatchIsGatheredWhenItsMemoryHoldsItAndNotBegunWhenItsTablesCannotBe) {
  NotedBatch unbounded(SIZE_MAX);
  ASSERT_TRUE(unbounded.batch->Gather());
  const size_t need = unbounded.batch->MemoryUsed();
  NotedBatch noted(SIZE_MAX);
  const size_t beforeGather = noted.batch->MemoryUsed();
  ASSERT_LT(beforeGather + (16 << 10), need);
  const struct {
    const char* name;
    size_t budget;
    bool gathered;
  } budgets[] = {
      // What it holds after the gather, and the walkers it held on the way.
      {"twice what it holds", 2 * need, true},
      {"less than its tables", beforeGather + (1 << 10), false},
  };
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.name);
    NotedBatch c(b.budget);
    EXPECT_EQ(c.batch->Gather(), b.gathered);
    if (b.budget < beforeGather + (16 << 10)) {
      EXPECT_LE(c.batch->MemoryUsed(), b.budget);
    }
  }
}

}  // namespace
}  // namespace orrelin
