#include "updates/updates.hpp"

#include <thread>

#include "common/diag.hpp"
#include "common/url.hpp"
#include "notify/notify.hpp"
#include "settings/settings.hpp"
#include "state/state.hpp"

namespace vmr {

std::string update_toast_text(const std::string& version) {
  return "新版本 " + version + " 可以更新了，在「这台电脑 → 设置」里更新。";
}

vfw::Json update_info(const PendingUpdate& update) {
  vfw::Json out = vfw::Json::object();
  out["version"] = update.release.version;
  out["notes"] = update.release.notes ? vfw::Json(*update.release.notes) : vfw::Json(nullptr);
  return out;
}

namespace {

std::string path_segment(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    std::string enc;
    for (size_t i = 0; i < out.size(); ++i) enc += "%2E";
    return enc;
  }
  return out;
}

}  // namespace

Result<std::string> manifest_address(const std::string& configured_endpoint, const std::string& channel) {
  auto url = Url::parse(configured_endpoint);
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty())
    return fail_text("the update endpoint is not an http(s) address");
  url->set_path("/desktop/" + path_segment(channel) + "/latest.json");
  url->set_query(std::nullopt);
  url->set_fragment(std::nullopt);
  std::string text = url->to_string();
  if (!Url::parse(text)) return fail_text("the manifest address does not parse");
  return text;
}

UpdateEnv& update_env() {
  static UpdateEnv env;
  return env;
}

namespace {

Result<vfw::Updater, std::string> make_updater(vfw::App& app, const UpdateEnv& env) {
  // 1. The channel, copied under the settings lock.
  auto state = app_state(app);
  const std::string channel = state->settings.with([](const ShellSettings& s) { return s.update_channel; });
  // 2-3. The manifest address replaces the configured endpoint list.
  const auto& cfg = app.context().updater;
  if (cfg.endpoints.empty() && !env.endpoint) return fail(std::string(kUpdateAddressInvalid));
  auto address = manifest_address(env.endpoint.value_or(cfg.endpoints.empty() ? "" : cfg.endpoints.front()), channel);
  if (!address) return fail(std::string(kUpdateAddressInvalid));

  vfw::UpdaterOptions o;
  o.manifest_url = *address;
  o.pubkey = env.pubkey.value_or(cfg.pubkey);
  o.current_version = app.context().package.version;
  o.user_agent = "Velmora/" + o.current_version + " VelmoraDesktop/" + o.current_version;
  o.max_package_bytes = env.max_package_bytes;
  o.stall_timeout = env.stall_timeout;
  o.download_timeout = env.download_timeout;
  o.start = env.start;
  o.restart = env.restart;
  const auto& argv = app.launch_args();
  if (argv.size() > 1) o.restart_args.assign(argv.begin() + 1, argv.end());
  // 4. Build it.
  auto updater = vfw::Updater::build(std::move(o));
  if (!updater) return fail(std::string(kUpdaterNotBuilt));
  return std::move(*updater);
}

}  // namespace

namespace {

Result<std::optional<PendingUpdate>, std::string> check_for_update(vfw::App& app, const UpdateEnv& env) {
  auto updater = make_updater(app, env);
  if (!updater) return fail(updater.error());
  // 5. The check; the facility's own error is dropped.
  auto found = updater->check();
  if (!found) return fail(std::string(kUpdateCheckFailed));
  if (!*found) return std::optional<PendingUpdate>{};
  return std::optional<PendingUpdate>(PendingUpdate{std::move(**found)});
}

}  // namespace

Result<std::optional<PendingUpdate>, std::string> build_updater(vfw::App& app) {
  return check_for_update(app, update_env());
}

Status install_pending(vfw::AppHandle app, const PendingUpdate& update, bool from_window) {
  const UpdateEnv& env = update_env();
  auto updater = make_updater(*app, env);
  if (!updater) return fail_text(updater.error());
  auto location = env.location ? env.location() : fail_text("no install location");
  if (!location) return fail(location.error());
  // The updater is rebuilt with where the program lives and what runs before it is replaced.
  vfw::UpdaterOptions o = updater->options();
  o.location = *location;
  // The user is looking at a window: the program comes back with one, also when it was started
  // hidden (at log-on).
  if (from_window) std::erase(o.restart_args, std::string("--hidden"));
  o.before_exit = [app] { hooks_of<UpdateHooks>(*app).before_exit(app); };
  auto ready = vfw::Updater::build(std::move(o));
  if (!ready) return fail(ready.error());
  return ready->install(update.release);
}

// ---------------------------------------------------------------- commands

