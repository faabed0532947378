#include "util/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

namespace qv::util {

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    // EVP_EncodeBlock takes an int length: encode in slices a multiple of 3.
    constexpr std::size_t kSlice = 3 * 1024 * 1024;
    std::size_t in = 0, at = 0;
    while (in < bytes.size()) {
        std::size_t n = std::min(kSlice, bytes.size() - in);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                      static_cast<int>(n));
        in += n;
        at += static_cast<std::size_t>(written);
    }
    out.resize(at);
    return out;
}

Result<std::string> base64_decode(std::string_view in) {
    if (in.size() % 4 != 0) return err("length " + std::to_string(in.size()) + " is not a multiple of 4");
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        const std::size_t data_chars = last ? 4 - pad : 4;
        std::uint32_t acc = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = in[i + k];
            if (k >= data_chars) {
                if (c != '=') return err("invalid padding at offset " + std::to_string(i + k));
                acc <<= 6;
                continue;
            }
            const int v = base64_value(static_cast<unsigned char>(c));
            if (v < 0) return err("invalid byte at offset " + std::to_string(i + k));
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero (canonical form).
        if ((data_chars == 2 && (acc & 0xFFFF) != 0) || (data_chars == 3 && (acc & 0xFF) != 0))
            return err("invalid last symbol at offset " + std::to_string(i + data_chars - 1));
        out.push_back(static_cast<char>(acc >> 16));
        if (data_chars >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        if (data_chars == 4) out.push_back(static_cast<char>(acc & 0xFF));
    }
    return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
    auto r = base64_decode(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace qv::util
