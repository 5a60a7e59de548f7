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

void Line::SecretMember(std::string_view key, std::string_view secret) {
  // EmitSecret wipes only the final buffer. Had the writer to grow while or
  // after the secret is appended, the old buffer would go back to the heap
  // with a copy of it, so room is made first: escaping turns a byte into at
  // most six characters (\u00XX, or \ufffd for an invalid one), and the key,
  // separators, quotes and closing brace fit in the rest.
  constexpr std::size_t kMaxEscapedPerByte = 6;
  constexpr std::size_t kSlack = 16;
  w_.Reserve(key.size() * kMaxEscapedPerByte + secret.size() * kMaxEscapedPerByte + kSlack);
  w_.Member(key, secret);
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
