// Fatal errors (broken invariants). fatal() throws a Fault; the edge of every task and thread
// (guarded()) writes the "panic" diagnostics line and ends only that task or thread, and the
// process-wide terminate handler does the same for the main thread before the program ends.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qel::app {

class Fault : public std::runtime_error {
 public:
  Fault(std::string message, std::source_location where)
      : std::runtime_error(std::move(message)), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// "message @ file:line" for a fault, "message @ <context>" for any other exception.
std::string describe_fault(const std::exception_ptr& fault, std::string_view context);

// Writes the "panic" line for `fault`, then what the default handler would print on stderr.
void report_fault(const std::exception_ptr& fault, std::string_view context);

// Runs `body`; a fault or exception escaping it is reported and swallowed. Gives false then.
bool guarded(std::string_view context, const std::function<void()>& body) noexcept;

// Installs the terminate handler that writes the "panic" line and chains to the one before it.
void install_panic_hook();

}  // namespace qel::app
