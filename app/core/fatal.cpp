/*
 * Turns exceptions into one line of text for the diagnostics log and stderr, either at a guarded()
 * boundary or in the terminate handler. Both routes go through report_fault, which gets its
 * wording from describe_fault.
 */
#include "app/core/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/core/diag.hpp"

namespace qel::app {
namespace {

std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  // Terminate can also be called with no exception in flight; then there is nothing to describe
  // and just the chaining happens.
  if (auto current = std::current_exception()) report_fault(current, "main thread");
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

void fatal(std::string_view message, std::source_location where) {
  throw Fault(std::string(message), where);
}

std::string describe_fault(const std::exception_ptr& fault, std::string_view context) {
  try {
    // Rethrowing is how the stored exception's type is recovered. Fault must be caught before
    // std::exception, its base, or its file and line would be lost.
    std::rethrow_exception(fault);
  } catch (const Fault& f) {
    return std::string(f.what()) + " @ " + f.where().file_name() + ":" +
           std::to_string(f.where().line());
  } catch (const std::exception& e) {
    return std::string(e.what()) + " @ " + std::string(context);
  } catch (...) {
    return "panic @ " + std::string(context);
  }
}

void report_fault(const std::exception_ptr& fault, std::string_view context) {
  std::string text = describe_fault(fault, context);
  write_diag("panic", text);
  std::fprintf(stderr, "%.*s panicked: %s\n", static_cast<int>(context.size()), context.data(),
               text.c_str());
}

bool guarded(std::string_view context, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (...) {
    report_fault(std::current_exception(), context);
    return false;
  }
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a second install the previous handler is on_terminate itself; storing it would make the
  // handler call itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace qel::app
