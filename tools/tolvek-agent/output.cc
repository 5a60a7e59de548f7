#include "output.h"

#include <cstdio>

#include "base/secure.h"

namespace tolvek::agent {

Line::Line(std::string_view step) {
  w_.BeginObject();
  w_.Member("step", step);
}

void Line::Emit() {
  w_.EndObject();
  WriteLine(w_.str());
}

void Line::EmitSecret() {
  w_.EndObject();
  std::string text = w_.Take();
  WriteLine(text);
  Wipe(text);
}

int EmitError(std::string_view message) {
  Line l("error");
  l.W().Member("error", message);
  l.Emit();
  return 1;
}

void WriteLine(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace tolvek::agent
