// A build's outcome held to the plain engine's, report by report, and its
// file byte for byte where bytes have a meaning.
#pragma once

#include <gtest/gtest.h>

#include "tests/store/differential_build.h"

namespace orrelin {

// A phrase build in passes and an add make no listing by count: they are
// held to the rest.
enum class ByCount { kCompared, kNotMade };

inline void ExpectSameOutcome(const BuildOutcome& built, const BuildOutcome& plain,
                              ByCount byCount = ByCount::kCompared) {
  EXPECT_EQ(built.refusals, plain.refusals);
  EXPECT_EQ(built.listed, plain.listed);
  if (byCount == ByCount::kCompared) {
    EXPECT_EQ(built.byCount, plain.byCount);
  }
  EXPECT_EQ(built.nodes, plain.nodes);
  ASSERT_EQ(built.file.size(), plain.file.size());
  ASSERT_TRUE(built.file == plain.file) << "the files differ";
}

}  // namespace orrelin
