#include "main/docs/user_docs.h"

#include <cstddef>

namespace tarnwell::docs {
namespace embedded {
// Defined in the sources generated from the Markdown files.
extern const unsigned char about_agent_md[];
// The arrays are declared without a bound, so sizeof cannot give their length and each needs its
// size as a separate symbol.
extern const std::size_t about_agent_md_size;
extern const unsigned char compatibility_md[];
extern const std::size_t compatibility_md_size;
extern const unsigned char device_settings_md[];
extern const std::size_t device_settings_md_size;
extern const unsigned char how_to_execute_md[];
extern const std::size_t how_to_execute_md_size;
}  // namespace embedded

namespace {
// The length comes from size alone, so callers must not count on a terminating zero after the
// text.
std::string_view View(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}
}  // namespace

std::string_view DocsAboutAgent() {
  return View(embedded::about_agent_md, embedded::about_agent_md_size);
}
std::string_view DocsCompatibility() {
  return View(embedded::compatibility_md, embedded::compatibility_md_size);
}
std::string_view DocsDeviceSettings() {
  return View(embedded::device_settings_md, embedded::device_settings_md_size);
}
std::string_view DocsHowToExecute() {
  return View(embedded::how_to_execute_md, embedded::how_to_execute_md_size);
}

const std::string& UserDocs() {
  static const std::string kDocs = [] {
    std::string s;
    s.append(DocsAboutAgent()).append("\n");
    s.append(DocsCompatibility()).append("\n");
    s.append(DocsDeviceSettings()).append("\n");
    s.append(DocsHowToExecute());
    return s;
  }();
  return kDocs;
}

}  // namespace tarnwell::docs
