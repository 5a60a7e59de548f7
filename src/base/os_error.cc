#include "base/os_error.h"

#include <system_error>

namespace tolvek {

std::string ErrnoText(int err) {
  std::string s = std::system_category().message(err);
  // Lower-case the first word unless it is an acronym ("I/O error" stays).
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z') &&
      !(s.size() > 1 && s[1] == '/')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

}  // namespace tolvek
