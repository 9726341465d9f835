/*
 * Hands out named loggers that share one stderr sink and take their levels from a filter text. The
 * first call to init, target or level_for reads the filter from QEL_LOG; a filter given to init
 * replaces it and is applied to loggers already handed out. One mutex guards the directives and
 * the logger map, and helpers that take the registry or its directives expect it to be held.
 * Logging itself goes through the thread-safe sink without that mutex.
 */
#include "qel/core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  spdlog::level::level_enum level;
};

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  // The first entry is always the default level; resolve reads front() without a check, and parse
  // keeps the same shape.
  std::vector<Directive> directives{{"", spdlog::level::err}};
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: detached threads (heartbeat, countdowns) may still log while the process
// runs its static destructors, so the loggers and their sink must outlive them. The loggers
// are kept here rather than in spdlog's own registry, which is torn down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The match is exact and case-sensitive, and `out` is untouched on failure.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (const auto& [name, level] : kLevels) {
    if (text == name) {
      out = level;
      return true;
    }
  }
  return false;
}

// "info,net=debug,audio" sets the default to info, net to debug and audio to trace. Among several
// bare levels the last wins, and an item whose level is unknown is dropped without an error.
std::vector<Directive> parse(std::string_view filter) {
  std::vector<Directive> out{{"", spdlog::level::err}};
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view item = trim(filter.substr(0, comma));
    // The rest is cut off before any continue, so each round shortens the filter and the loop
    // ends.
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (item.empty()) continue;
    spdlog::level::level_enum level;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level))
        out[0].level = level;
      else
        out.push_back({std::string(item), spdlog::level::trace});  // bare target: all of it
      continue;
    }
    if (parse_level(trim(item.substr(eq + 1)), level)) {
      out.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  return out;
}

// The most specific directive whose target is `name` or one of its "::" ancestors.
spdlog::level::level_enum resolve(const std::vector<Directive>& directives, std::string_view name) {
  spdlog::level::level_enum level = directives.front().level;
  size_t best = 0;
  for (const auto& d : directives) {
    // Only shorter targets are skipped, so of two directives for the same target the later one
    // wins.
    if (d.target.empty() || d.target.size() < best) continue;
    // The "::" test keeps "net" from matching "network", while "net::http" matches.
    bool match =
        name == d.target || (name.size() > d.target.size() + 1 && name.starts_with(d.target) &&
                             name.substr(d.target.size(), 2) == "::");
    if (match) {
      level = d.level;
      best = d.target.size();
    }
  }
  return level;
}

void ensure_init_locked(Registry& r) {
  if (r.initialised) return;
  r.initialised = true;
  r.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  const char* env = std::getenv("QEL_LOG");
  r.directives = parse(env ? env : "");
}

}  // namespace

void init(std::string_view filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ensure_init_locked(r);
  // An empty filter keeps the directives in force instead of resetting them to the default.
  if (!filter.empty()) r.directives = parse(filter);
  for (auto& [name, logger] : r.loggers) logger->set_level(resolve(r.directives, name));
}

std::shared_ptr<spdlog::logger> target(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ensure_init_locked(r);
  std::string key(name);
  // The same name gives the same logger, which is how a later init reaches loggers that callers
  // still hold.
  if (auto it = r.loggers.find(key); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(key, r.sink);
  logger->set_level(resolve(r.directives, name));
  // The pattern lands on the shared sink, so it applies to all loggers and must be the same on
  // each call.
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
  r.loggers.emplace(std::move(key), logger);
  return logger;
}

// Answers from the directives alone, without creating a logger for the name.
spdlog::level::level_enum level_for(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ensure_init_locked(r);
  return resolve(r.directives, name);
}

void flush_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) logger->flush();
}

}  // namespace qel::log
