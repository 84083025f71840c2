#include "support/test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace tarnwell::testing {
namespace {

// Removes the directory when the process ends.
struct Remover {
  std::string dir;
  ~Remover() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

const TestCerts& TestCerts::Get() {
  static const TestCerts* certs = [] {
    auto* c = new TestCerts;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarnwell-certs-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return c;
    static Remover remover{pattern};
    ChildResult r =
        RunChild("/bin/sh", {TARNWELL_TEST_CERTS_SCRIPT, pattern}, {{"PATH", "/usr/bin:/bin"}});
    if (r.status != 0) {
      ADD_FAILURE() << "make_test_certs.sh failed (" << r.status << "): " << r.err;
      return c;
    }
    c->dir_ = pattern;
    return c;
  }();
  if (!certs->Ok()) ADD_FAILURE() << "no test certificates";
  return *certs;
}

std::string TestCerts::Path(std::string_view file) const { return dir_ + "/" + std::string(file); }

std::string TestCerts::Read(std::string_view file) const {
  std::ifstream in(Path(file), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tarnwell::testing
