/*
 * Publishes and reads the core's address and state for threads sharing one link. Writers fill the
 * endpoint before calling set_core_state with ready, so a listener told of ready can already fetch
 * the address. Endpoint, state and child have separate locks, so two reads in a row may straddle a
 * change.
 */
#include "core/core_link.hpp"

namespace vmr {

const char* core_phase_name(CorePhase phase) {
  switch (phase) {
    case CorePhase::starting: return "starting";
    case CorePhase::ready: return "ready";
    case CorePhase::restarting: return "restarting";
    case CorePhase::failed: return "failed";
    case CorePhase::stopped: return "stopped";
  }
  return "starting";
}

void CoreLink::set_state_listener(std::function<void(const CoreState&)> listener) {
  std::lock_guard lk(listener_mu_);
  listener_ = std::move(listener);
}

std::function<void(const CoreState&)> CoreLink::state_listener() const {
  std::lock_guard lk(listener_mu_);
  // Returning a copy lets set_core_state call it with listener_mu_ released, so a listener may
  // replace itself without deadlock.
  return listener_;
}

void set_core_state(CoreLink& link, CorePhase phase, std::optional<std::string> message) {
  CoreState next{phase, link.restarts.load(), std::move(message)};
  {
    auto st = link.state.lock();
    *st = next;
  }
  // Passes this call's own value, even if another thread has stored a newer state since.
  if (auto listener = link.state_listener()) listener(next);
}

CoreState core_state_snapshot(const CoreLink& link) { return link.state.get(); }

Json serialize_core_state(const CoreState& state) {
  Json j = Json::object();
  j["phase"] = core_phase_name(state.phase);
  j["restarts"] = state.restarts;
  j["message"] = state.message ? Json(*state.message) : Json(nullptr);
  return j;
}

std::optional<CoreEndpoint> core_endpoint(const CoreLink& link) { return link.endpoint.get(); }

std::optional<int> core_child_pid(CoreLink& link) {
  auto child = link.child.lock();
  // The lock stays held through pid(), so watch_core cannot destroy the child in between.
  if (!*child) return std::nullopt;
  return (*child)->pid();
}

bool connect_external_core(CoreLink& link, const platform::EnvLookup& env) {
  auto url = env("VMR_CORE_URL");
  if (!url) return false;
  std::string base = *url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string token = env("VMR_CORE_TOKEN").value_or("");
  {
    auto ep = link.endpoint.lock();
    *ep = CoreEndpoint{std::move(base), std::move(token)};
  }
  set_core_state(link, CorePhase::ready);
  return true;
}

}  // namespace vmr
