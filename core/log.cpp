/*
 * Structured logging. A Logger is a value holding its output, pre-rendered fields and flags, and
 * every With*, WithTimestamp, WithCaller and Level call returns a changed copy, so derived loggers
 * never share field lists. At() checks the output and both thresholds and returns a LogEvent
 * pointing at the logger, or at null when the entry is dropped, in which case every builder call
 * does nothing. Finish renders the line in JSON or pretty form and passes it to
 * LogOutput::WriteLine, which serialises writes under a mutex. The event stores a raw pointer to
 * the logger, so the logger must live until Msg or Send.
 */
#include "core/log.h"

#include <chrono>
#include <ctime>

namespace util {

namespace {

// Kept as an int so it can be atomic; relaxed ordering suffices because no other data is published
// with it. Starts at Debug, so Trace entries are dropped until the level is lowered.
std::atomic<int> g_level{int(Level::Debug)};

std::mutex g_loggers_mu;
// Function-local statics are built on first call, so code in other files' static initialisers
// finds them constructed.
Logger& DefaultSlot() {
  static Logger l;
  return l;
}
Logger& FallbackSlot() {
  static Logger l;
  return l;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Disabled: return "disabled";
  }
  // Reached only for a value cast from an int outside the enumerators, e.g. Level(5).
  return "unknown";
}

void SetGlobalLevel(Level l) { g_level.store(int(l), std::memory_order_relaxed); }
Level GlobalLevel() { return Level(g_level.load(std::memory_order_relaxed)); }

LogOutput::LogOutput(FILE* stream, Format format) : stream_(stream), format_(format) {}
LogOutput::LogOutput(std::function<void(std::string_view)> sink, Format format)
    : sink_(std::move(sink)), format_(format) {}

// The lock is held for the whole write, so lines from different threads never interleave; a sink
// must not log through the same output, as std::mutex is not recursive.
void LogOutput::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(line);
    return;
  }
  if (stream_) {
    std::fwrite(line.data(), 1, line.size(), stream_);
    // Flushed after every line so that lines written before a crash are kept.
    std::fflush(stream_);
  }
}

std::string JsonString(std::string_view s) {
  // Compact dump, non-ASCII bytes kept as they are, and invalid UTF-8 replaced by U+FFFD instead
  // of throwing.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ToJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // to_time_t drops the sub-second part, giving the whole-second form.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is seconds east of UTC; zero prints "Z" even when the local zone merely happens to
  // be at UTC.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // E.g. off = -19800: sign '-', 19800/3600 = 5, (19800%3600)/60 = 30, giving "-05:30".
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<LogOutput> out) : out_(std::move(out)) {}

Logger Logger::WithRendered(std::string_view key, std::string json) const {
  Logger l = *this;
  // The copy owns its own vector, so adding here leaves the parent logger's fields untouched.
  l.fields_.push_back({std::string(key), std::move(json)});
  return l;
}

Logger Logger::With(std::string_view key, std::string_view value) const { return WithRendered(key, JsonString(value)); }
Logger Logger::With(std::string_view key, int64_t value) const { return WithRendered(key, std::to_string(value)); }
Logger Logger::With(std::string_view key, uint64_t value) const { return WithRendered(key, std::to_string(value)); }
Logger Logger::With(std::string_view key, bool value) const { return WithRendered(key, value ? "true" : "false"); }
Logger Logger::WithJson(std::string_view key, const nlohmann::json& value) const {
  return WithRendered(key, ToJsonText(value));
}

Logger Logger::WithTimestamp() const {
  Logger l = *this;
  l.timestamp_ = true;
  return l;
}

Logger Logger::WithCaller() const {
  Logger l = *this;
  l.caller_ = true;
  return l;
}

Logger Logger::Level(util::Level min) const {
  Logger l = *this;
  l.min_ = min;
  return l;
}

LogEvent Logger::At(util::Level level, std::source_location loc) const {
  // Levels compare by their int values; with a global level of Warn (2), an Info entry (1) is
  // dropped. Disabled (7) as a threshold drops every level, since the highest is Error (3).
  if (!out_ || int(level) < int(GlobalLevel()) || int(level) < int(min_)) {
    return LogEvent(nullptr, level, loc);
  }
  // Keeps a pointer to this logger; a temporary logger still works when the whole chain ends in
  // one full-expression.
  return LogEvent(this, level, loc);
}

// ---- LogEvent ----

void LogEvent::Add(std::string_view key, std::string json) {
  // Builders check logger_ themselves, so value rendering such as JsonString is skipped for
  // dropped entries.
  if (!logger_) return;
  fields_.push_back({std::string(key), std::move(json)});
}

