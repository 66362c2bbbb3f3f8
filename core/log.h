// Structured, levelled logging: one JSON object per line on standard error
// (or readable console lines when pretty output is chosen). Keys come in a
// fixed order: "level", the logger's fields in the order they were added,
// the entry's fields, "time", "caller", "message".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace util {

enum class Level : int { Trace = -1, Debug = 0, Info = 1, Warn = 2, Error = 3, Disabled = 7 };

std::string_view LevelName(Level l);
// The process-wide threshold: entries below it are dropped.
void SetGlobalLevel(Level l);
Level GlobalLevel();

// Where lines go. Writes are whole lines, serialised by the output.
class LogOutput {
 public:
  enum class Format { Json, Pretty };
  // Writes to a stdio stream (stderr for JSON, stdout for pretty lines).
  LogOutput(FILE* stream, Format format);
  // Writes each finished line to a callback (tests, capture).
  LogOutput(std::function<void(std::string_view)> sink, Format format);

  Format format() const { return format_; }
  void WriteLine(std::string_view line);

 private:
  FILE* stream_ = nullptr;
  std::function<void(std::string_view)> sink_;
  Format format_;
  std::mutex mu_;
};

// One key and its value already rendered as JSON.
struct LogField {
  std::string key;
  std::string json;
};

class Logger;

// An entry being built. Nothing is written until Msg/Msgf/Send.
class LogEvent {
 public:
  LogEvent(LogEvent&&) = default;
  LogEvent& operator=(LogEvent&&) = default;

  bool Enabled() const { return logger_ != nullptr; }

  LogEvent& Str(std::string_view key, std::string_view value);
  LogEvent& Int(std::string_view key, int64_t value);
  LogEvent& Uint(std::string_view key, uint64_t value);
  LogEvent& Bool(std::string_view key, bool value);
  LogEvent& Float(std::string_view key, double value);
  LogEvent& Json(std::string_view key, const nlohmann::json& value);
  LogEvent& Strs(std::string_view key, const std::vector<std::string>& values);
  // The error's text under "error"; nothing when the error is empty.
  LogEvent& Err(const util::Error& err);
  LogEvent& AnErr(std::string_view key, const util::Error& err);

  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> f, Args&&... args) {
    if (!logger_) return;
    Msg(fmt::format(f, std::forward<Args>(args)...));
  }
  void Send();  // no "message" key

 private:
  friend class Logger;
  LogEvent(const Logger* logger, Level level, std::source_location loc)
      : logger_(logger), level_(level), loc_(loc) {}
  void Add(std::string_view key, std::string json);
  void Finish(std::string_view message, bool has_message);

  const Logger* logger_ = nullptr;
  Level level_ = Level::Debug;
  std::source_location loc_;
  std::vector<LogField> fields_;
};

class Logger {
 public:
  // A logger with no output drops everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<LogOutput> out);

  // Derived loggers: a copy with one more field.
  Logger With(std::string_view key, std::string_view value) const;
  Logger With(std::string_view key, const char* value) const { return With(key, std::string_view(value)); }
  Logger With(std::string_view key, const std::string& value) const { return With(key, std::string_view(value)); }
  Logger With(std::string_view key, int64_t value) const;
  Logger With(std::string_view key, int value) const { return With(key, int64_t(value)); }
  Logger With(std::string_view key, uint32_t value) const { return With(key, int64_t(value)); }
  Logger With(std::string_view key, uint64_t value) const;
  Logger With(std::string_view key, bool value) const;
  Logger WithJson(std::string_view key, const nlohmann::json& value) const;
  // Every entry gets "time"; with caller, also the logging call's file and line.
  Logger WithTimestamp() const;
  Logger WithCaller() const;
  // A per-logger threshold on top of the global one.
  Logger Level(util::Level min) const;

  LogEvent Trace(std::source_location loc = std::source_location::current()) const { return At(Level::Trace, loc); }
  LogEvent Debug(std::source_location loc = std::source_location::current()) const { return At(Level::Debug, loc); }
  LogEvent Info(std::source_location loc = std::source_location::current()) const { return At(Level::Info, loc); }
  LogEvent Warn(std::source_location loc = std::source_location::current()) const { return At(Level::Warn, loc); }
  LogEvent Error(std::source_location loc = std::source_location::current()) const { return At(Level::Error, loc); }
  LogEvent At(util::Level level, std::source_location loc = std::source_location::current()) const;

  bool Valid() const { return out_ != nullptr; }
  const std::vector<LogField>& Fields() const { return fields_; }

 private:
  friend class LogEvent;
  Logger WithRendered(std::string_view key, std::string json) const;

  std::shared_ptr<LogOutput> out_;
  std::vector<LogField> fields_;
  bool timestamp_ = false;
  bool caller_ = false;
  util::Level min_ = util::Level::Trace;
};

// The process-wide default logger (for code without a logger of its own) and
// the logger that a call context without one yields.
void SetDefaultLogger(Logger l);
const Logger& DefaultLogger();
void SetContextFallbackLogger(Logger l);
const Logger& ContextFallbackLogger();

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// Renders a value as JSON text; invalid UTF-8 is replaced, never thrown on.
std::string ToJsonText(const nlohmann::json& value);
std::string JsonString(std::string_view s);

}  // namespace util
