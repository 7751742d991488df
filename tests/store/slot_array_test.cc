#include "store/slot_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/strings.h"

namespace orrelin {
namespace {

// A token field of length bytes: the token, its NUL, then filler, as the
// bytes a slot keeps past its NUL from the tokens it held before.
std::vector<unsigned char> Field(const std::string& token, size_t length, unsigned char filler) {
  std::vector<unsigned char> field(length, filler);
  std::memcpy(field.data(), token.data(), std::min(token.size(), length));
  if (token.size() < length) field[token.size()] = 0;
  return field;
}

int Sign(int x) { return (x > 0) - (x < 0); }

// The word-at-a-time reads find what a byte at a time finds, for fields
// shorter than a word, of one word, and with a last word that overlaps the
// one before it; for a NUL in every place, bytes that differ in every place
// (0x80 and 0xff among them, which sort after ASCII), tokens that are
// prefixes of one another, and filler after the NUL that must not count.
TEST(TokenFieldTest, LengthAndOrderAreThoseOfTheTokenUpToItsNul) {
  const std::string bytes = std::string("a\x7f\x80\xff", 4);
  for (size_t length : {1, 2, 3, 5, 7, 8, 9, 10, 15, 16, 17, 24}) {
    // Every token of a few of these bytes up to length - 1 long, and one of
    // length bytes, which leaves no room for its NUL.
    std::vector<std::string> tokens = {""};
    for (size_t size = 1; size <= length; ++size) {
      for (size_t place = 0; place < size; ++place) {
        for (char byte : bytes) {
          std::string token(size, 'a');
          token[place] = byte;
          tokens.push_back(token);
        }
      }
    }
    for (unsigned char filler : {0x00, 0x61, 0xff}) {
      for (const std::string& token : tokens) {
        SCOPED_TRACE("length " + std::to_string(length) + ", token '" + Printable(token) + "', filler " +
                     std::to_string(filler));
        const std::vector<unsigned char> field = Field(token, length, filler);
        const int32_t expected = static_cast<int32_t>(std::min(token.size(), length));
        const int32_t fieldLength = static_cast<int32_t>(length);
        ASSERT_EQ(TokenLength(field.data(), fieldLength), expected);
        if (token.size() == length) continue;
        // Against the previous tokens of the walk's slots: each holds its NUL.
        for (const std::string& previous : {std::string(), std::string("a"), token.substr(0, token.size() / 2),
                                            token + "a", std::string(length - 1, '\xff'), std::string(length - 1, 'a')}) {
          if (previous.size() >= length) continue;
          SCOPED_TRACE("previous '" + Printable(previous) + "'");
          const std::vector<unsigned char> other = Field(previous, length, static_cast<unsigned char>(filler ^ 1));
          int order = 7;
          ASSERT_EQ(TokenLengthAndOrder(field.data(), other.data(), fieldLength, &order), expected);
          ASSERT_EQ(Sign(order), CompareTokens(token, previous));
        }
      }
    }
  }
}

// A token that fills its field finds its order all the same, while the
// rules reject it for its missing NUL.
TEST(TokenFieldTest, AFieldWithoutANulHasTheFullLength) {
  for (int32_t length : {3, 8, 10, 16}) {
    SCOPED_TRACE(length);
    const std::vector<unsigned char> field(length, 'b');
    const std::vector<unsigned char> previous = Field("b", length, 'x');
    int order = 0;
    EXPECT_EQ(TokenLengthAndOrder(field.data(), previous.data(), length, &order), length);
    EXPECT_GT(order, 0);
  }
}

}  // namespace
}  // namespace orrelin
