/*
 * Turns strings and counts into rows of three text formats and parses the tsv and jsonl rows back.
 * A row is made in two steps: AppendRowKey encodes the tokens, then AppendRow sets the count
 * beside that key, so both must get the same style. ListingWriter drives these steps over two
 * reused buffers and expects Begin, the rows, then End. The parsers undo the escaping of the key
 * writers, so a change to one side needs its counterpart in the other. Statistics in all formats
 * come from one table, kFigures.
 */
#include "text/listing.h"

#include <charconv>

#include "store/dictionary.h"

namespace orrelin {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The tokens of a string, in either of its forms, one by one.
template <typename Visit>
void ForEachToken(const TokenList& tokens, Visit visit) {
  for (const CString& token : tokens) visit(std::string_view(token));
}
// Having both overloads lets the tsv and jsonl key writers be written once, as templates over the
// two token holders.
template <typename Visit>
void ForEachToken(const JoinedTokens& tokens, Visit visit) {
  tokens.ForEach(visit);
}

// --- tsv -------------------------------------------------------------------

template <typename Tokens>
void AppendTsvKey(CString& out, const Tokens& tokens, std::string_view separator) {
  const char first = separator.empty() ? '\0' : separator[0];  // tokens hold no NUL
  // A flag is needed because out may already hold text and the first token may be empty: {"", "a"}
  // must give "|a".
  bool any = false;
  ForEachToken(tokens, [&](std::string_view token) {
    if (any) out += separator;
    any = true;
    for (char c : token) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          // Escaping the first byte alone is enough, as the parser looks for a separator only
          // where that byte stands unescaped. With "|" the token "a|b" becomes "a\|b".
          if (c == first) out += '\\';
          out += c;
      }
    }
  });
}

