#pragma once
// Exposition: builds one scrape in the Prometheus text format, version 0.0.4.
//
// Each metric family is announced once with Family (its # HELP and # TYPE lines) and followed
// by its samples. Label values are escaped (backslash, double quote, line feed); names are the
// caller's constants and are not checked. Not thread-safe: one per scrape.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwell::metrics {

// The media type of the text format.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);

  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, int64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name, std::initializer_list<Label> labels);

  std::string out_;
};

// A double as the text format writes it: "+Inf", "-Inf", "NaN" or the shortest exact decimal.
std::string FormatValue(double v);

}  // namespace tarnwell::metrics
