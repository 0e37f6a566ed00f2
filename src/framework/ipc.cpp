/*
 * Decodes the arguments of a page call and carries its single answer back. parse_call_args turns a
 * request body into a JSON object, and the required_ and optional_ helpers take typed values out
 * of the object an Invoke holds, handing back rejection text when a value does not fit. resolve,
 * reject and resolve_bytes differ only in the response they build; they all end in answer(), where
 * a flag under the shared state's mutex lets one reply through however many copies of the Invoke
 * exist. call_origin_refusal stands apart from that state and judges two strings alone.
 */
#include "framework/ipc.hpp"

#include <algorithm>

#include "framework/app.hpp"

namespace vfw {

Invoke::Invoke(std::shared_ptr<App> app, std::string command, Json args, Caller caller, IpcReply reply)
    : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
  state_->command = std::move(command);
  state_->args = std::move(args);
  state_->caller = std::move(caller);
  state_->reply = std::move(reply);
}

// Looked up by label at each call instead of being kept, so a handler that works for a while gets
// the state of that moment.
Window Invoke::window() const { return state_->app->get_window(state_->caller.window_label); }

// The flag is tested and set under the mutex, and the reply moved out in the same step: of two
// threads answering at once, one sends and the other returns without a word.
void Invoke::answer(IpcResponse r) const {
  IpcReply reply;
  {
    std::lock_guard lk(state_->mu);
    if (state_->answered) return;
    state_->answered = true;
    reply = std::move(state_->reply);
  }
  // Runs after the lock is let go. The mutex is not recursive, so a reply that called answered()
  // on this Invoke would otherwise lock it twice. With an empty reply nothing is sent, yet the
  // call counts as answered.
  if (reply) reply(std::move(r));
}

bool Invoke::answered() const {
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

void Invoke::resolve(Json value) const {
  IpcResponse r;
  r.status = 200;
  // The third argument keeps the output ASCII, and the replace handler substitutes bytes that are
  // not UTF-8; the default handler would throw here and leave the call unanswered.
  r.body = value.dump(-1, ' ', true, Json::error_handler_t::replace);
  answer(std::move(r));
}

// Encoded like resolve, so a text error travels as a quoted JSON string; the status 400 is what
// marks it as a rejection.
void Invoke::reject(Json error) const {
  IpcResponse r;
  r.status = 400;
  r.body = error.dump(-1, ' ', true, Json::error_handler_t::replace);
  answer(std::move(r));
}

void Invoke::resolve_bytes(std::string bytes, std::string content_type) const {
  IpcResponse r;
  r.status = 200;
  r.content_type = std::move(content_type);
  r.body = std::move(bytes);
  answer(std::move(r));
}

// Scalars are shown with their value, arrays and objects only named, so a large argument does not
// end up in the message. The value true where a text was wanted gives "invalid type: boolean
// `true`, expected a string".
std::string json_type_mismatch(const Json& v, const char* expected) {
  std::string got;
  switch (v.type()) {
    case Json::value_t::null: got = "null"; break;
    case Json::value_t::boolean: got = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case Json::value_t::number_integer: got = "integer `" + v.dump() + "`"; break;
    case Json::value_t::number_unsigned: got = "integer `" + v.dump() + "`"; break;
    case Json::value_t::number_float: got = "floating point `" + v.dump() + "`"; break;
    case Json::value_t::string: got = "string " + v.dump(); break;
    case Json::value_t::array: got = "sequence"; break;
    case Json::value_t::object: got = "map"; break;
    default: got = "value"; break;
  }
  return "invalid type: " + got + ", expected " + expected;
}

namespace {
std::string missing(const std::string& cmd, const std::string& name) {
  return "command " + cmd + " missing required key " + name;
}
std::string invalid(const std::string& cmd, const std::string& name, const std::string& msg) {
  return "invalid args `" + name + "` for command `" + cmd + "`: " + msg;
}
}  // namespace

// An absent key and a wrong type get different texts. An explicit null counts as present here, so
// it is refused as "invalid type: null, expected a string".
Result<std::string, std::string> Invoke::required_string(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end()) return vmr::fail(missing(command(), name));
  if (!it->is_string()) return vmr::fail(invalid(command(), name, json_type_mismatch(*it, "a string")));
  return it->get<std::string>();
}

Result<bool, std::string> Invoke::required_bool(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end()) return vmr::fail(missing(command(), name));
  if (!it->is_boolean()) return vmr::fail(invalid(command(), name, json_type_mismatch(*it, "a boolean")));
  return it->get<bool>();
}

