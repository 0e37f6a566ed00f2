#pragma once
// Declaring a page command: each area exports its entries (name, typed arguments, guard,
// synchronous or asynchronous, body) and app/ merges them into the one table the dispatcher
// serves. The dispatcher decodes the declared arguments once, enforces the guard, and hands the
// decoded values to the body:
//
//   void cmd_reveal_file(const vfw::Invoke& inv, std::string path);
//   command("reveal_file", Guard::None, Kind::Sync, cmd_reveal_file, {"path"});
//
// Argument types: std::string (text), bool, int64_t (integer), vfw::Json (any JSON value), and
// std::optional of each (an optional argument accepts absence and null alike).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/result.hpp"
#include "framework/app.hpp"

namespace vmr {

// The check of the caller that the dispatcher makes before the body runs, on top of the
// permission sets:
// - Console: window "main" on a console page; refused with the CommandError {"code":"forbidden"}.
// - ShellPage: window "main" on a local page; refused with the text "forbidden".
// - LocalWindow: window "local"; refused with the entry's own refusal value.
// - LocalWindowOrShellPage: window "local", else the shell-page test; refused with "forbidden".
// - ShellPageOrConsole: the shell-page test or the console test; refused with the CommandError.
enum class Guard { None, Console, ShellPage, LocalWindow, LocalWindowOrShellPage, ShellPageOrConsole };

// Sync: runs to completion on the UI thread. Async: started as its own task on the runtime's
// workers (guard included); it answers when it ends, and its blocking work goes to the blocking
// pool (`co_await app.runtime().blocking(fn)` inside a vfw::Task coroutine).
enum class Kind { Sync, Async };

// A declared argument as the table shows it.
struct CommandArg {
  enum class Type { Text, Bool, Integer, Any };
  std::string name;
  Type type;
  bool optional = false;
  bool operator==(const CommandArg&) const = default;
};

struct CommandEntry {
  std::string name;
  std::vector<CommandArg> args;
  Guard guard = Guard::None;
  Kind kind = Kind::Sync;
  // The rejection value of a refused LocalWindow guard.
  vfw::Json refusal;
  // Decodes the declared arguments; on success a call of the body with the decoded values,
  // ready to run, else the rejection text of the first argument that failed.
  std::function<Result<std::function<void()>, std::string>(const vfw::Invoke&)> bind;
};

namespace command_detail {

template <class T>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static constexpr CommandArg::Type type = CommandArg::Type::Text;
  static constexpr bool optional = false;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.required_string(n); }
};
template <>
struct ArgCodec<bool> {
  static constexpr CommandArg::Type type = CommandArg::Type::Bool;
  static constexpr bool optional = false;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.required_bool(n); }
};
template <>
struct ArgCodec<int64_t> {
  static constexpr CommandArg::Type type = CommandArg::Type::Integer;
  static constexpr bool optional = false;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.required_i64(n); }
};
template <>
struct ArgCodec<vfw::Json> {
  static constexpr CommandArg::Type type = CommandArg::Type::Any;
  static constexpr bool optional = false;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.required_any(n); }
};
template <>
struct ArgCodec<std::optional<std::string>> {
  static constexpr CommandArg::Type type = CommandArg::Type::Text;
  static constexpr bool optional = true;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.optional_string(n); }
};
template <>
struct ArgCodec<std::optional<bool>> {
  static constexpr CommandArg::Type type = CommandArg::Type::Bool;
  static constexpr bool optional = true;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.optional_bool(n); }
};
template <>
struct ArgCodec<std::optional<int64_t>> {
  static constexpr CommandArg::Type type = CommandArg::Type::Integer;
  static constexpr bool optional = true;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.optional_i64(n); }
};
template <>
struct ArgCodec<std::optional<vfw::Json>> {
  static constexpr CommandArg::Type type = CommandArg::Type::Any;
  static constexpr bool optional = true;
  static auto decode(const vfw::Invoke& inv, const std::string& n) { return inv.optional_any(n); }
};

// Decodes argument I and the ones after it into `out`, in declaration order; the first failure
// stops the decoding.
template <size_t I, class Tuple, size_t N>
Result<void, std::string> decode_from(const vfw::Invoke& inv, const std::array<std::string, N>& names, Tuple& out) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return {};
  } else {
    using T = std::tuple_element_t<I, Tuple>;
    auto r = ArgCodec<T>::decode(inv, names[I]);
    if (!r) return fail(r.error());
    std::get<I>(out) = std::move(*r);
    return decode_from<I + 1>(inv, names, out);
  }
}

}  // namespace command_detail

// An entry whose body (any callable) takes the decoded arguments of types T..., in the order
// of `names`: command_of<std::string, std::optional<bool>>("x", ..., body, {"name", "flag"}).
template <class... T, class F>
CommandEntry command_of(const char* name, Guard guard, Kind kind, F body,
                        std::array<std::string, sizeof...(T)> names = {}) {
  using Values = std::tuple<T...>;
  CommandEntry e;
  e.name = name;
  e.guard = guard;
  e.kind = kind;
  size_t i = 0;
  ((e.args.push_back(CommandArg{names[i], command_detail::ArgCodec<T>::type, command_detail::ArgCodec<T>::optional}),
    ++i),
   ...);
  e.bind = [body, names](const vfw::Invoke& inv) -> Result<std::function<void()>, std::string> {
    Values values;
    if (auto st = command_detail::decode_from<0>(inv, names, values); !st) return fail(st.error());
    return std::function<void()>([body, inv, values = std::move(values)]() mutable {
      std::apply([&](auto&... v) { body(inv, std::move(v)...); }, values);
    });
  };
  return e;
}

// The same for a function, whose parameters give the argument types.
template <class... T>
CommandEntry command(const char* name, Guard guard, Kind kind, void (*body)(const vfw::Invoke&, T...),
                     std::array<std::string, sizeof...(T)> names = {}) {
  return command_of<std::decay_t<T>...>(name, guard, kind, body, std::move(names));
}

// The same with the rejection value of a refused LocalWindow guard.
template <class... T>
CommandEntry command(const char* name, Guard guard, vfw::Json refusal, Kind kind,
                     void (*body)(const vfw::Invoke&, T...), std::array<std::string, sizeof...(T)> names = {}) {
  CommandEntry e = command(name, guard, kind, body, std::move(names));
  e.refusal = std::move(refusal);
  return e;
}

// The CommandError object {"code": code}.
vfw::Json command_error(const std::string& code);

}  // namespace vmr
