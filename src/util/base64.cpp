#include "util/base64.hpp"

#include <algorithm>
#include <cstdint>

#include <openssl/evp.h>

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

std::optional<std::string> decode_base64_strict(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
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
                if (c != '=') return std::nullopt;
                acc <<= 6;
                continue;
            }
            const int v = base64_value(c);
            if (v < 0) return std::nullopt;
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero (canonical form).
        if (data_chars == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
        if (data_chars == 3 && (acc & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<char>(acc >> 16));
        if (data_chars >= 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        if (data_chars == 4) out.push_back(static_cast<char>(acc & 0xFF));
    }
    return out;
}

}  // namespace qv::util
