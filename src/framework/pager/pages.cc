#include "framework/pager/pages.h"

#include <algorithm>
#include <cstddef>

#include "base/utf8.h"

namespace tarnwell::pager {
namespace {

// Length in bytes of the UTF-8 character that starts at text[i]. Invalid or truncated
// sequences count as a single byte, so that no input can stall the walk.
std::size_t CharLength(std::string_view text, std::size_t i) {
  const std::size_t len = utf8::LeadLength(static_cast<unsigned char>(text[i]));
  if (len <= 1 || i + len > text.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

}  // namespace

Pages SplitIntoPages(std::string_view text, int width, int height) {
  const int line_max = std::max(width - 1, 1);
  const int page_lines = std::max(height - 2, 1);

  Pages pages;
  std::string page;
  std::string line;
  int line_chars = 0;
  int counter = 1;  // number of the line being filled on the current page

  auto end_line = [&] {
    page += line;
    page += '\n';
    line.clear();
    line_chars = 0;
    ++counter;
    if (counter > page_lines) {
      pages.emplace(static_cast<int>(pages.size()) + 1, std::move(page));
      page.clear();
      counter = 1;
    }
  };

  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      end_line();
      ++i;
      continue;
    }
    const std::size_t len = CharLength(text, i);
    line.append(text.substr(i, len));
    i += len;
    if (++line_chars == line_max) end_line();
  }
  if (!line.empty()) end_line();
  if (!page.empty()) pages.emplace(static_cast<int>(pages.size()) + 1, std::move(page));
  return pages;
}

}  // namespace tarnwell::pager
