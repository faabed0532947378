/*
 * Writes a small speech model file whose weights are computed so that decoding gives a fixed text,
 * and makes noise clips to feed it. write_speech_model sends everything through one Writer in the
 * order the loader reads it: header numbers, mel filters, vocabulary, then named tensors. Nearly
 * all tensors are zero; the decoder's position and token embeddings and its final layer norm
 * weight carry the result. Both embeddings are built from the two vectors of direction(), one
 * standing for the chosen word and one for end-of-text.
 */
#include "tools/support/speech_model.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace qv::testing {
namespace {

constexpr std::int32_t kVocab = 51864;  // English-only vocabulary
constexpr std::int32_t kAudioCtx = 1500;
constexpr std::int32_t kState = 64;
constexpr std::int32_t kTextCtx = 448;
constexpr std::int32_t kMels = 80;
constexpr std::int32_t kEot = 50256;
constexpr std::int32_t kChosen = 1000;

enum Type : std::int32_t { F32 = 0, F16 = 1 };

// Repacks the float's bits: the exponent bias goes from 127 to 15 and the mantissa keeps its top
// 10 bits. For 1.0f (0x3F800000) exp is 15 and mant 0, giving 0x3C00; -1.0f gives 0xBC00.
std::uint16_t to_half(float f) {
    // Exact for the small integers the weights use; zero stays zero.
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const int exp = static_cast<int>((x >> 23) & 0xFF) - 127 + 15;
    const std::uint32_t mant = (x >> 13) & 0x3FF;
    // Zero must leave before the range test: its exponent field of 0 gives exp -112, which would
    // throw.
    if ((x & 0x7FFFFFFF) == 0) return static_cast<std::uint16_t>(sign);
    if (exp <= 0 || exp >= 31) throw std::logic_error("weight outside the half range");
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exp) << 10) | mant);
}

