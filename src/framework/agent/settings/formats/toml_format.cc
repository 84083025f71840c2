#include "framework/agent/settings/formats/toml_format.h"

#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "framework/agent/settings/formats/config_format.h"

namespace tarnwell::settings::formats {
namespace {

// Reads how deep a TOML text nests its tables and arrays as its headers, keys and brackets
// declare them, without building anything. toml++ walks the tables of a parsed file
// recursively, once per level, so a file that declares more levels than the limit is refused
// before it is parsed. What the scan cannot read (a broken file) it passes over: the parser
// then refuses it.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : s_(text) {}

  // The line of the first header, key or bracket that opens a level deeper than limit; 0 when
  // there is none.
  int FirstTooDeep(int limit) {
    limit_ = limit;
    while (!AtEnd()) {
      SkipBlanks(true);
      if (AtEnd()) break;
      if (Peek() == '#') {
        SkipComment();
      } else if (Peek() == '[') {
        // [a.b] opens tables at levels 2 and 3; [[a.b]] an array at 3 and its table at 4.
        ++i_;
        const bool array = Peek() == '[';
        if (array) ++i_;
        table_level_ = 1 + Segments(']') + (array ? 1 : 0);
        if (table_level_ > limit_) return line_;
        SkipToLineEnd();
      } else if (!KeyValue(table_level_)) {
        return line_;
      }
    }
    return 0;
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void SkipBlanks(bool newlines) {
    while (!AtEnd() &&
           (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || (newlines && Peek() == '\n'))) {
      if (Peek() == '\n') ++line_;
      ++i_;
    }
  }
  void SkipComment() {
    while (!AtEnd() && Peek() != '\n') ++i_;
  }
  void SkipToLineEnd() {
    while (!AtEnd() && Peek() != '\n') {
      if (Peek() == '"' || Peek() == '\'') {
        SkipString();
      } else {
        ++i_;
      }
    }
  }

  // Skips a basic, literal or multi-line string starting at the quote.
  void SkipString() {
    const char q = Peek();
    const bool multi = Peek(1) == q && Peek(2) == q;
    i_ += multi ? 3 : 1;
    while (!AtEnd()) {
      const char c = Peek();
      if (c == '\\' && q == '"') {
        if (Peek(1) == '\n') ++line_;
        i_ += 2;
      } else if (c == q && (!multi || (Peek(1) == q && Peek(2) == q))) {
        i_ += multi ? 3 : 1;
        // Up to two more quotes belong to a multi-line string: """a"""""
        for (int k = 0; multi && k < 2 && Peek() == q; ++k) ++i_;
        return;
      } else if (c == '\n') {
        ++line_;
        ++i_;
        if (!multi) return;
      } else {
        ++i_;
      }
    }
  }

  // The segments of the dotted key that starts here, read up to (not past) end or '='.
  int Segments(char end) {
    int segments = 1;
    while (!AtEnd() && Peek() != end && Peek() != '=' && Peek() != '\n') {
      if (Peek() == '"' || Peek() == '\'') {
        SkipString();
      } else {
        if (Peek() == '.') ++segments;
        ++i_;
      }
    }
    if (Peek() == end && end != '=') ++i_;
    return segments;
  }

  // A key and its value in a table at level base; false when it goes too deep.
  bool KeyValue(int base) {
    // a.b.c = v in a table at level L: a and b are tables at L+1 and L+2, v opens L+3.
    const int value_level = base + Segments('=');
    if (value_level - 1 > limit_) return false;
    if (Peek() != '=') return true;  // broken: left to the parser
    ++i_;
    SkipBlanks(false);
    return Value(value_level);
  }

  // A value whose container, if it is one, opens at level.
  bool Value(int level) {
    const char c = Peek();
    if (c == '"' || c == '\'') {
      SkipString();
      return true;
    }
    if (c == '[' || c == '{') {
      if (level > limit_) return false;
      ++i_;
      return c == '[' ? ArrayItems(level) : InlineTable(level);
    }
    while (!AtEnd() && Peek() != ',' && Peek() != ']' && Peek() != '}' && Peek() != '\n' &&
           Peek() != '#') {
      ++i_;
    }
    return true;
  }

  // The items of an array at level, up to its closing bracket.
  bool ArrayItems(int level) {
    while (true) {
      SkipBlanks(true);
      if (AtEnd()) return true;
      if (Peek() == '#') {
        SkipComment();
      } else if (Peek() == ']') {
        ++i_;
        return true;
      } else if (Peek() == ',') {
        ++i_;
      } else {
        const size_t before = i_;
        if (!Value(level + 1)) return false;
        if (i_ == before) ++i_;  // a byte no value starts with: passed over
      }
    }
  }

  // The keys and values of an inline table at level, up to its closing brace.
  bool InlineTable(int level) {
    while (true) {
      SkipBlanks(true);
      if (AtEnd()) return true;
      if (Peek() == '}') {
        ++i_;
        return true;
      }
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      const size_t before = i_;
      if (!KeyValue(level)) return false;
      SkipBlanks(false);
      if (i_ == before) ++i_;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int line_ = 1;
  int limit_ = 0;
  int table_level_ = 1;  // the table the last header opened
};

std::string At(const toml::node& node) {
  const auto& where = node.source().begin;
  return "line " + std::to_string(where.line) + ", column " + std::to_string(where.column) + ": ";
}

nlohmann::json Scalar(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  // Dates and times: their TOML text.
  std::ostringstream os;
  node.visit([&os](const auto& n) { os << n; });
  return os.str();
}

// The tree as JSON, level by level from a list of containers still to fill (no recursion).
Result<nlohmann::json> Convert(const toml::table& root) {
  struct Pending {
    const toml::node* node;
    nlohmann::json* out;  // a slot that no later insertion moves (see below)
    int level;
  };
  nlohmann::json result = nlohmann::json::object();
  std::vector<Pending> pending{{&root, &result, 1}};
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    auto fill = [&](const toml::node& child, nlohmann::json& slot) -> Error {
      if (!child.is_table() && !child.is_array()) {
        slot = Scalar(child);
        return {};
      }
      if (p.level + 1 > kMaxNesting) return NestedTooDeep(At(child));
      slot = child.is_table() ? nlohmann::json::object() : nlohmann::json::array();
      pending.push_back({&child, &slot, p.level + 1});
      return {};
    };
    if (const toml::table* t = p.node->as_table()) {
      // Members of an object stay where they are when others are added.
      for (const auto& [k, v] : *t) {
        if (Error err = fill(v, (*p.out)[std::string(k.str())])) return {{}, err};
      }
    } else {
      // An array is given its full size first: its elements do not move afterwards.
      const toml::array& a = *p.node->as_array();
      auto& items = p.out->get_ref<nlohmann::json::array_t&>();
      items.resize(a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        if (Error err = fill(a[i], items[i])) return {{}, err};
      }
    }
  }
  return {std::move(result), {}};
}

}  // namespace

Result<nlohmann::json> ParseToml(std::string_view text) {
  if (int line = NestingScan(text).FirstTooDeep(kMaxNesting)) {
    return {{}, NestedTooDeep("line " + std::to_string(line) + ": ")};
  }
  try {
    toml::table table = toml::parse(text);
    return Convert(table);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return {{},
            Error("line " + std::to_string(where.line) + ", column " +
                  std::to_string(where.column) + ": " + std::string(e.description()))};
  }
}

}  // namespace tarnwell::settings::formats
