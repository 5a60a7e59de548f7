/*
 * Turns a level, message and ordered attributes into one JSON object per line, with time, level
 * and msg first, and hands the finished record to either a caller-supplied sink or a file
 * descriptor. Formatting runs outside the lock; only the hand-off is serialised, by one mutex
 * shared by all loggers. DefaultLogger is a single shared INFO-level logger on descriptor 1.
 */
#include "base/log.h"

#include <cctype>
#include <cerrno>
#include <unistd.h>

#include "base/json.h"
#include "base/mutex.h"

namespace tolvek {

namespace {

// Serialises records of every logger, so that a record written in pieces
// (after a partial write) is never interleaved with another one.
Mutex& WriteMutex() {
  // A function-local static is built on first call, so loggers used during static initialisation
  // still find it.
  static Mutex mu;
  return mu;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the record.
      return;  // nowhere left to report a failing log descriptor
    }
    // A short write leaves the unwritten tail for the next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // A value outside the four enumerators is named INFO.
  return "INFO";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // Casting to unsigned char keeps tolower defined for bytes above 0x7F; "Warn" maps to kWarn,
  // while "warning" gives nullopt.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return std::nullopt;
}

// Durations are stored as formatted text, so they appear in the record as JSON strings.
Attr::Attr(std::string k, Duration d) : key(std::move(k)), value(FormatDuration(d)) {}

Logger::Logger(int fd, Level min) : fd_(fd), min_(min) {}

Logger::Logger(std::function<void(std::string_view)> sink, Level min) : sink_(std::move(sink)), min_(min) {}

std::string Logger::Format(const Time& t, Level level, std::string_view msg, const std::vector<Attr>& attrs) {
  json::Writer w;
  w.BeginObject();
  w.Key("time");
  w.String(t.FormatMillisUTC());
  w.Member("level", LevelName(level));
  w.Member("msg", msg);
  for (const Attr& a : attrs) {
    w.Key(a.key);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            w.Uint(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else {
            w.Double(v);
          }
        },
        a.value);
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  // Checking first skips copying the list into a vector when the level is off.
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  if (!Enabled(level)) return;
  // Formatting before locking keeps the lock held only for the write.
  const std::string record = Format(SystemNow(), level, msg, attrs);
  MutexLock lock(WriteMutex());
  if (sink_) {
    sink_(record);
  } else {
    WriteAll(fd_, record);
  }
}

std::shared_ptr<const Logger> DefaultLogger() {
  static const std::shared_ptr<const Logger> logger = std::make_shared<const Logger>(1, Level::kInfo);
  return logger;
}

}  // namespace tolvek
