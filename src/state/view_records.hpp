/*
 * One value describes what the main window shows: a phase and the details that phase needs, built
 * by factory functions that leave the fields their phase does not use empty or zero, so that
 * comparing two views never trips over leftovers from an earlier phase.
 */
#pragma once
// The main window's view state, kept in Shell.
#include <cstdint>
#include <optional>
#include <string>

namespace vmr {

struct ShellView {
  enum class Phase { Loading, Offline, SignedOut, Starting, Waiting, Cancelled, Finishing, SignedIn };
  Phase phase = Phase::Loading;
  std::optional<std::string> message;  // signed_out (optional), cancelled
  std::string display_code;            // waiting
  std::string verification_uri;        // waiting
  uint64_t expires_in = 0;             // waiting
  // Compares the details as well as the phase: two Waiting views with expires_in 600 and 599 are
  // different.
  bool operator==(const ShellView&) const = default;

  static ShellView loading() { return {}; }
  static ShellView offline() { return {Phase::Offline, std::nullopt, {}, {}, 0}; }
  static ShellView signed_out(std::optional<std::string> message = std::nullopt) {
    return {Phase::SignedOut, std::move(message), {}, {}, 0};
  }
  static ShellView starting() { return {Phase::Starting, std::nullopt, {}, {}, 0}; }
  static ShellView waiting(std::string display_code, std::string verification_uri, uint64_t expires_in) {
    return {Phase::Waiting, std::nullopt, std::move(display_code), std::move(verification_uri), expires_in};
  }
  static ShellView cancelled(std::string message) { return {Phase::Cancelled, std::move(message), {}, {}, 0}; }
  static ShellView finishing() { return {Phase::Finishing, std::nullopt, {}, {}, 0}; }
  static ShellView signed_in() { return {Phase::SignedIn, std::nullopt, {}, {}, 0}; }
};

}  // namespace vmr
