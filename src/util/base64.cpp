/*
 * Converts bytes to and from base64 and computes SHA-256 digests through OpenSSL. The decoder
 * settles padding and length first, then shifts six bits per digit into an accumulator, and
 * finally checks the bits left over. The digest functions signal failure with an empty string.
 * Sha256Stream marks a failed or finished stream with a null context, which turns later calls into
 * no-ops.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <utility>

namespace qv::util {
namespace {

const char* digits(Base64Alphabet a) {
    return a == Base64Alphabet::UrlSafe
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// The URL-safe alphabet must refuse '+' and '/' itself, because base64_value would accept them.
int digit_value(unsigned char c, Base64Alphabet a) {
    if (a == Base64Alphabet::UrlSafe) {
        if (c == '-') return 62;
        if (c == '_') return 63;
        if (c == '+' || c == '/') return -1;
    }
    return base64_value(c);
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
    const char* d = digits(alphabet);
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the casts a signed char such as 0xFF would extend its sign over the neighbouring
        // bytes.
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += d[(n >> 18) & 63];
        out += d[(n >> 12) & 63];
        out += d[(n >> 6) & 63];
        out += d[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two digits and two leftover bytes give three: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += d[(n >> 18) & 63];
        out += d[(n >> 12) & 63];
        if (rest == 2) out += d[(n >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Result<std::string> base64_decode_checked(std::string_view text, Base64Alphabet alphabet,
                                          Base64Padding padding) {
    const std::size_t length = text.size();
    const auto wrong_length = [&] { return err("length " + std::to_string(length) + " is not a multiple of 4"); };
    // At most two pads are counted. In "A===" the third stays in the text and is refused as an
    // invalid byte.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads > 0) {
        if (padding == Base64Padding::Forbidden) return err("padding at offset " + std::to_string(length - pads));
        if (length % 4 != 0) return wrong_length();
        text.remove_suffix(pads);
    } else if (padding == Base64Padding::Required && length % 4 != 0) {
        return wrong_length();
    }
    // A single digit carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return err("length " + std::to_string(length) + " leaves a lone digit");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = digit_value(static_cast<unsigned char>(text[i]), alphabet);
        if (v < 0) return err("invalid byte at offset " + std::to_string(i));
        // Never more than 12 of these bits are still needed, so the mask only drops digits already
        // written out.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // "TQ" leaves four zero bits after "M". "TR" would give the same byte but leaves 0001, so it
    // is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return err("invalid last symbol at offset " + std::to_string(text.size() - 1));
    // Padding, when present, must be exactly what the length calls for.
    if (pads > 0 && (text.size() + pads) % 4 != 0) return err("invalid padding at offset " + std::to_string(text.size()));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
    auto decoded = base64_decode_checked(text, alphabet, padding);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Callers must not take the empty result for a digest; a real one has 32 bytes.
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
}

// Upper case is refused, matching the lower-case form hex_digest produces.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // A context that fails to initialize is freed at once, so hex_digest later returns an empty
    // string.
    if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx_ = nullptr;
    }
}

// OpenSSL accepts null here, which is the state after hex_digest or a failure.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    // One failed piece discards the whole stream, so a digest of incomplete data never comes out.
    if (ctx && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx_ = nullptr;
    }
}

std::string Sha256Stream::hex_digest() {
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    if (!ctx) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(ctx, md, &len) == 1;
    // The context is released whether or not finishing succeeded, so a second call returns an
    // empty string.
    EVP_MD_CTX_free(ctx);
    ctx_ = nullptr;
    if (!ok) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

}  // namespace qv::util
