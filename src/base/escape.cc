#include "base/escape.h"

#include "base/utf8.h"

namespace tarnwell::text {

bool AppendEscaped(std::string_view s, const EscapeForm& form, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    // The run of bytes written as they are (well-formed UTF-8 included) goes out in one piece.
    std::size_t end = i;
    while (end < s.size()) {
      const auto c = static_cast<unsigned char>(s[end]);
      if (c < 0x80) {
        if (form.ascii[c].size != 0) break;
        ++end;
      } else if (form.invalid == InvalidUtf8::kCopy) {
        ++end;
      } else {
        const std::size_t n = utf8::SequenceLength(s, end);
        if (n == 0) break;
        end += n;
      }
    }
    out.append(s.data() + i, end - i);
    if (end == s.size()) break;

    // A byte to escape, or one that is not well-formed UTF-8.
    const auto c = static_cast<unsigned char>(s[end]);
    i = end + 1;
    if (c < 0x80) {
      out.append(form.ascii[c].text, form.ascii[c].size);
      continue;
    }
    switch (form.invalid) {
      case InvalidUtf8::kCopy:  // not reached: copied with the run
      case InvalidUtf8::kHexEscape:
        out += "\\x";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
        break;
      case InvalidUtf8::kReplace:
        out += "\xEF\xBF\xBD";
        break;
      case InvalidUtf8::kReject:
        return false;
    }
  }
  return true;
}

}  // namespace tarnwell::text
