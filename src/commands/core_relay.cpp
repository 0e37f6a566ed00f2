/*
 * Runs a request to the core on the blocking pool and turns its outcome into the answer to one
 * page command. core_request_work packs a request into a callable that relay_json can run,
 * relay_bytes does the same job for work that yields raw bytes, and both send failures through
 * map_core_error.
 */
#include "commands/core_relay.hpp"

#include <exception>

#include "commands/command.hpp"
#include "state/state.hpp"

namespace vmr {

vfw::Json map_core_error(const CoreCallError& failure) {
  // The body is tested level by level. {"error":{"code":"busy","retry":5}} gives
  // {"code":"busy","retry":5}, while an error without a text code falls through to "unavailable".
  if (failure.kind == CoreCallError::Kind::status && failure.body.is_object()) {
    auto err = failure.body.find("error");
    if (err != failure.body.end() && err->is_object()) {
      auto code = err->find("code");
      if (code != err->end() && code->is_string()) return *err;
    }
  }
  if (failure.kind == CoreCallError::Kind::too_large) {
    vfw::Json j = vfw::Json::object();
    j["code"] = "too_large";
    j["message"] = kImageTooLargeMessage;
    return j;
  }
  return command_error("unavailable");
}

vfw::Task relay_json(vfw::Invoke inv, std::function<CoreResult()> work) {
  // The awaiter is a named variable: g++ 12 frees the captures of a temporary awaiter twice.
  auto call = inv.app().runtime().blocking([work = std::move(work)]() -> RelayResult {
    try {
      CoreResult r = work();
      if (r) return vfw::Json(std::move(*r));
      // Value and error have the same type in RelayResult, so fail is what marks this JSON as an
      // error.
      return fail(map_core_error(r.error()));
    } catch (const std::exception&) {
      return fail(command_error("unavailable"));
    }
  });
  RelayResult r = co_await call;
  if (r) inv.resolve(std::move(*r));
  else inv.reject(std::move(r.error()));
}

vfw::Task relay_bytes(vfw::Invoke inv, std::function<Result<std::string, CoreCallError>()> work) {
  auto call = inv.app().runtime().blocking([work = std::move(work)]() -> Result<std::string, vfw::Json> {
    try {
      auto r = work();
      if (r) return std::move(*r);
      return fail(map_core_error(r.error()));
    } catch (const std::exception&) {
      return fail(command_error("unavailable"));
    }
  });
  Result<std::string, vfw::Json> r = co_await call;
  if (r) inv.resolve_bytes(std::move(*r));
  else inv.reject(std::move(r.error()));
}

std::function<CoreResult()> core_request_work(vfw::App& app, std::string method, std::string path,
                                              std::optional<vfw::Json> body, unsigned timeout_secs) {
  // The link is fetched now and kept in the callable, so the worker does not touch the app. A
  // missing link is reported only when the work runs.
  auto link = app_state(app)->core_link;
  return [link, method = std::move(method), path = std::move(path), body = std::move(body),
          timeout_secs]() -> CoreResult {
    if (!link) return fail(CoreCallError::unavailable());
    return core_request(*link, method, path, body, timeout_secs);
  };
}

}  // namespace vmr