namespace {

vfw::Task check_update_task(vfw::Invoke inv) {
  auto handle = inv.app_handle();
  auto check = inv.app().runtime().blocking([handle] { return build_updater(*handle); });
  auto found = co_await check;
  if (!found) {
    inv.reject(found.error());
    co_return;
  }
  auto state = app_state(inv.app());
  std::shared_ptr<PendingUpdate> slot;
  if (*found) slot = std::make_shared<PendingUpdate>(std::move(**found));
  state->pending_update.set(slot);
  inv.resolve(slot ? update_info(*slot) : vfw::Json(nullptr));
}

vfw::Task install_update_task(vfw::Invoke inv, std::shared_ptr<PendingUpdate> update) {
  auto handle = inv.app_handle();
  const bool from_window = !inv.caller().window_label.empty();
  auto install = inv.app().runtime().blocking(
      [handle, update, from_window] { return install_pending(handle, *update, from_window); });
  Status st = co_await install;
  if (!st) {
    shell_log("更新没有完成：" + st.error().text());
    inv.reject(kUpdateInstallFailed);
    co_return;
  }
  inv.resolve(nullptr);
}

void cmd_check_update(const vfw::Invoke& inv) { check_update_task(inv); }

void cmd_pending_update(const vfw::Invoke& inv) {
  auto slot = app_state(inv.app())->pending_update.get();
  inv.resolve(slot ? update_info(*slot) : vfw::Json(nullptr));
}

void cmd_install_update(const vfw::Invoke& inv) {
  // The slot is empty from now on, whatever happens next.
  auto update = app_state(inv.app())->pending_update.take();
  if (!update) return inv.reject(kNoPendingUpdate);
  install_update_task(inv, std::move(update));
}

void cmd_set_update_channel(const vfw::Invoke& inv, std::string channel) {
  if (channel != "stable" && channel != "beta") return inv.reject(kInvalidUpdateChannel);
  app_state(inv.app())->settings.with([&](ShellSettings& s) {
    s.update_channel = channel;
    save_settings(s, inv.app());
  });
  inv.resolve(nullptr);
}

}  // namespace

std::vector<CommandEntry> updates_commands() {
  return {
      command("check_update", Guard::None, Kind::Async, cmd_check_update),
      command("install_update", Guard::None, Kind::Async, cmd_install_update),
      command("pending_update", Guard::None, Kind::Sync, cmd_pending_update),
      command("set_update_channel", Guard::None, Kind::Sync, cmd_set_update_channel, {"channel"}),
  };
}

// ---------------------------------------------------------------- background task

namespace {

// One round of the background check; errors are dropped without a word.
void background_check(vfw::App& app, const std::optional<PendingUpdate>& found) {
  if (!found) return;
  auto state = app_state(app);
  auto previous = state->pending_update.with([](const std::shared_ptr<PendingUpdate>& p) {
    return p ? std::optional<std::string>(p->release.version) : std::nullopt;
  });
  if (!previous || *previous != found->release.version) {
    (void)show_plain_notification(app, update_toast_text(found->release.version));
  }
  state->pending_update.set(std::make_shared<PendingUpdate>(*found));
}

// The background task's wait, on the blocking pool. It ends early once the application is gone
// (its runtime is taken down with it), so that the runtime's shutdown never waits out a six-hour
// sleep; in between it does not wake.
void sleep_blocking(const std::weak_ptr<vfw::App>& weak, vfw::Runtime* runtime, std::chrono::milliseconds d) {
  if (weak.expired()) return;
  (void)runtime->wait_unless_stopping(d);
}

// `env` is the task's own copy, taken when it was started: the task may outlive whatever
// changes the shared one afterwards.
vfw::Task update_check_loop(std::weak_ptr<vfw::App> weak, vfw::Runtime* runtime,
                            std::shared_ptr<const UpdateEnv> env) {
  {
    auto wait = runtime->blocking([weak, runtime, d = env->first_wait] { sleep_blocking(weak, runtime, d); });
    co_await wait;
  }
  for (;;) {
    if (weak.expired()) co_return;  // the application has ended
    // The check holds the application while it runs; the strong reference comes back with the
    // outcome, so that should it be the last one, it is dropped here on a worker and never
    // inside the blocking pool's hand-back.
    using Outcome = std::pair<vfw::AppHandle, Result<std::optional<PendingUpdate>, std::string>>;
    auto check = runtime->blocking([weak, env]() -> std::optional<Outcome> {
      auto app = weak.lock();
      if (!app) return std::nullopt;
      auto found = check_for_update(*app, *env);
      return Outcome{std::move(app), std::move(found)};
    });
    auto outcome = co_await check;
    if (!outcome) co_return;
    if (outcome->second) background_check(*outcome->first, *outcome->second);
    outcome.reset();
    if (weak.expired()) co_return;
    auto wait = runtime->blocking([weak, runtime, d = env->period] { sleep_blocking(weak, runtime, d); });
    co_await wait;
  }
}

}  // namespace

void settle_earlier_installation(const std::vector<std::string>& launch_args) {
  const UpdateEnv& env = update_env();
  auto loc = env.location ? env.location() : fail_text("none");
  if (!loc || vfw::remove_update_leftovers(*loc) != vfw::Settled::undone) return;
  // This start is the new program of an installation that never confirmed its start: its files
  // are back to the old version, and the old program takes over with this start's arguments.
  const std::filesystem::path program = loc->dir / loc->program;
  std::vector<std::string> argv{program.string()};
  if (launch_args.size() > 1) argv.insert(argv.end(), launch_args.begin() + 1, launch_args.end());
  shell_log("上次的更新没有确认启动，已换回原来的版本");
  if (auto st = env.restart ? env.restart(program, argv) : fail_text("no restart"); !st)
    shell_log("没能启动原来的版本：" + st.error().text());
}

void spawn_update_task(vfw::AppHandle app) {
  std::weak_ptr<vfw::App> weak = app;
  vfw::Runtime* runtime = &app->runtime();
  auto env = std::make_shared<const UpdateEnv>(update_env());
  runtime->spawn([weak, runtime, env] { update_check_loop(weak, runtime, env); });
}

}  // namespace vmr
