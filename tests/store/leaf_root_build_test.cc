// A build of strings of one token or none, made out of memory, must leave
// what the plain record-by-record engine leaves for the same strings: the
// same file on every meaningful byte, the same listing and node dump.
#include <gtest/gtest.h>

#include "store/leaf_root_build.h"
#include "tests/store/expect_same_outcome.h"
#include "tests/store/wide_root_orders.h"
#include "tests/support/faulty_file_system.h"

namespace orrelin {
namespace {

// Strings of the children in one order, some repeated (a first token met
// again adds nothing to the root), empty strings now and then, and a first
// string that is empty or not.
BuildInput LeafInput(int (*child)(int i, int children), int n, int t, int children, bool startsEmpty) {
  BuildInput input;
  input.n = n;
  input.t = t;
  if (startsEmpty) input.strings.push_back({{}, 1});
  for (int i = 0; i < children; ++i) {
    input.strings.push_back({{WideRootChild(child(i, children))}, 1});
    if (i % 5 == 0) input.strings.push_back({{WideRootChild(child(i / 2, children))}, 1});
    if (i % 97 == 3) input.strings.push_back({{}, 1});
  }
  return input;
}

// A root of thousands of children: its blocks split in the node's own
// slots and in the chain, its first block takes tokens below every child,
// its chain grows record by record; in orders that fill it from one end,
// from the other, scattered, and high first, then low; sorted in memory of
// a few KiB, so in many runs, or in one.
TEST(LeafRootBuildTest, WideRootsLeaveWhatThePlainEngineLeaves) {
  struct Shape {
    int n, t, children;
    size_t memory;
    bool startsEmpty;
  };
  const Shape shapes[] = {{2, 2, 1500, 4096, false}, {1, 1, 1500, 4096, true}, {1, 3, 1500, 1 << 20, false},
                          {3, 2, 1500, 4096, true},  {4, 5, 1500, 4096, false}, {2, 2, 4500, 16384, false}};
  for (const ChildOrder& order : kChildOrders) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(testing::Message() << order.name << ", N " << shape.n << " T " << shape.t << ", " << shape.children
                                      << " children, " << shape.memory << " bytes to sort in");
      BuildInput input = LeafInput(order.child, shape.n, shape.t, shape.children, shape.startsEmpty);
      ExpectSameOutcome(BuildLeafRoot(input, shape.memory), BuildPlain(input), ByCount::kNotMade);
    }
  }
}

// Few strings: none, only empty ones, one child, children that fit the
// root's own slots; tokens of every length up to L - 1, bytes past 127.
TEST(LeafRootBuildTest, SmallRootsLeaveWhatThePlainEngineLeaves) {
  const std::vector<std::vector<TokenList>> cases = {
      {},
      {{}, {}},
      {{"a"}},
      {{"b"}, {}, {"a"}, {"b"}},
      {{"\xe9t\xe9"}, {"123456789"}, {"a"}, {"zz"}, {"\x01"}, {"a"}, {"m"}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    BuildInput input;
    for (const TokenList& tokens : cases[c]) input.strings.push_back({tokens, 1});
    ExpectSameOutcome(BuildLeafRoot(input, 1024), BuildPlain(input), ByCount::kNotMade);
  }
}

// A failure of any file operation, the temporary files' too, reaches the
// owner as the FileError of its file; the dictionary's header stays zero
// unless only its last sync or close failed, and no file is left open, nor
// named but the dictionary unless the removal of that name failed.
TEST(LeafRootBuildTest, FailureOfAnyFileOperationIsReported) {
  bool failed = true;
  for (int64_t n = 1; failed; ++n) {
    SCOPED_TRACE(n);
    MemoryFileSystem base;
    FaultyFileSystem fs(base, Fault::At(n).Error(ENOSPC));
    try {
      BulkDictionary bulk("d.dic", 10, 2, 2, SIZE_MAX, fs);
      LeafRootBuild build(bulk, 1024);
      for (int i = 0; i < 600; ++i) build.Note(TokenView(TokenList{WideRootChild(i * 7 % 600)}));
      build.Close();
      failed = false;
    } catch (const FileError& e) {
      ASSERT_TRUE(fs.injected()) << e.what();
      EXPECT_EQ(e.file(), fs.failure()->file);
      const FileOperation failedOperation = fs.failure()->operation;
      const bool closing = e.file() == "d.dic" && (failedOperation == kSyncOperation || failedOperation == kCloseOperation);
      const std::string bytes = base.Exists("d.dic") ? base.Content("d.dic") : "";
      if (!closing) {
        EXPECT_TRUE(bytes.size() < 2 || bytes.substr(0, 2) == std::string(2, '\0')) << "the header was written";
      }
      for (const std::string& name : base.Names()) {
        if (failedOperation != kRemoveOperation) {
          EXPECT_EQ(name, "d.dic") << "a temporary file is left";
        }
      }
    }
    EXPECT_EQ(base.OpenFiles(), 0);
    ASSERT_LT(n, 10000) << "the faults never end";
  }
}

}  // namespace
}  // namespace orrelin
