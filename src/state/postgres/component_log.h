// The backend's logger: the process logger with "component" = "state-postgres"
// put before the attributes of every record.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tolvek::state::postgres {

class ComponentLog {
 public:
  explicit ComponentLog(std::shared_ptr<const Logger> log) : log_(std::move(log)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
    // A new vector is built for each record: the component attribute comes first, then the
    // caller's attributes in their given order.
    std::vector<Attr> all;
    all.reserve(attrs.size() + 1);
    all.emplace_back("component", "state-postgres");
    all.insert(all.end(), attrs.begin(), attrs.end());
    log_->Log(level, msg, all);
  }
  // These wrappers default to no attributes, and such a record still carries the component.
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

 private:
  // Log dereferences this without a check, so the logger given at construction must not be null.
  std::shared_ptr<const Logger> log_;
};

}  // namespace tolvek::state::postgres
