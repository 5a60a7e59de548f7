// The JSON logger: one object per record on one write, keys time (RFC 3339,
// milliseconds, UTC), level, msg, then the attributes in the order given.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tolvek {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR": the level's name in a record.
const char* LevelName(Level level);
// The level an operator names: "debug", "info", "warn" or "error", in any
// letter case; nullopt for anything else.
std::optional<Level> ParseLevel(std::string_view name);

struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, double>;
  std::string key;
  Value value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.Message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<std::uint64_t>(v)) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  // A duration is written in its compact text form ("1m30s").
  Attr(std::string k, Duration d);
};

class Logger {
 public:
  // Writes each record with one write(2) to `fd` (1 = standard output).
  explicit Logger(int fd = 1, Level min = Level::kInfo);
  // For tests: records go to `sink` instead of a descriptor.
  explicit Logger(std::function<void(std::string_view)> sink, Level min = Level::kInfo);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  // Whether a record of `level` is written (it is not below the minimum).
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(min_); }
  Level MinLevel() const { return min_; }

  // The record text (with trailing newline) for the given time; used by Log.
  static std::string Format(const Time& t, Level level, std::string_view msg, const std::vector<Attr>& attrs);

 private:
  int fd_ = 1;
  std::function<void(std::string_view)> sink_;
  Level min_;
};

// The process's default logger (standard output, INFO).
std::shared_ptr<const Logger> DefaultLogger();

}  // namespace tolvek
