#pragma once
// Escaping text for a quoted form (a JSON string, a text quoted in a message): one writer,
// driven by a table that says how each ASCII byte is written and what becomes of bytes that
// are not well-formed UTF-8.
//
// A form is built once, at compile time:
//
//   constexpr text::EscapeForm kJson = text::JsonEscapes(text::InvalidUtf8::kReject);
//   std::string out = "\"";
//   if (!text::AppendEscaped(value, kJson, out)) return Error("invalid UTF-8 in string value");
//   out += '"';
//
// Bytes below 0x80 are looked up in the table; well-formed UTF-8 sequences are copied as they
// are (see utf8.h); the form says what becomes of any other byte.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwell::text {

// What becomes of a byte from 0x80 on that does not start a well-formed UTF-8 sequence.
enum class InvalidUtf8 {
  kCopy,       // no check: every byte from 0x80 on is copied as it is
  kHexEscape,  // \xNN (lowercase hex)
  kReplace,    // U+FFFD, the replacement character
  kReject,     // AppendEscaped stops and returns false
};

// The digits of the numeric escapes.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// How numeric escapes are written: \u00NN (JSON) or \xNN.
enum class NumericEscape { kUnicode, kHex };

// The escape of one ASCII byte; size 0: the byte is written as it is.
struct ByteEscape {
  char text[6] = {};
  std::uint8_t size = 0;
};

struct EscapeForm {
  std::array<ByteEscape, 128> ascii{};
  InvalidUtf8 invalid = InvalidUtf8::kCopy;
};

// A form in which the bytes of `named` pairs (byte, letter) are written as backslash and
// letter ("\n" for a newline), the other control characters (below 0x20, and DEL where
// `escape_del`) as numeric escapes, and everything else as it is.
constexpr EscapeForm MakeEscapeForm(std::string_view named, NumericEscape numeric, bool escape_del,
                                    InvalidUtf8 invalid) {
  EscapeForm form;
  form.invalid = invalid;
  for (int c = 0; c < 128; ++c) {
    if (c >= 0x20 && !(c == 0x7F && escape_del)) continue;
    ByteEscape& e = form.ascii[c];
    const std::string_view prefix = numeric == NumericEscape::kUnicode ? "\\u00" : "\\x";
    for (char p : prefix) e.text[e.size++] = p;
    e.text[e.size++] = kHexDigits[c >> 4];
    e.text[e.size++] = kHexDigits[c & 0xF];
  }
  for (std::size_t i = 0; i + 1 < named.size(); i += 2) {
    ByteEscape& e = form.ascii[static_cast<unsigned char>(named[i]) & 0x7F];
    e = ByteEscape{};
    e.text[e.size++] = '\\';
    e.text[e.size++] = named[i + 1];
  }
  return form;
}

// JSON strings (RFC 8259): \" \\ \b \f \n \r \t, the other control characters as \u00NN.
constexpr EscapeForm JsonEscapes(InvalidUtf8 invalid) {
  return MakeEscapeForm("\"\"\\\\\bb\ff\nn\rr\tt", NumericEscape::kUnicode, false, invalid);
}

// Appends s to out as the form writes it (without quotes around it). False only for
// InvalidUtf8::kReject when s holds a byte that is not well-formed UTF-8; out then ends
// with what came before that byte.
bool AppendEscaped(std::string_view s, const EscapeForm& form, std::string& out);

}  // namespace tarnwell::text
