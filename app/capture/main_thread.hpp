// Window operations belong to the main thread; task commands run on the blocking pool and wait
// there for the main thread's answer.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "app/core/app_types.hpp"
#include "qel/core/error.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

inline constexpr std::chrono::milliseconds kMainThreadAnswerLimit{5000};

// Runs `fn` on the main thread and gives its result: at once when called there, else posted
// and waited for. A refused post is the shell's error; no answer within the limit fails (the
// step may still run later). Never call it from a thread the main thread waits on.
template <class T>
Result<T> on_main_thread(const AppHandle& app, std::function<Result<T>()> fn) {
  if (app->on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  auto posted = app->post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (!posted) return std::unexpected(posted.error());
  if (answer.wait_for(kMainThreadAnswerLimit) != std::future_status::ready) {
    return fail("the main thread did not answer in time");
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("the main thread dropped the step");  // the loop ended before it ran
  }
}

}  // namespace qel::app