// --- jsonl -----------------------------------------------------------------

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of s, 0 when none
// starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs at least one byte in s; AppendJsonString calls this only while text is left.
  const unsigned char b = byte(0);
  if (b < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // Lead bytes 0xC0 and 0xC1 are left out since they could only encode values below 0x80, which
  // take one byte.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    // The narrowed ranges follow from the decoded values: E0 A0 80 is U+0800, the first that needs
    // three bytes; ED A0 80 would be the surrogate U+D800; F0 90 80 80 is U+10000; F4 8F BF BF is
    // U+10FFFF.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off by the end of the text answers 0 before its
  // missing bytes are read.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

// Writes exactly four digits, highest first, so code must fit in 16 bits. The callers pass control
// bytes or values from 0xDC80 to 0xDCFF.
void AppendEscape(CString& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

void AppendJsonString(CString& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    size_t length = Utf8SequenceLength(text);
    if (length == 0) {
      AppendEscape(out, 0xDC00 + c);
      length = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendEscape(out, c);
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// No tokens give [] and one empty token gives [""], so the two stay distinct, unlike in tsv.
template <typename Tokens>
void AppendJsonKey(CString& out, const Tokens& tokens) {
  out += '[';
  bool any = false;
  ForEachToken(tokens, [&](std::string_view token) {
    if (any) out += ',';
    any = true;
    AppendJsonString(out, token);
  });
  out += ']';
}

// Expects a code point up to 0x10FFFF that is no surrogate; Reader::Unicode sees to both. For
// 0x20AC the three-byte branch gives E2, 82, AC.
void AppendUtf8(CString& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads a row back from its start; every step answers false when the row is
// not what a writer of this file makes.
class Reader {
 public:
  // Keeps a view and copies nothing, so the row's bytes must outlive the reader.
  explicit Reader(std::string_view row) : rest_(row) {}

  bool AtEnd() const { return rest_.empty(); }

  void SkipSpace() {
    while (!rest_.empty() && (rest_[0] == ' ' || rest_[0] == '\t')) rest_.remove_prefix(1);
  }

  // On a mismatch nothing but leading blanks is consumed, so the caller may go on to try another
  // text at the same place.
  bool Take(std::string_view what) {
    SkipSpace();
    if (rest_.substr(0, what.size()) != what) return false;
    rest_.remove_prefix(what.size());
    return true;
  }

  // A leading minus is read, a plus is not, and a value outside 32 bits fails. Reading stops at
  // the first byte that is no digit: "1.5" leaves ".5", on which the caller's Take("}") then
  // fails.
  bool Count(int32_t* count) {
    SkipSpace();
    auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), *count);
    if (error != std::errc() || end == rest_.data()) return false;
    rest_.remove_prefix(static_cast<size_t>(end - rest_.data()));
    return true;
  }

  bool JsonString(CString* text) {
    text->clear();
    if (!Take("\"")) return false;
    for (;;) {
      if (rest_.empty()) return false;
      const unsigned char c = static_cast<unsigned char>(rest_[0]);
      rest_.remove_prefix(1);
      if (c == '"') return true;
      // AppendJsonString escapes every byte below 0x20, so a raw one cannot come from it.
      if (c < 0x20) return false;
      if (c != '\\') {
        *text += static_cast<char>(c);
        continue;
      }
      if (rest_.empty()) return false;
      const char e = rest_[0];
      rest_.remove_prefix(1);
      switch (e) {
        case '"': case '\\': case '/': *text += e; break;
        case 'b': *text += '\b'; break;
        case 'f': *text += '\f'; break;
        case 'n': *text += '\n'; break;
        case 'r': *text += '\r'; break;
        case 't': *text += '\t'; break;
        case 'u':
          if (!Unicode(text)) return false;
          break;
        default: return false;
      }
    }
  }

 private:
  bool Hex4(unsigned* code) {
    if (rest_.size() < 4) return false;
    auto [end, error] = std::from_chars(rest_.data(), rest_.data() + 4, *code, 16);
    // Fewer than four digits stop the conversion early: "12g4" ends at the "g" and is refused.
    if (error != std::errc() || end != rest_.data() + 4) return false;
    rest_.remove_prefix(4);
    return true;
  }

  // After "\u": a code point, a surrogate pair, or an escaped byte.
  bool Unicode(CString* text) {
    unsigned code;
    if (!Hex4(&code)) return false;
    if (code >= 0xDC80 && code <= 0xDCFF) {
      *text += static_cast<char>(code - 0xDC00);
      return true;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned low;
      if (rest_.substr(0, 2) != "\\u") return false;
      rest_.remove_prefix(2);
      if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    AppendUtf8(*text, code);
    return true;
  }

  std::string_view rest_;
};

// --- Statistics ------------------------------------------------------------

// The figures of the statistics block, in its order. The block opens with
// two empty lines in a listing, which the listing's writer puts before it.
struct Figure {
  const char* name;
  // A format string that takes exactly one number; the other two formats use name instead.
  const char* listingLine;
  int32_t DictionaryStatistics::*value;
};

// The order here is the order of output in all three formats. The report tests compare the listing
// lines byte for byte, spelling and tabs included.
constexpr Figure kFigures[] = {
    {"distinct_strings", "Distinct String Count :\t\t\t%d\n", &DictionaryStatistics::distinct},
    {"cumulative_strings", "Cummulative String Count :\t\t%d\n", &DictionaryStatistics::cumulative},
    {"nodes", "Node Count :\t\t\t\t%d\n", &DictionaryStatistics::nodes},
    {"string_length", "\nString Length =\t\t\t\t%d\n", &DictionaryStatistics::stringLength},
    {"node_strings", "No of Strings in Node =\t\t\t%d\n", &DictionaryStatistics::nodeStrings},
    {"transition_strings", "No of Strings in Transaction =\t%d\n", &DictionaryStatistics::transitionStrings},
    {"node_size", "Node Size =\t\t\t\t\t%d\n", &DictionaryStatistics::nodeSize},
    {"transition_size", "Transition Size =\t\t\t\t%d\n", &DictionaryStatistics::transitionSize},
    {"milestone_size", "Transition Milestone Size =\t\t%d\n", &DictionaryStatistics::milestoneSize},
};

}  // namespace

std::optional<ListingFormat> ParseListingFormat(std::string_view name) {
  if (name == "listing") return ListingFormat::kListing;
  if (name == "tsv") return ListingFormat::kTsv;
  if (name == "jsonl") return ListingFormat::kJsonl;
  return std::nullopt;
}

CString CheckSeparator(std::string_view separator) {
  // The parser refuses raw tabs and line ends inside the string part and takes a backslash as the
  // start of an escape, so none of them could be told from a separator.
  if (separator.find_first_of("\t\n\r\\") != std::string_view::npos) {
    return "a separator cannot hold a tab, a line feed, a carriage return or a backslash";
  }
  // With "t" as separator a token "t" would be escaped as "\t" and read back as a tab. Later bytes
  // are never escaped, so "|n" passes.
  if (!separator.empty() && (separator[0] == 't' || separator[0] == 'n' || separator[0] == 'r')) {
    return "a separator cannot begin with t, n or r, the letters of the escapes";
  }
  return {};
}

void AppendRowKey(CString& out, const TokenList& tokens, const ListingStyle& style) {
  switch (style.format) {
    case ListingFormat::kListing: AppendTokens(out, tokens); break;
    case ListingFormat::kTsv: AppendTsvKey(out, tokens, style.separator); break;
    case ListingFormat::kJsonl: AppendJsonKey(out, tokens); break;
  }
}

void AppendRowKey(CString& out, const JoinedTokens& tokens, const ListingStyle& style) {
  switch (style.format) {
    case ListingFormat::kListing: out += tokens.text; break;
    case ListingFormat::kTsv: AppendTsvKey(out, tokens, style.separator); break;
    case ListingFormat::kJsonl: AppendJsonKey(out, tokens); break;
  }
}

// Adds no escaping of its own, so the key must come from AppendRowKey with the same style. For the
// tokens "a" and "b" counted 3, tsv gives "3", a tab and "a|b", and jsonl gives
// {"tokens":["a","b"],"count":3}.
void AppendRow(CString& out, std::string_view key, int32_t count, const ListingStyle& style) {
  switch (style.format) {
    case ListingFormat::kListing:
      out += key;
      out += "\t\t\t";
      AppendNumber(out, count);
      out += '\n';
      break;
    case ListingFormat::kTsv:
      AppendNumber(out, count);
      out += '\t';
      out += key;
      out += '\n';
      break;
    case ListingFormat::kJsonl:
      out += "{\"tokens\":";
      out += key;
      out += ",\"count\":";
      AppendNumber(out, count);
      out += "}\n";
      break;
  }
}

void AppendRow(CString& out, const JoinedTokens& tokens, int32_t count, const ListingStyle& style) {
  // The listing's key is the walk's joined text as it stands: no copy of it.
  if (style.format == ListingFormat::kListing) return AppendRow(out, tokens.text, count, style);
  CString key;
  AppendRowKey(key, tokens, style);
  AppendRow(out, key, count, style);
}

void ListingWriter::Begin() {
  if (style_.format == ListingFormat::kListing) out_.Append(kReportBanner);
}

void ListingWriter::Row(const TokenList& tokens, int32_t count) {
  // AppendRowKey only appends, so without this the key would still begin with the previous row's.
  key_.clear();
  AppendRowKey(key_, tokens, style_);
  RowWithKey(key_, count);
}

void ListingWriter::Row(const JoinedTokens& tokens, int32_t count) {
  // The listing's key is the walk's joined text as it stands: no copy of it.
  if (style_.format == ListingFormat::kListing) return RowWithKey(tokens.text, count);
  key_.clear();
  AppendRowKey(key_, tokens, style_);
  RowWithKey(key_, count);
}

// The key may be a view of key_, so the row is put together in line_, a separate buffer.
void ListingWriter::RowWithKey(std::string_view key, int32_t count) {
  line_.clear();
  AppendRow(line_, key, count, style_);
  out_.Append(line_);
}

void ListingWriter::End(const CDictionary& statistics) { End(statistics.Statistics()); }

void ListingWriter::End(const DictionaryStatistics& statistics) {
  if (style_.format != ListingFormat::kListing) return;
  // The last row has already ended its line, so these make two empty lines before the figures.
  out_.Append("\n\n");
  WriteStatistics(out_, statistics, ListingFormat::kListing);
}

void WriteStatistics(TextAppender& out, const CDictionary& d, ListingFormat format) {
  WriteStatistics(out, d.Statistics(), format);
}

void WriteStatistics(TextAppender& out, const DictionaryStatistics& d, ListingFormat format) {
  CString text;
  if (format == ListingFormat::kJsonl) text += '{';
  for (const Figure& f : kFigures) {
    const int32_t value = d.*f.value;
    switch (format) {
      case ListingFormat::kListing: AppendFormat(text, f.listingLine, {value}); break;
      case ListingFormat::kTsv: AppendFormat(text, "%s\t%d\n", {f.name, value}); break;
      case ListingFormat::kJsonl:
        // The comma is left out for the first figure, recognised by its address; this works only
        // because the loop takes f by reference.
        AppendFormat(text, "%s\"%s\":%d", {&f == kFigures ? "" : ",", f.name, value});
        break;
    }
  }
  if (format == ListingFormat::kJsonl) text += "}\n";
  out.Append(text);
}

// On false, tokens may hold part of the string and count may already be set, so neither should be
// used.
bool ParseTsvRow(std::string_view row, std::string_view separator, TokenList* tokens, int32_t* count) {
  tokens->clear();
  size_t tab = row.find('\t');
  if (tab == std::string_view::npos) return false;
  auto [end, error] = std::from_chars(row.data(), row.data() + tab, *count);
  // The count must fill everything before the first tab, so "5x" or an empty count fails.
  if (error != std::errc() || end != row.data() + tab || tab == 0) return false;
  std::string_view text = row.substr(tab + 1);
  // The string part always has at least one token; nothing after the tab reads as a single empty
  // one.
  tokens->emplace_back();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') return false;
    if (!separator.empty() && c == separator[0]) {
      // The writer escapes this byte inside tokens, so an unescaped one that does not start the
      // whole separator makes the row invalid. With "|", the text "a\|b|c" reads as the tokens
      // "a|b" and "c".
      if (text.substr(i, separator.size()) != separator) return false;
      tokens->emplace_back();
      // One less than the separator's length, since the loop's own step adds the last byte.
      i += separator.size() - 1;
      continue;
    }
    if (c != '\\') {
      tokens->back() += c;
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': tokens->back() += '\\'; break;
      case 't': tokens->back() += '\t'; break;
      case 'n': tokens->back() += '\n'; break;
      case 'r': tokens->back() += '\r'; break;
      default:
        // The separator's first byte is the one remaining escape; with an empty separator there is
        // none.
        if (separator.empty() || text[i] != separator[0]) return false;
        tokens->back() += text[i];
    }
  }
  return true;
}

bool ParseJsonlRow(std::string_view row, TokenList* tokens, int32_t* count) {
  tokens->clear();
  Reader reader(row);
  // The members are expected in the order written, tokens before count, though blanks between the
  // parts are allowed.
  if (!reader.Take("{") || !reader.Take("\"tokens\"") || !reader.Take(":") || !reader.Take("[")) return false;
  if (!reader.Take("]")) {
    do {
      tokens->emplace_back();
      // A string must follow each comma, so a trailing comma as in ["a",] fails here.
      if (!reader.JsonString(&tokens->back())) return false;
    } while (reader.Take(","));
    if (!reader.Take("]")) return false;
  }
  if (!reader.Take(",") || !reader.Take("\"count\"") || !reader.Take(":") || !reader.Count(count)) return false;
  if (!reader.Take("}")) return false;
  // Spaces and tabs may trail the object; anything else, a line end included, makes the row
  // invalid.
  reader.SkipSpace();
  return reader.AtEnd();
}

}  // namespace orrelin
