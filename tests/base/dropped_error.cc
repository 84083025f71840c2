// Compiled by the tests of src/base/CMakeLists.txt, never linked: a call whose Error or Result
// is dropped unseen must not compile with the project's flags, and IgnoreError() must.
#include "base/error.h"

namespace tarnwell {

Error Fails();
Result<int> Counts();

void Caller() {
#if defined(DROP_ERROR)
  Fails();
#elif defined(DROP_RESULT)
  Counts();
#else
  Fails().IgnoreError();
  Counts().IgnoreError();
#endif
}

}  // namespace tarnwell
