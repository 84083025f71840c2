#include "device/link_tls_files.h"

#include <utility>

#include "framework/kit/mutex.h"

namespace tarnwell::device {
namespace {

struct Stored {
  Mutex mtx;
  LinkTlsFiles files TARNWELL_GUARDED_BY(mtx);
};

Stored& Store() {
  static auto* stored = new Stored;  // never destroyed: a link may connect while the process ends
  return *stored;
}

}  // namespace

void SetLinkTlsFiles(LinkTlsFiles files) {
  Stored& s = Store();
  MutexLock lk(s.mtx);
  s.files = std::move(files);
}

LinkTlsFiles GetLinkTlsFiles() {
  Stored& s = Store();
  MutexLock lk(s.mtx);
  return s.files;
}

}  // namespace tarnwell::device
