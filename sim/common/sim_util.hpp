// Small helpers shared by the two simulators (the core and the web service).
// Nothing here is used by the companion itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

// ---- encodings and random values -------------------------------------------------------------

std::string base64_encode(std::string_view bytes);                 // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);   // standard alphabet, padded
std::string base64url_encode(std::string_view bytes);              // URL-safe, no padding
std::string hex_encode(std::string_view bytes);                    // lower case
std::string sha256(std::string_view bytes);                        // raw 32-byte digest
std::string random_bytes(std::size_t n);
std::string random_hex(std::size_t n_bytes);
std::string random_token(std::size_t n_bytes);                     // URL-safe Base64
// PKCE S256: base64url(SHA-256(verifier)) without padding.
std::string pkce_challenge(std::string_view verifier);
bool is_pkce_verifier(std::string_view verifier);  // 43..128 chars of [A-Za-z0-9-._~]
// How a request log names a secret token: its shape and a fingerprint, never the token itself
// ("hex64 sha256:<digest>" for 64 lower-case hex characters, "text<n> sha256:<digest>" else).
std::string token_log_text(std::string_view token);

// ---- time -----------------------------------------------------------------------------------

using Clock = std::chrono::system_clock;
std::string iso_time(Clock::time_point t);  // 2024-05-01T08:00:00Z
inline std::string iso_now() { return iso_time(Clock::now()); }
std::int64_t unix_now();

// ---- environment ----------------------------------------------------------------------------

std::optional<std::string> env(const char* name);
// An integer from the environment; absent -> nullopt; malformed -> nullopt with a warning.
std::optional<long long> env_int(const char* name);
bool env_flag(const char* name);  // set and not "0" / empty

// Parses a whole decimal integer (optional sign); nullopt on anything else.
std::optional<long long> parse_int(std::string_view text);

// ---- JSON -----------------------------------------------------------------------------------

// Serialises without throwing on invalid UTF-8 (it is replaced).
std::string dump(const json& j);
// Parses a request body: nullopt when it is not valid JSON.
std::optional<json> parse_json(std::string_view text);

// ---- HTTP -----------------------------------------------------------------------------------

void reply_json(httplib::Response& res, int status, const json& body);
void reply_text(httplib::Response& res, int status, std::string body,
                const char* content_type = "text/plain; charset=utf-8");
void reply_html(httplib::Response& res, int status, std::string body);

// A route table with method checks: a path that matches with another method answers 405,
// no match at all answers 404 (through the given handler for unknown paths).
class Router {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&,
                                     const std::smatch&)>;
  void add(std::string method, const std::string& pattern, Handler fn);
  // Returns false when nothing matched the path; sets *method_mismatch when the path matched
  // another method.
  bool dispatch(const httplib::Request& req, httplib::Response& res, bool* method_mismatch) const;

 private:
  struct Route {
    std::string method;
    std::regex re;
    Handler fn;
  };
  std::vector<Route> routes_;
};

// Registers one catch-all handler for every method that cpp-httplib knows (HEAD goes through
// GET, which drops the body). Requests without a body and without Content-Length are served too.
void route_everything(httplib::Server& svr,
                      std::function<void(const httplib::Request&, httplib::Response&)> fn);

// Percent-decoding of a query value or form field.
std::string url_decode(std::string_view text);
std::string url_encode(std::string_view text);
// Parses an application/x-www-form-urlencoded body.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body);
std::string html_escape(std::string_view text);

// ---- append-only event log (one write() per line) ------------------------------------------

class LineLog {
 public:
  explicit LineLog(const std::optional<std::string>& path);
  ~LineLog();
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;
  void line(std::string text) const;  // a newline is added
  bool enabled() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes one line to standard error with the given prefix.
void log_line(std::string_view prefix, std::string_view text);

}  // namespace sim
