/*
 * Answers two commands about the core: one returns a snapshot of its state at once, the other
 * checks its arguments and starts a coroutine that makes the call on a blocking worker and then
 * resolves or rejects the invocation.
 */
#include "app/core_commands.hpp"

#include "app/state.hpp"
#include "core/core_client.hpp"
#include "core/core_link.hpp"

namespace vmr {

void cmd_core_state(const vfw::Invoke& inv) {
  auto state = app_state(inv.app());
  inv.resolve(vfw::Json(serialize_core_state(core_state_snapshot(*state->core_link))));
}

namespace {
// The parameters are taken by value because the coroutine outlives the function that starts it;
// references could dangle after the first suspension.
vfw::Task core_call_task(vfw::Invoke inv, std::string method, std::string path, std::optional<Json> body) {
  auto link = app_state(inv.app())->core_link;
  std::string label = inv.caller().window_label;
  // The awaiter is a named variable: g++ 12 frees the captures of a temporary awaiter twice.
  auto call = inv.app().runtime().blocking(
      [link, label, method, path, body] { return core_call_checked(*link, label, method, path, body); });
  CoreResult r = co_await call;
  if (r) inv.resolve(vfw::Json(*r));
  else inv.reject(vfw::Json(r.error().to_json()));
}
}  // namespace

void cmd_core_call(const vfw::Invoke& inv) {
  auto method = inv.required_string("method");
  if (!method) return inv.reject(method.error());
  auto path = inv.required_string("path");
  if (!path) return inv.reject(path.error());
  auto body = inv.optional_any("body");
  if (!body) return inv.reject(body.error());
  // An absent body stays empty and is not turned into a JSON null.
  std::optional<Json> b;
  if (*body) b = Json(**body);
  core_call_task(inv, *method, *path, std::move(b));
}

}  // namespace vmr
