#pragma once
// Slots: the calls that go up the layers. An area that must reach an area above it (or one
// beside it) declares a hook record whose members are all slots, and names it once
// (`static constexpr const char* kName`); app/ fills every slot at set-up and manages the
// record, `unfilled_slots` is the one check that none was forgotten, and `hooks_of` is the one
// way to read a record. A call to an area below is made directly, never through a slot.
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/diag.hpp"

namespace vmr {

template <class Sig>
class Slot;

template <class R, class... A>
class Slot<R(A...)> {
 public:
  explicit Slot(const char* name) : name_(name) {}

  Slot& operator=(std::function<R(A...)> fn) {
    fn_ = std::move(fn);
    return *this;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }
  const char* name() const noexcept { return name_; }

 private:
  const char* name_;
  std::function<R(A...)> fn_;
};

namespace slots_detail {

// Stands for any member in an aggregate initialisation that is never evaluated.
struct AnyMember {
  template <class T>
  operator T() const;
};

template <class T, std::size_t... I>
constexpr bool initialisable_with(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

// The number of members of the aggregate T.
template <class T, std::size_t N = 0>
constexpr std::size_t member_count() {
  if constexpr (initialisable_with<T>(std::make_index_sequence<N + 1>{})) return member_count<T, N + 1>();
  else return N;
}

template <class T>
struct is_slot : std::false_type {};
template <class Sig>
struct is_slot<Slot<Sig>> : std::true_type {};

}  // namespace slots_detail

// Calls `fn` with each slot of the hook record, in declaration order. A hook record is an
// aggregate of slots and nothing else (a member of another type does not compile).
template <class Record, class Fn>
void for_each_slot(const Record& r, Fn&& fn) {
  static_assert(std::is_aggregate_v<Record>, "a hook record is a plain aggregate of slots");
  constexpr std::size_t n = slots_detail::member_count<Record>();
  static_assert(n >= 1 && n <= 6, "a hook record holds one to six slots");
  auto each = [&](const auto&... slot) {
    static_assert((slots_detail::is_slot<std::remove_cvref_t<decltype(slot)>>::value && ...),
                  "every member of a hook record is a Slot");
    (fn(slot), ...);
  };
  if constexpr (n == 1) {
    const auto& [a] = r;
    each(a);
  } else if constexpr (n == 2) {
    const auto& [a, b] = r;
    each(a, b);
  } else if constexpr (n == 3) {
    const auto& [a, b, c] = r;
    each(a, b, c);
  } else if constexpr (n == 4) {
    const auto& [a, b, c, d] = r;
    each(a, b, c, d);
  } else if constexpr (n == 5) {
    const auto& [a, b, c, d, e] = r;
    each(a, b, c, d, e);
  } else {
    const auto& [a, b, c, d, e, f] = r;
    each(a, b, c, d, e, f);
  }
}

// "<record>.<slot>" for every slot of the record that is still empty.
template <class Record>
std::vector<std::string> unfilled_slots(const Record& r, const std::string& record_name) {
  std::vector<std::string> out;
  for_each_slot(r, [&](const auto& slot) {
    if (!slot) out.push_back(record_name + "." + slot.name());
  });
  return out;
}

// The hook record the application manages (`Owner` is the application: anything with
// `find_managed_state<T>()`), held by the application for its lifetime. Set-up manages every
// hook record and fails on an empty slot, so each slot of the answer is filled; a record that
// is not managed is a fault of set-up and stops the program, naming the record.
template <class Record, class Owner>
const Record& hooks_of(Owner& app) {
  auto record = app.template find_managed_state<Record>();
  if (!record) fatal_stop(std::string("hook record not managed: `") + Record::kName + "`",
                          "connect_areas manages every hook record at set-up");
  return *record;
}

}  // namespace vmr
