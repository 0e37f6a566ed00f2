/*
 * Checks the arguments of the reference-fetch commands and passes them to the core as HTTP-style
 * requests. Each handler rejects bad arguments with `invalid` before any request is made, then
 * hands the work to a relay that answers the caller: JSON for start, status and cancel, raw bytes
 * for an image.
 */
#include "reference/reference.hpp"

#include "commands/core_relay.hpp"
#include "core/core_image.hpp"
#include "platform/utf8.hpp"
#include "state/state.hpp"

namespace vmr {

bool valid_reference_input(std::string_view input) {
  // The order matters: trimming and the count below are only right for valid UTF-8.
  if (!platform::is_valid_utf8(input)) return false;
  if (platform::trim_unicode_space(input).empty()) return false;
  size_t scalars = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing, so "é" (C3 A9) adds one.
  for (unsigned char c : input) scalars += (c & 0xC0) != 0x80;  // one lead byte per scalar value
  return scalars <= kReferenceInputMax;
}

bool valid_fetch_id(std::string_view id) {
  // The id is put into a request path as it is, so it must hold no slash, dot, percent sign or
  // question mark.
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_image_id(std::string_view id) {
  // A first `0` is refused, which rules out both "0" and "007"; three digits cap the value at 999.
  if (id.empty() || id.size() > 3 || id[0] == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

void cmd_reference_fetch(const vfw::Invoke& inv, std::string input) {
  if (!valid_reference_input(input)) return inv.reject(command_error("invalid"));
  vfw::Json body = vfw::Json::object();
  body["input"] = input;  // untrimmed
  relay_json(inv, core_request_work(inv.app(), "POST", "/v1/reference/fetch", std::move(body), 10));
}

void cmd_reference_fetch_status(const vfw::Invoke& inv, std::string fetch_id) {
  if (!valid_fetch_id(fetch_id)) return inv.reject(command_error("invalid"));
  relay_json(inv, core_request_work(inv.app(), "GET", "/v1/reference/fetch/" + fetch_id, std::nullopt, 5));
}

void cmd_reference_fetch_cancel(const vfw::Invoke& inv, std::string fetch_id) {
  if (!valid_fetch_id(fetch_id)) return inv.reject(command_error("invalid"));
  relay_json(inv, core_request_work(inv.app(), "DELETE", "/v1/reference/fetch/" + fetch_id, std::nullopt, 20));
}

void cmd_reference_fetch_image(const vfw::Invoke& inv, std::string fetch_id, std::string image_id) {
  if (!valid_fetch_id(fetch_id) || !valid_image_id(image_id)) return inv.reject(command_error("invalid"));
  // The work holds its own copies of the link and the path, so it does not depend on this
  // function's locals.
  auto link = app_state(inv.app())->core_link;
  std::string path = "/v1/reference/fetch/" + fetch_id + "/images/" + image_id;
  relay_bytes(inv, [link, path]() -> Result<std::string, CoreCallError> {
    if (!link) return fail(CoreCallError::unavailable());
    return fetch_reference_image(*link, path, 15);
  });
}

}  // namespace

std::vector<CommandEntry> reference_commands() {
  return {
      command("reference_fetch", Guard::Console, Kind::Async, cmd_reference_fetch, {"input"}),
      command("reference_fetch_cancel", Guard::Console, Kind::Async, cmd_reference_fetch_cancel, {"fetch_id"}),
      command("reference_fetch_image", Guard::Console, Kind::Async, cmd_reference_fetch_image,
              {"fetch_id", "image_id"}),
      command("reference_fetch_status", Guard::Console, Kind::Async, cmd_reference_fetch_status, {"fetch_id"}),
  };
}

}  // namespace vmr
