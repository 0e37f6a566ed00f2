/*
 * Checks minisign signatures with libsodium, over data in memory or over a file. Both entry points
 * first have read_signature_file take the signature text apart and match it to the key, then
 * prepare what was signed, either the data itself or its digest, and leave the cryptographic
 * checks to check_signatures. The parsers verify the length of each decoded field before it is cut
 * by offset or passed to libsodium as a bare pointer. Each failure returns a reason, and the
 * trusted comment is handed out only after both signatures hold.
 */
#include "framework/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <vector>

#include "common/unique_fd.hpp"

namespace vfw {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// sodium_init() must succeed before other libsodium calls. It answers 1 when the library was
// already initialised, hence the test for >= 0. The static runs it once, even with several
// threads, and a failure is remembered.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict Base64 (standard alphabet, padding required); surrounding blanks are dropped.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // An empty or blank text is a failure, not zero bytes, so an unset key or signature does not
  // decode to an empty value.
  if (text.empty()) return std::nullopt;
  // Room for the largest result: every 4 characters give at most 3 bytes, plus 3 spare. The 56
  // characters of a key line get 45 bytes for their 42; resize then cuts to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character outside the alphabet and can
  // still report success. Comparing end with the end of the text refuses such trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into the given text, which must outlive them; callers keep the decoded file in a
// local for that. A final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file) {
  if (!sodium_ready()) return vmr::fail_text("libsodium could not be initialised");
  auto file = base64_decode(base64_key_file);
  if (!file) return vmr::fail_text("no usable verification key is configured");
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
    return vmr::fail_text("the verification key is not a minisign public key file");
  auto blob = base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets below
  // rely on this length.
  if (!blob || blob->size() != 42 || blob->compare(0, 2, "Ed") != 0)
    return vmr::fail_text("the verification key is not a minisign Ed25519 key");
  return MinisignKey{blob->substr(2, 8), blob->substr(10, 32)};
}

namespace {

// A signature file's parts, checked against the key's id.
struct SignatureFile {
  std::string alg;  // "ED" (over the file's BLAKE2b-512 digest) or "Ed" (over the file itself)
  std::string raw;  // the signature over the file
  std::string trusted;
  std::string global;
};

Result<SignatureFile> read_signature_file(const MinisignKey& key, std::string_view base64_signature_file) {
  if (!sodium_ready()) return vmr::fail_text("libsodium could not be initialised");
  // A MinisignKey is a plain struct that can be filled without parse_minisign_key. libsodium gets
  // only a pointer to the key and reads 32 bytes from it, so the length has to be settled here.
  if (key.key.size() != crypto_sign_PUBLICKEYBYTES || key.key_id.size() != 8)
    return vmr::fail_text("no usable verification key");
  auto file = base64_decode(base64_signature_file);
  if (!file) return vmr::fail_text("the signature is not Base64");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return vmr::fail_text("the signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The first blob is 2 + 8 + 64 = 74 bytes. The global signature is a bare 64 bytes, with no
  // algorithm or key id in front.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return vmr::fail_text("the signature lines are malformed");
  // Compared before any signature check, so a package signed with a different key is reported as
  // such and not as a damaged one.
  if (sig->compare(2, 8, key.key_id) != 0) return vmr::fail_text("the package was signed with another key");
  SignatureFile out{sig->substr(0, 2), sig->substr(10, 64), std::string(lines[2].substr(kTrusted.size())), *global};
  if (out.alg != "ED" && out.alg != "Ed") return vmr::fail_text("unknown signature algorithm");
  return out;
}

// The signature over what was signed (the digest, or the file itself), then the global one.
Result<std::string> check_signatures(const MinisignKey& key, const SignatureFile& sig, std::string_view signed_data) {
  if (crypto_sign_verify_detached(bytes(sig.raw), bytes(signed_data), signed_data.size(), bytes(key.key)) != 0)
    return vmr::fail_text("the signature does not match the package");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix. Joining them in another order, or keeping the prefix, would make
  // every valid signature fail.
  const std::string global_msg = sig.raw + sig.trusted;
  if (crypto_sign_verify_detached(bytes(sig.global), bytes(global_msg), global_msg.size(), bytes(key.key)) != 0)
    return vmr::fail_text("the trusted comment's signature does not match");
  return sig.trusted;
}

}  // namespace

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view base64_signature_file,
                                    std::string_view data) {
  auto sig = read_signature_file(key, base64_signature_file);
  if (!sig) return vmr::fail(sig.error());
  if (sig->alg == "Ed") return check_signatures(key, *sig, data);
  // What remains is "ED", as read_signature_file refuses other algorithms. The digest must be the
  // full 64 bytes and unkeyed, or it would not be the message that was signed.
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(), bytes(data), data.size(),
                     nullptr, 0);
  return check_signatures(key, *sig, digest);
}

Result<std::string> verify_minisign_file(const MinisignKey& key, std::string_view base64_signature_file,
                                         const std::filesystem::path& file) {
  auto sig = read_signature_file(key, base64_signature_file);
  if (!sig) return vmr::fail(sig.error());
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The size and
  // the content both come from this one descriptor, so a rename over the path meanwhile does not
  // mix two files.
  const vmr::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return vmr::fail_text("cannot read the package");
  if (sig->alg == "Ed") {
    // A legacy signature covers the file itself, which libsodium checks in one piece: the file
    // is mapped (its pages are the file's, not the process's own memory).
    if (st.st_size == 0) return check_signatures(key, *sig, {});
    // mmap refuses a length of zero, which is why an empty file is answered above with an empty
    // view.
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return vmr::fail_text("cannot read the package");
    auto out = check_signatures(key, *sig, std::string_view(static_cast<const char*>(map), static_cast<size_t>(st.st_size)));
    ::munmap(map, static_cast<size_t>(st.st_size));
    // The result owns its copy of the trusted comment, so it stays valid once the mapping is gone.
    return out;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A signal can interrupt a read before it delivers anything; that is retried. Short reads need
    // no care, since exactly n bytes are hashed, and 0 marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vmr::fail_text("cannot read the package");
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
  }
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return check_signatures(key, *sig, digest);
}

}  // namespace vfw
