#pragma once
// A page call as the program's command handler sees it, and the argument decoding helpers.
#include <memory>
#include <optional>
#include <string>

#include "framework/backend.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace vfw {

class App;

struct Caller {
  std::string window_label;
  std::string page_url;   // the calling page's address as text
  bool local_context = false;  // served from the local asset origin
};

// The one-shot reply channel of a page call. Copies share the channel; the first answer wins.
class Invoke {
 public:
  Invoke(std::shared_ptr<App> app, std::string command, Json args, Caller caller, IpcReply reply);

  const std::string& command() const { return state_->command; }
  const Json& args() const { return state_->args; }
  const Caller& caller() const { return state_->caller; }
  App& app() const { return *state_->app; }
  std::shared_ptr<App> app_handle() const { return state_->app; }
  Window window() const;  // the calling window (may be empty if it is gone)

  void resolve(Json value) const;
  void reject(Json error) const;  // a text or an object
  void resolve_bytes(std::string bytes, std::string content_type = "application/octet-stream") const;
  bool answered() const;

  // Argument decoding. The error is the rejection text, ready to pass to reject().
  Result<std::string, std::string> required_string(const std::string& name) const;
  Result<bool, std::string> required_bool(const std::string& name) const;
  Result<int64_t, std::string> required_i64(const std::string& name) const;
  Result<Json, std::string> required_any(const std::string& name) const;
  Result<std::optional<std::string>, std::string> optional_string(const std::string& name) const;
  Result<std::optional<bool>, std::string> optional_bool(const std::string& name) const;
  Result<std::optional<int64_t>, std::string> optional_i64(const std::string& name) const;
  Result<std::optional<Json>, std::string> optional_any(const std::string& name) const;

 private:
  struct State {
    std::shared_ptr<App> app;
    std::string command;
    Json args;
    Caller caller;
    IpcReply reply;
    std::mutex mu;
    bool answered = false;
  };
  void answer(IpcResponse r) const;
  std::shared_ptr<State> state_;
};

// "invalid type: integer `5`, expected a string" style description of a JSON value.
std::string json_type_mismatch(const Json& value, const char* expected);

// The largest request body of a page call; a longer one is refused with "request body too large".
inline constexpr size_t kMaxIpcBody = 16u * 1024 * 1024;

// Checks that a page call comes from the page its window shows: the request's Origin header
// must be that page's origin. Answers the refusal text, or nothing when the call may go on.
// (A frame of another origin inside the page, or a page already being replaced, does not match.)
std::optional<std::string> call_origin_refusal(std::string_view origin_header, std::string_view page_url);

// The deepest nesting of arrays and objects a page call's arguments may have.
inline constexpr size_t kMaxArgsDepth = 128;

// The arguments of a page call from its request body: an empty body or "null" stands for no
// arguments; anything else must be one JSON object nested at most kMaxArgsDepth levels deep.
// The error is the rejection text.
Result<Json, std::string> parse_call_args(const std::string& command, std::string_view body);

}  // namespace vfw
