// Byte strings, token lists and the few text services the rest of the system
// uses. Text is a string of bytes: every length and position counts bytes,
// and nothing here depends on a locale.
#pragma once

#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orrelin {

using CString = std::string;

// One stored string: its tokens in order, the one that leaves the root first.
using TokenList = std::vector<CString>;

// Where one token lies in the text it was cut from: bytes [begin, end).
struct TokenSpan {
  uint32_t begin;
  uint32_t end;

  bool operator==(const TokenSpan&) const = default;
};

// One string's tokens as views of their owner's bytes, however the owner
// holds them: a TokenList; a text and where each token lies in it, 8 bytes
// a token (a line as it was cut); or a text whose every byte is a token (a
// word). Valid while the owner is unchanged. It has no empty form of its
// own, so that a braced list of tokens, {} included, is a TokenList.
class TokenView {
 public:
  TokenView(const TokenList& tokens) : m_pList(tokens.data()), m_nSize(tokens.size()) {}
  TokenView(std::string_view text, std::span<const TokenSpan> spans)
      : m_text(text), m_pSpans(spans.data()), m_nSize(spans.size()) {}
  static TokenView Bytes(std::string_view word) { return TokenView(EveryByte{}, word); }

  size_t size() const { return m_nSize; }
  bool empty() const { return m_nSize == 0; }
  // A word's tokens side by side, its text; none for other views (but an
  // empty one, whose text is empty too).
  std::optional<std::string_view> Word() const {
    if (m_pList != nullptr || m_pSpans != nullptr) return std::nullopt;
    return m_text.substr(0, m_nSize);
  }
  // A cut line's text and where its tokens lie in it, in order; no spans
  // for other views.
  std::string_view Text() const { return m_text; }
  std::span<const TokenSpan> Spans() const {
    return m_pSpans != nullptr ? std::span<const TokenSpan>(m_pSpans, m_nSize) : std::span<const TokenSpan>();
  }
  std::string_view operator[](size_t i) const {
    if (m_pList != nullptr) return m_pList[i];
    if (m_pSpans != nullptr) return m_text.substr(m_pSpans[i].begin, m_pSpans[i].end - m_pSpans[i].begin);
    return m_text.substr(i, 1);
  }

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator(const TokenView& view, size_t i) : m_view(&view), m_i(i) {}
    std::string_view operator*() const { return (*m_view)[m_i]; }
    Iterator& operator++() {
      ++m_i;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++m_i;
      return before;
    }
    bool operator==(const Iterator& other) const { return m_i == other.m_i; }

   private:
    const TokenView* m_view;
    size_t m_i;
  };
  Iterator begin() const { return Iterator(*this, 0); }
  Iterator end() const { return Iterator(*this, m_nSize); }

 private:
  struct EveryByte {};
  TokenView(EveryByte, std::string_view word) : m_text(word), m_nSize(word.size()) {}

  const CString* m_pList = nullptr;
  std::string_view m_text;
  const TokenSpan* m_pSpans = nullptr;
  size_t m_nSize = 0;
};

// One stored string as a walk of the dictionary holds it: its tokens joined
// in one text, and the byte length of each. A view of its owner's bytes,
// valid until the owner changes them.
struct JoinedTokens {
  std::string_view text;
  std::span<const uint16_t> lengths;

  // Calls visit(token) for each token in order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    size_t at = 0;
    for (uint16_t length : lengths) {
      visit(text.substr(at, length));
      at += length;
    }
  }
};

// An argument of Format: a text for "%s" or a number for "%d".
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  FormatArg(const CString& text) : value_(std::string_view(text)) {}
  FormatArg(int32_t number) : value_(static_cast<int64_t>(number)) {}
  FormatArg(int64_t number) : value_(number) {}

  const std::variant<std::string_view, int64_t>& value() const { return value_; }

 private:
  std::variant<std::string_view, int64_t> value_;
};

// printf-style formatting of "%s", "%d" and "%%". Arguments are used in
// order; a text argument is copied as it is, so a "%" inside it is never
// read as a conversion. A conversion without a matching argument, or of the
// wrong kind, is a programming error and throws std::logic_error.
CString Format(std::string_view format, std::initializer_list<FormatArg> args);
// The same, appended to out: spares a string per piece of a long line.
void AppendFormat(CString& out, std::string_view format, std::initializer_list<FormatArg> args);

// The number in decimal, as "%d" writes it, appended to out.
void AppendNumber(CString& out, int64_t number);

// The number and the noun that agrees with it: "1 record", "3 records".
CString Counted(int64_t n, std::string_view one, std::string_view many);

// Position of the first occurrence of what in text, or -1.
int64_t Find(std::string_view text, std::string_view what);

// The first n bytes, or the last n bytes (the whole text when it is shorter).
CString Left(std::string_view text, size_t n);
CString Right(std::string_view text, size_t n);

// White space is space, tab, line feed, vertical tab, form feed and carriage return.
bool IsWhiteSpace(char c);
CString TrimLeft(std::string_view text);
CString TrimRight(std::string_view text);

// The text with every control byte (below 0x20, and 0x7f) written as an
// escape: \n, \r, \t, or \xHH. A file name shown in a message cannot
// then break its line or send a terminal its own commands.
CString Printable(std::string_view text);

// Token order: unsigned byte order, case-sensitive, no collation. Negative
// when a sorts before b, 0 when their bytes are identical.
int CompareTokens(std::string_view a, std::string_view b);

// atoi's reading of a number: an optional sign and decimal digits, stopping
// at the first other byte; 0 when there are no digits. Answers nullopt when
// the digits do not fit a 32-bit signed integer (where atoi has no defined
// result).
std::optional<int32_t> ParseCount(std::string_view text);

}  // namespace orrelin