namespace {
std::optional<int64_t> as_i64(const Json& v) {
  // Must come before the next test: is_number_integer() also holds for unsigned values, and
  // reading 9223372036854775808 as int64_t would wrap to a negative number. Up to INT64_MAX the
  // value is passed on; above it there is none.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}
std::string i64_mismatch(const Json& v) {
  // Called after as_i64 has failed, so an unsigned number here is one too large for int64_t: right
  // in type, wrong in value. A float such as 5.0 falls to the type message instead, as it is not
  // converted.
  if (v.is_number_unsigned()) return "invalid value: integer `" + v.dump() + "`, expected i64";
  return json_type_mismatch(v, "i64");
}
}  // namespace

Result<int64_t, std::string> Invoke::required_i64(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end()) return vmr::fail(missing(command(), name));
  if (auto v = as_i64(*it)) return *v;
  return vmr::fail(invalid(command(), name, i64_mismatch(*it)));
}

Result<std::optional<int64_t>, std::string> Invoke::optional_i64(const std::string& name) const {
  auto it = args().find(name);
  // Absent and null both mean "not given" and succeed with an empty optional. A value of another
  // type is still an error, so a mistyped argument is not silently dropped.
  if (it == args().end() || it->is_null()) return std::optional<int64_t>();
  if (auto v = as_i64(*it)) return std::optional<int64_t>(*v);
  return vmr::fail(invalid(command(), name, i64_mismatch(*it)));
}

// Only presence is checked: null passes and is returned as a JSON null, whereas optional_any turns
// it into an empty optional.
Result<Json, std::string> Invoke::required_any(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end()) return vmr::fail(missing(command(), name));
  return *it;
}

Result<std::optional<std::string>, std::string> Invoke::optional_string(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return vmr::fail(invalid(command(), name, json_type_mismatch(*it, "a string")));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<bool>, std::string> Invoke::optional_bool(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end() || it->is_null()) return std::optional<bool>();
  if (!it->is_boolean()) return vmr::fail(invalid(command(), name, json_type_mismatch(*it, "a boolean")));
  return std::optional<bool>(it->get<bool>());
}

Result<std::optional<Json>, std::string> Invoke::optional_any(const std::string& name) const {
  auto it = args().find(name);
  if (it == args().end() || it->is_null()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

namespace {

// Deepest nesting of arrays and objects in a JSON text (strings skipped). The text need not be
// valid: the parser judges that afterwards; this only keeps deep values from reaching code
// that walks them recursively.
size_t nesting_depth(std::string_view text) {
  // For {"a":[1,{"b":"["}]} the depth goes 1, 2, 3 and the bracket inside the string is skipped,
  // so the answer is 3. The escaped flag keeps \" from ending a string early.
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with depth above zero: a stray closing bracket in malformed text would
      // otherwise wrap the unsigned counter to a huge value.
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::optional<std::string> call_origin_refusal(std::string_view origin_header, std::string_view page_url) {
  auto page = Url::parse(std::string(page_url));
  if (!page) return std::string("the calling page has no address");
  const std::string page_origin = page->origin_text();
  // "null" is how an opaque origin is written, and two opaque origins are not the same one, so it
  // is refused even when both sides read "null".
  if (origin_header.empty() || origin_header == "null" || page_origin == "null" || origin_header != page_origin)
    return std::string("the calling page's origin does not match its window");
  return std::nullopt;
}

Result<Json, std::string> parse_call_args(const std::string& command, std::string_view body) {
  const std::string prefix = "invalid args for command `" + command + "`: ";
  if (body.empty()) return Json::object();
  // Done on the raw text, before a JSON value exists. The outer object counts as level one, so
  // exactly kMaxArgsDepth levels pass and one more is refused.
  if (nesting_depth(body) > kMaxArgsDepth)
    return vmr::fail(prefix + "the arguments nest deeper than " + std::to_string(kMaxArgsDepth) + " levels");
  // With false as the third argument a syntax error yields a discarded value instead of an
  // exception, which the next line must test before anything else reads args.
  Json args = Json::parse(body, nullptr, false);
  if (args.is_discarded()) return vmr::fail(prefix + "the request body is not JSON");
  if (args.is_null()) return Json::object();
  if (!args.is_object()) return vmr::fail(prefix + "expected a JSON object");
  return args;
}

}  // namespace vfw
