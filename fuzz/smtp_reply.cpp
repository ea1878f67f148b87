// The SMTP reply reader: the same result however the bytes are split.
#include "auth/smtp_reply.hpp"
#include "fuzz_input.hpp"

namespace {

// Runs the reader over the input once whole and once in pieces cut with the first byte as seed,
// and traps when the two Outcomes differ.
struct Outcome {
    bool ok = false;
    bool done = false;
    std::size_t used = 0;
    std::string text;
    bool operator==(const Outcome&) const = default;
};

template <class Pieces>
Outcome read(const Pieces& pieces) {
    quillet::auth::detail::SMTPReplyReader reader;
    std::string pending;
    Outcome o;
    for (std::string_view piece : pieces) {
        pending.append(piece);
        auto n = reader.put(pending);
        // An error reports 0 used bytes, because the count reached before it can depend on the
        // split.
        if (!n) return {false, false, 0, n.error().message()};
        o.used += *n;
        // Bytes not yet consumed stay in pending, so a line cut between two pieces is whole again
        // at a later put.
        pending.erase(0, *n);
        if (reader.done()) return {true, true, o.used, reader.reply().text()};
    }
    o.ok = true;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto in = quillet::fuzz::text(data + 1, size - 1);
    std::vector<std::string_view> whole{in};
    if (read(whole) != read(quillet::fuzz::pieces(in, data[0]))) __builtin_trap();
    return 0;
}