// Writes numbers in the machine's own byte order. Write errors after opening stay in the stream
// until check() looks, so a complete file needs that call last.
class Writer {
  public:
    explicit Writer(const std::filesystem::path& p) : out_(p, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot write " + p.string());
    }
    void i32(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void u32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void bytes(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

    // One tensor: dims in ggml order (fastest first), values row by row.
    void tensor(const std::string& name, std::vector<std::int32_t> ne, Type type,
                const std::vector<float>& values) {
        // The dimension count and name length come first because the reader needs them to know how
        // many dimensions and name bytes follow.
        i32(static_cast<std::int32_t>(ne.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(type);
        for (auto n : ne) i32(n);
        bytes(name.data(), name.size());
        if (type == F32) {
            bytes(values.data(), values.size() * 4);
        } else {
            std::vector<std::uint16_t> h(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) h[i] = to_half(values[i]);
            bytes(h.data(), h.size() * 2);
        }
    }
    void zeros(const std::string& name, std::vector<std::int32_t> ne, Type type) {
        std::size_t n = 1;
        // The value count is the product of the dimensions: {3, 80, 64} gives 15360 zeros.
        for (auto d : ne) n *= static_cast<std::size_t>(d);
        tensor(name, std::move(ne), type, std::vector<float>(n, 0.0f));
    }
    void check() {
        // Flushing first brings out errors on data still held in the buffer.
        out_.flush();
        if (!out_) throw std::runtime_error("writing the speech model failed");
    }

  private:
    std::ofstream out_;
};

// Two orthogonal zero-mean directions: layer norm keeps them as they are.
std::vector<float> direction(int which) {
    std::vector<float> v(kState);
    // Which 0 repeats +1 -1 +1 -1, the other +1 +1 -1 -1. Over each four entries both sums and the
    // dot product are 0, so kState must stay a multiple of 4. Every entry is 1 in size, so the
    // variance is 1 too.
    for (int i = 0; i < kState; ++i) v[i] = which == 0 ? ((i % 2) ? -1.0f : 1.0f) : ((i / 2) % 2 ? -1.0f : 1.0f);
    return v;
}

}  // namespace

void write_speech_model(const std::filesystem::path& path, const SpeechModelOptions& options) {
    Writer w(path);
    w.u32(0x67676d6c);
    // The order is fixed: vocabulary, then context, state, heads and layers for audio, the same
    // four for text, the mel count, and last the weight type, 1 for F16 as in the enum above.
    for (std::int32_t v : {kVocab, kAudioCtx, kState, 1, 1, kTextCtx, kState, 1, 1, kMels, 1}) w.i32(v);
    // Mel filters: 80 x 201.
    w.i32(kMels);
    w.i32(201);
    std::vector<float> filters(static_cast<std::size_t>(kMels) * 201, 0.0f);
    w.bytes(filters.data(), filters.size() * 4);
    // The text tokens; the special tokens from end-of-text on are named by the loader.
    w.i32(kEot);
    // A word's place in the list is its token id, so entry 1000 must carry the text for the
    // decoder's pick to print it. The other entries are fillers such as "t7".
    for (std::int32_t i = 0; i < kEot; ++i) {
        std::string word = i == 0 ? " " : i == kChosen ? options.text : "t" + std::to_string(i);
        w.u32(static_cast<std::uint32_t>(word.size()));
        w.bytes(word.data(), word.size());
    }
    if (!options.with_tensors) {
        // Even the shortened file is checked, so a failed write is not taken for the intended cut.
        w.check();
        return;
    }

    const std::vector<float> chosen = direction(0), eot = direction(1);
    const std::int32_t s = kState, s4 = 4 * kState;

    // Encoder: all zero, so it passes nothing of the audio on.
    w.zeros("encoder.positional_embedding", {s, kAudioCtx}, F32);
    // Fastest dimension first: kernel width 3, 80 mel channels in, 64 states out.
    w.zeros("encoder.conv1.weight", {3, kMels, s}, F16);
    w.zeros("encoder.conv1.bias", {1, s}, F32);
    w.zeros("encoder.conv2.weight", {3, s, s}, F16);
    w.zeros("encoder.conv2.bias", {1, s}, F32);
    w.zeros("encoder.ln_post.weight", {s}, F32);
    w.zeros("encoder.ln_post.bias", {s}, F32);
    const std::string eb = "encoder.blocks.0.";
    w.zeros(eb + "mlp_ln.weight", {s}, F32);
    w.zeros(eb + "mlp_ln.bias", {s}, F32);
    w.zeros(eb + "mlp.0.weight", {s, s4}, F16);
    w.zeros(eb + "mlp.0.bias", {s4}, F32);
    w.zeros(eb + "mlp.2.weight", {s4, s}, F16);
    w.zeros(eb + "mlp.2.bias", {s}, F32);
    w.zeros(eb + "attn_ln.weight", {s}, F32);
    w.zeros(eb + "attn_ln.bias", {s}, F32);
    w.zeros(eb + "attn.query.weight", {s, s}, F16);
    w.zeros(eb + "attn.query.bias", {s}, F32);
    // The key projection has no bias tensor, unlike query, value and out.
    w.zeros(eb + "attn.key.weight", {s, s}, F16);
    w.zeros(eb + "attn.value.weight", {s, s}, F16);
    w.zeros(eb + "attn.value.bias", {s}, F32);
    w.zeros(eb + "attn.out.weight", {s, s}, F16);
    w.zeros(eb + "attn.out.bias", {s}, F32);

    // Decoder: the blocks add nothing, so the last hidden state is the token
    // embedding plus the position embedding. Position 0 (the start token,
    // embedded as zero) points at the chosen entry; position 1 (holding the
    // chosen entry) is moved onto end-of-text; later positions too.
    std::vector<float> pe(static_cast<std::size_t>(kTextCtx) * s);
    for (int p = 0; p < kTextCtx; ++p)
        for (int i = 0; i < s; ++i)
            pe[static_cast<std::size_t>(p) * s + i] = p == 0 ? chosen[i] : (p == 1 ? eot[i] - chosen[i] : eot[i]);
    w.tensor("decoder.positional_embedding", {s, kTextCtx}, F32, pe);
    // The decoder also uses this matrix to score its output, by dot product with each row. A
    // hidden state of chosen scores 64 on row 1000 and 0 on the others; eot does the same for row
    // 50256.
    std::vector<float> te(static_cast<std::size_t>(kVocab) * s, 0.0f);
    for (int i = 0; i < s; ++i) {
        te[static_cast<std::size_t>(kChosen) * s + i] = chosen[i];
        te[static_cast<std::size_t>(kEot) * s + i] = eot[i];
    }
    w.tensor("decoder.token_embedding.weight", {s, kVocab}, F16, te);
    // These weights must be ones: zeros would wipe out the hidden state and leave all tokens with
    // equal scores.
    w.tensor("decoder.ln.weight", {s}, F32, std::vector<float>(s, 1.0f));
    w.zeros("decoder.ln.bias", {s}, F32);
    const std::string db = "decoder.blocks.0.";
    // The empty part names the self-attention tensors, "cross_" those that attend to the encoder's
    // output.
    for (const std::string part : {"", "cross_"}) {
        w.zeros(db + part + "attn_ln.weight", {s}, F32);
        w.zeros(db + part + "attn_ln.bias", {s}, F32);
        w.zeros(db + part + "attn.query.weight", {s, s}, F16);
        w.zeros(db + part + "attn.query.bias", {s}, F32);
        w.zeros(db + part + "attn.key.weight", {s, s}, F16);
        w.zeros(db + part + "attn.value.weight", {s, s}, F16);
        w.zeros(db + part + "attn.value.bias", {s}, F32);
        w.zeros(db + part + "attn.out.weight", {s, s}, F16);
        w.zeros(db + part + "attn.out.bias", {s}, F32);
    }
    w.zeros(db + "mlp_ln.weight", {s}, F32);
    w.zeros(db + "mlp_ln.bias", {s}, F32);
    w.zeros(db + "mlp.0.weight", {s, s4}, F16);
    w.zeros(db + "mlp.0.bias", {s4}, F32);
    w.zeros(db + "mlp.2.weight", {s4, s}, F16);
    w.zeros(db + "mlp.2.bias", {s}, F32);
    w.check();
}

std::string noise_pcm16(double seconds, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    // A fraction of a sample is dropped: 0.5 seconds gives 8000 samples and 16000 bytes.
    const auto n = static_cast<std::size_t>(seconds * 16000);
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Clamping keeps the scaled value within 16 bits, since the cast is undefined for a float
        // out of range.
        const float v = std::max(-1.0f, std::min(1.0f, dist(rng)));
        const auto q = static_cast<std::int16_t>(v * 32767.0f);
        // Splitting the unsigned form avoids shifting a negative number: -2 becomes 0xFFFE, stored
        // as FE then FF.
        const auto u = static_cast<std::uint16_t>(q);
        out[2 * i] = static_cast<char>(u & 0xFF);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace qv::testing