LogEvent& LogEvent::Str(std::string_view key, std::string_view value) {
  if (logger_) Add(key, JsonString(value));
  return *this;
}
LogEvent& LogEvent::Int(std::string_view key, int64_t value) {
  if (logger_) Add(key, std::to_string(value));
  return *this;
}
LogEvent& LogEvent::Uint(std::string_view key, uint64_t value) {
  if (logger_) Add(key, std::to_string(value));
  return *this;
}
LogEvent& LogEvent::Bool(std::string_view key, bool value) {
  if (logger_) Add(key, value ? "true" : "false");
  return *this;
}
LogEvent& LogEvent::Float(std::string_view key, double value) {
  if (logger_) Add(key, ToJsonText(nlohmann::json(value)));
  return *this;
}
LogEvent& LogEvent::Json(std::string_view key, const nlohmann::json& value) {
  if (logger_) Add(key, ToJsonText(value));
  return *this;
}
LogEvent& LogEvent::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (logger_) Add(key, ToJsonText(nlohmann::json(values)));
  return *this;
}
LogEvent& LogEvent::Err(const util::Error& err) { return AnErr("error", err); }
LogEvent& LogEvent::AnErr(std::string_view key, const util::Error& err) {
  // An empty error adds no key at all.
  if (logger_ && err) Add(key, JsonString(err.Message()));
  return *this;
}

void LogEvent::Msg(std::string_view message) { Finish(message, true); }
void LogEvent::Send() { Finish({}, false); }

namespace {

// Pretty form: a JSON string value is shown bare unless it holds a blank.
std::string PrettyValue(const std::string& json) {
  // Only values rendered as JSON strings start with '"'. If the text fails to parse, the exception
  // is swallowed and the raw JSON is shown. Empty strings stay quoted, e.g. "app" prints as app
  // but "two words" keeps its quotes.
  if (json.size() >= 2 && json.front() == '"') {
    try {
      auto s = nlohmann::json::parse(json).get<std::string>();
      if (s.find_first_of(" \t\n") == std::string::npos && !s.empty()) return s;
    } catch (...) {
    }
  }
  return json;
}

}  // namespace

void LogEvent::Finish(std::string_view message, bool has_message) {
  if (!logger_) return;
  const Logger& lg = *logger_;
  auto now = std::chrono::system_clock::now();
  std::string caller;
  // Rendered once and used by either format.
  if (lg.caller_) caller = fmt::format("{}:{}", loc_.file_name(), loc_.line());

  std::string line;
  if (lg.out_->format() == LogOutput::Format::Json) {
    line.reserve(128);
    line += "{\"level\":\"";
    line += LevelName(level_);
    line += '"';
    auto put = [&line](const LogField& f) {
      line += ',';
      line += JsonString(f.key);
      line += ':';
      line += f.json;
    };
    // Logger fields come before event fields; a key set in both places appears twice, not merged.
    for (const auto& f : lg.fields_) put(f);
    for (const auto& f : fields_) put(f);
    if (lg.timestamp_) {
      line += ",\"time\":";
      line += JsonString(FormatRFC3339(now));
    }
    if (lg.caller_) {
      line += ",\"caller\":";
      line += JsonString(caller);
    }
    if (has_message) {
      line += ",\"message\":";
      line += JsonString(message);
    }
    line += "}\n";
  } else {
    // The pretty form always starts with the time, whether or not WithTimestamp was set.
    line = FormatRFC3339(now);
    std::string lvl(LevelName(level_));
    for (auto& c : lvl) c = char(std::toupper(static_cast<unsigned char>(c)));
    line += ' ';
    // Level names are cut to three letters: "info" becomes INF, "error" ERR, "trace" TRA.
    line += lvl.substr(0, 3);
    if (lg.caller_) {
      line += ' ';
      line += caller;
      line += " >";
    }
    if (has_message) {
      line += ' ';
      // The message is inserted raw here, with no escaping.
      line += message;
    }
    // Fields go in the same order as in JSON: logger's first, then the entry's.
    const std::vector<LogField>* lists[] = {&lg.fields_, &fields_};
    for (const std::vector<LogField>* list : lists) {
      for (const auto& f : *list) {
        line += ' ';
        line += f.key;
        line += '=';
        line += PrettyValue(f.json);
      }
    }
    line += '\n';
  }
  lg.out_->WriteLine(line);
  // Clearing the pointer makes a second Msg or Send on the same event write nothing.
  logger_ = nullptr;
}

// ---- process-wide loggers ----

void SetDefaultLogger(Logger l) {
  // Readers take no lock and get a reference, so set these before other threads start logging.
  std::lock_guard lock(g_loggers_mu);
  DefaultSlot() = std::move(l);
}
const Logger& DefaultLogger() { return DefaultSlot(); }

void SetContextFallbackLogger(Logger l) {
  std::lock_guard lock(g_loggers_mu);
  FallbackSlot() = std::move(l);
}
const Logger& ContextFallbackLogger() { return FallbackSlot(); }

}  // namespace util
