/*
 * Builds, searches, trims, escapes, compares and parses byte strings, holding no state between
 * calls. Format and Counted build a new string through the appending functions, and AppendFormat
 * hands its numbers to AppendNumber, so a long line can grow in one buffer. The other functions
 * take views and answer a copy, a position or a number, leaving their input as it was.
 */
#include "platform/strings.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace orrelin {

CString Format(std::string_view format, std::initializer_list<FormatArg> args) {
  CString out;
  out.reserve(format.size() + 32);
  AppendFormat(out, format, args);
  return out;
}

// A throw leaves in out whatever was appended before the faulty conversion.
void AppendFormat(CString& out, std::string_view format, std::initializer_list<FormatArg> args) {
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // The text up to the next conversion goes in at once.
    size_t percent = format.find('%', i);
    if (percent != i) {
      size_t end = percent == std::string_view::npos ? format.size() : percent;
      out.append(format.substr(i, end - i));
      // The loop's own ++i then lands on end. For "ab%d", percent is 2, i becomes 1 here and the
      // next round starts at the %.
      i = end - 1;
      continue;
    }
    if (++i == format.size()) throw std::logic_error("Format: a lone % ends the format");
    char conversion = format[i];
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) throw std::logic_error("Format: too few arguments");
    const auto& value = next->value();
    ++next;
    if (conversion == 's' && std::holds_alternative<std::string_view>(value)) {
      out += std::get<std::string_view>(value);
    } else if (conversion == 'd' && std::holds_alternative<int64_t>(value)) {
      AppendNumber(out, std::get<int64_t>(value));
    } else {
      throw std::logic_error("Format: conversion and argument do not match");
    }
  }
}

void AppendNumber(CString& out, int64_t number) {
  // Two digits at a time, from the last: the node dump writes millions of
  // numbers, and this takes about two thirds of the time of std::to_chars.
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  char digits[24];
  char* at = digits + sizeof digits;
  // Negated as unsigned, since -INT64_MIN does not fit an int64_t. Its 19 digits and a sign take
  // 20 of the 24 bytes.
  uint64_t rest = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  for (; rest >= 100; rest /= 100) {
    at -= 2;
    // For 1234, 34 is copied from kPairs + 68, and rest becomes 12 for the step after the loop.
    std::memcpy(at, kPairs + rest % 100 * 2, 2);
  }
  if (rest >= 10) {
    at -= 2;
    std::memcpy(at, kPairs + rest * 2, 2);
  } else {
    *--at = static_cast<char>('0' + rest);
  }
  // The digits were written backwards, so the sign goes in last.
  if (number < 0) *--at = '-';
  out.append(at, static_cast<size_t>(digits + sizeof digits - at));
}

CString Counted(int64_t n, std::string_view one, std::string_view many) {
  CString out;
  AppendNumber(out, n);
  out += ' ';
  // Only exactly 1 takes the singular: 0 and -1 take many.
  out += n == 1 ? one : many;
  return out;
}

int64_t Find(std::string_view text, std::string_view what) {
  // memchr for the first byte, then a compare: string_view::find steps
  // byte by byte, and every line of every build job is searched.
  if (what.empty()) return 0;
  const char* first = text.data();
  const char* const last = text.data() + text.size();
  while (static_cast<size_t>(last - first) >= what.size()) {
    // Only starts that leave room for all of what are searched, so memcmp stays inside text: 10
    // bytes searched for 3 give 8 starts.
    const void* hit = std::memchr(first, what[0], static_cast<size_t>(last - first) - what.size() + 1);
    if (hit == nullptr) return -1;
    first = static_cast<const char*>(hit);
    if (std::memcmp(first, what.data(), what.size()) == 0) return first - text.data();
    ++first;
  }
  return -1;
}

CString Left(std::string_view text, size_t n) { return CString(text.substr(0, n)); }

CString Right(std::string_view text, size_t n) {
  // Without the first test, size() - n would wrap round and substr would throw std::out_of_range.
  return n >= text.size() ? CString(text) : CString(text.substr(text.size() - n));
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

CString TrimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsWhiteSpace(text[start])) ++start;
  return CString(text.substr(start));
}

CString TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsWhiteSpace(text[end - 1])) --end;
  return CString(text.substr(0, end));
}

CString Printable(std::string_view text) {
  CString shown;
  shown.reserve(text.size());
  for (char c : text) {
    // As a signed char, bytes from 0x80 up would be negative and fail the test below; unsigned,
    // UTF-8 text passes unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    }
  }
  return shown;
}

int CompareTokens(std::string_view a, std::string_view b) {
  // char_traits<char>::compare orders bytes as unsigned char.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::optional<int32_t> ParseCount(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so that INT32_MIN is reachable.
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    // Checked at each digit, so value * 10 cannot overflow 64 bits however long the text.
    if (value < INT32_MIN) return std::nullopt;
  }
  if (!negative) {
    // 2147483648 passes the loop's check, as its negative is INT32_MIN, but without a minus sign
    // it is one too large.
    if (-value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(-value);
  }
  return static_cast<int32_t>(value);
}

}  // namespace orrelin
