#pragma once
// Relaying a console command to the core: the request on the blocking pool, and the mapping of
// the core's failures to what the console receives. Shared by the account and reference
// commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/core_client.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"

namespace vmr {

// The too-large object of an image over the limit.
inline constexpr const char* kImageTooLargeMessage = "这张图太大了，没有读进来";

// What the console receives for a failed core request: the core's own `error` object when the
// core answered with an HTTP error whose body holds an `error` object with a text `code`
// (copied unchanged, all members); the too-large object for too_large (the limit is not passed
// on); otherwise the CommandError "unavailable".
vfw::Json map_core_error(const CoreCallError& failure);

// The outcome of a relayed request: the core's value, or the console-facing error.
using RelayResult = Result<vfw::Json, vfw::Json>;

// Runs `work` on the blocking pool and resolves or rejects `inv` with its outcome. Work that
// throws counts as a task that did not complete: "unavailable".
vfw::Task relay_json(vfw::Invoke inv, std::function<CoreResult()> work);

// The same for a reply of raw bytes, sent as a binary reply.
vfw::Task relay_bytes(vfw::Invoke inv, std::function<Result<std::string, CoreCallError>()> work);

// One core request (`core_request` with AppState's core link) as relay work.
std::function<CoreResult()> core_request_work(vfw::App& app, std::string method, std::string path,
                                              std::optional<vfw::Json> body, unsigned timeout_secs);

}  // namespace vmr
