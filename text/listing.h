// The forms a listing of stored strings takes, and the rows of each.
//
// listing  the report of the jobs: the banner, "joined tokens<TAB><TAB><TAB>count"
//          per string with the tokens joined by nothing, and the statistics
//          block. Made for reading; different strings may show alike.
// tsv      "count<TAB>string" per string, nothing else. The tokens are joined
//          by the separator and escaped so that every row maps back to exactly
//          one string: a backslash is written "\\", a tab "\t", a line feed
//          "\n", a carriage return "\r", and the separator's first byte, where
//          it stands inside a token, as a backslash followed by that byte ("\|"
//          for the default "|"); so every unescaped one starts a separator.
//          Every other byte stands for itself. With an empty separator the
//          token boundaries are not written (a word of the word-count job is
//          one byte a token, so nothing is lost there).
// jsonl    {"tokens":["...",...],"count":N} per string, nothing else; one JSON
//          object a line. A token's bytes that form valid UTF-8 are written as
//          they are (", \ and bytes below 0x20 escaped as JSON requires); every
//          byte that is not part of valid UTF-8 is written as the escape of
//          the lone surrogate U+DC00 plus the byte, "\udc80" to "\udcff", the
//          rule Python calls "surrogateescape". No valid UTF-8 text holds a
//          surrogate, so the rule is lossless and reversible.
#pragma once

#include <optional>
#include <string_view>

#include "platform/file.h"
#include "platform/strings.h"
#include "store/format.h"

namespace orrelin {

class CDictionary;

enum class ListingFormat { kListing, kTsv, kJsonl };

constexpr char kReportBanner[] = "************** Orrelin**************\n\n";

// "listing", "tsv" or "jsonl"; nullopt for any other name.
std::optional<ListingFormat> ParseListingFormat(std::string_view name);

struct ListingStyle {
  ListingFormat format = ListingFormat::kListing;
  // Between the tokens of a tsv row. A tab, line feed, carriage return or
  // backslash in it, or a first byte that names an escape (t, n, r), would
  // make rows ambiguous: CheckSeparator tells.
  CString separator = "|";
};

// Empty when separator can join tsv tokens, else why not.
CString CheckSeparator(std::string_view separator);

// A row is its string's key, which depends on the tokens only, and its count:
// holders of many strings (the listing by count) keep keys, not token lists.
// A key holds no NUL byte, since tokens hold none.
void AppendRowKey(CString& out, const TokenList& tokens, const ListingStyle& style);
void AppendRowKey(CString& out, const JoinedTokens& tokens, const ListingStyle& style);
void AppendRow(CString& out, std::string_view key, int32_t count, const ListingStyle& style);
// The row of a string as a walk holds its tokens, key and all.
void AppendRow(CString& out, const JoinedTokens& tokens, int32_t count, const ListingStyle& style);


// Writes a listing through out: Begin, a Row per string in the order wanted,
// then End. Only the listing form has a banner and a statistics block; the
// others are rows and nothing else, so a command that lists some of the
// strings writes them the same way. Failures stay in out (TextAppender).
class ListingWriter {
 public:
  ListingWriter(TextAppender& out, ListingStyle style) : out_(out), style_(std::move(style)) {}

  void Begin();
  void Row(const TokenList& tokens, int32_t count);
  void Row(const JoinedTokens& tokens, int32_t count);
  // A row from a key made by AppendRowKey with this writer's style.
  void RowWithKey(std::string_view key, int32_t count);
  // The statistics block of the dictionary the rows came from.
  void End(const CDictionary& statistics);
  void End(const DictionaryStatistics& statistics);

  const ListingStyle& style() const { return style_; }

 private:
  TextAppender& out_;
  ListingStyle style_;
  CString key_;
  CString line_;
};

// Appends the statistics of the dictionary: the listing's statistics block,
// or one "name<TAB>value" row per figure (tsv), or one JSON object (jsonl).
void WriteStatistics(TextAppender& out, const CDictionary& statistics, ListingFormat format);
void WriteStatistics(TextAppender& out, const DictionaryStatistics& statistics, ListingFormat format);

// Reads one row (without its line feed) back into the string and count it
// was written from; false when the row is not one the form writes. An empty
// tsv string reads back as one empty token (no listing shows the string of
// no tokens), and with an empty separator the string is one token.
bool ParseTsvRow(std::string_view row, std::string_view separator, TokenList* tokens, int32_t* count);
bool ParseJsonlRow(std::string_view row, TokenList* tokens, int32_t* count);

}  // namespace orrelin
