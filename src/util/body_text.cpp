/*
 * Finds the charset named in a content type and converts a body from it to UTF-8 with ICU. An
 * unknown charset or a failed conversion falls back to treating the body as UTF-8 and repairing
 * it, so decode_charset has no error result. It compares charset names in lower case, the form
 * charset_of returns.
 */
#include "util/body_text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>

#include "util/json_utf8.hpp"

namespace qv::util {
namespace {

// Changes only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

}  // namespace

std::string charset_of(std::string_view content_type) {
    size_t pos = 0;
    // Parameters are tried in order and the first charset wins: text/html; Charset="ISO-8859-1"
    // gives iso-8859-1.
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view param = content_type.substr(pos);
        while (!param.empty() && (param.front() == ' ' || param.front() == '\t'))
            param.remove_prefix(1);
        if (lower_ascii(param.substr(0, 8)) != "charset=") continue;
        std::string_view value = param.substr(8);
        value = value.substr(0, value.find(';'));
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return lower_ascii(value);
    }
    return {};
}

std::string decode_charset(std::string_view body, const std::string& charset) {
    if (charset.empty() || charset == "utf-8" || charset == "utf8")
        return json::to_valid_utf8(body);
    UErrorCode status = U_ZERO_ERROR;
    Converter from(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !from) return json::to_valid_utf8(body);
    status = U_ZERO_ERROR;
    Converter to(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !to) return json::to_valid_utf8(body);
    // Undecodable bytes become U+FFFD rather than ending the conversion.
    static const UChar kReplacement[] = {0xFFFD};
    status = U_ZERO_ERROR;
    ucnv_setSubstString(from.get(), kReplacement, 1, &status);
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    // U+FFFD takes three bytes in UTF-8, so this has room for every input byte being replaced; 10
    // bytes get 46.
    std::string out(body.size() * 3 + 16, '\0');
    const char* src = body.data();
    const char* const src_end = body.data() + body.size();
    // Each pass converts the whole body again. Growing the buffer may move it and the converters
    // hold state from the failed pass, so pointers and converters are all reset.
    for (;;) {
        char* target = out.data();
        src = body.data();
        status = U_ZERO_ERROR;
        ucnv_resetToUnicode(from.get());
        ucnv_resetFromUnicode(to.get());
        ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &src, src_end,
                       nullptr, nullptr, nullptr, nullptr, true, true, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(status)) return json::to_valid_utf8(body);
        out.resize(static_cast<std::size_t>(target - out.data()));
        return out;
    }
}

}  // namespace qv::util
