// Compiled by ctest alone, never built: a call whose Status or Result is
// dropped must not compile, while the same calls kept or cast to void must.
#include "base/error.h"

namespace {
tolvek::Status Step() { return tolvek::Ok(); }
tolvek::Result<int> Count() { return 1; }
}  // namespace

int main() {
#if defined(DROP_STATUS)
  Step();
#elif defined(DROP_RESULT)
  Count();
#else
  (void)Step();
  (void)Count();
  tolvek::Status s = Step();
  return s && Count().value_or(0) == 1 ? 0 : 1;
#endif
}
