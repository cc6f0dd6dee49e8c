/*
 * Implements standard and URL-safe base-64, base-32 and hexadecimal encoding, and the two base-64
 * decoders. Both base-64 encoders share one routine that takes the alphabet and whether to add
 * fill. Decoding maps each character through a 256-entry reverse table built at compile time,
 * where -1 marks a character outside the alphabet, and hands the 6-bit values to Groups, which
 * packs four symbols into three bytes and turns a short final group into one or two bytes. The two
 * decoders differ only in what they tolerate before that.
 */
#include "app/core/codec.hpp"

#include <array>
#include <cstdint>

namespace temdix::codec {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URLSAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Every byte value maps to -1 except the alphabet's characters, which map to their position: 'A'
// to 0 and '/' to 63 in the standard table.
constexpr Table reverse(std::string_view alphabet) {
    Table v{};
    for (auto& x : v) x = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
}

constexpr Table STANDARD_VALUE = reverse(STANDARD);
constexpr Table URLSAFE_VALUE = reverse(URLSAFE);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Rounds up to whole four-character groups: 5 bytes reserve 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended into
    // the group's upper bits.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t g = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[g >> 18 & 63];
        out += alphabet[g >> 12 & 63];
        out += alphabet[g >> 6 & 63];
        out += alphabet[g & 63];
    }
    // One byte left, e.g. 0x4D: g is 0x4D0000, giving symbols 19 and 16, "TQ", then "==" when fill
    // is asked for.
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t g = at(i) << 16;
        out += alphabet[g >> 18 & 63];
        out += alphabet[g >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t g = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[g >> 18 & 63];
        out += alphabet[g >> 12 & 63];
        out += alphabet[g >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

// Collects 6-bit symbols into bytes, three for every four symbols.
struct Groups {
    std::string out;
    std::uint32_t group = 0;
    int count = 0;

    void add(std::int8_t symbol) {
        // Each symbol adds 6 bits; after four the group holds 24 bits, exactly three bytes.
        group = (group << 6) | static_cast<std::uint32_t>(symbol);
        if (++count == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // The bytes of a final group of 2 or 3 symbols.
    std::string finish() {
        // Two symbols hold 12 bits, of which the top 8 are the byte, so shifting by 4 drops the
        // rest; three symbols hold 18 bits, two bytes after dropping 2, the char casts keeping the
        // low 8 bits of each.
        if (count == 2) {
            out += static_cast<char>(group >> 4);
        } else if (count == 3) {
            out += static_cast<char>(group >> 10);
            out += static_cast<char>(group >> 2);
        }
        return std::move(out);
    }
};

}  // namespace

std::string base64(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::string base64url(std::string_view bytes, bool pad) { return encode(bytes, URLSAFE, pad); }

std::string base64_lenient(std::string_view text) {
    Groups g;
    g.out.reserve(text.size() / 4 * 3 + 3);
    bool filled = false;
    for (char c : text) {
        if (c == '=') {
            filled = true;
            break;
        }
        // Characters outside the standard alphabet, "-" and "_" among them, map to -1 and are
        // skipped rather than refused.
        const std::int8_t v = STANDARD_VALUE[static_cast<unsigned char>(c)];
        if (v >= 0) g.add(v);
    }
    // No leftover symbol is fine with or without fill; "TQ==" decodes to one byte while "TQ"
    // throws, and a single leftover symbol always throws.
    if (g.count == 1 || (g.count > 1 && !filled)) throw DecodeError("not valid base-64");
    return g.finish();
}

std::optional<std::string> unbase64url(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // Fill is accepted only when the whole text is a multiple of 4 long and at most two "=" end
    // it: "TQ==" passes, "TQ=" and "T===" give none.
    if (end < text.size() && (text.size() % 4 != 0 || text.size() - end > 2)) return std::nullopt;
    if (end % 4 == 1) return std::nullopt;
    Groups g;
    g.out.reserve(end / 4 * 3 + 2);
    for (std::size_t i = 0; i < end; ++i) {
        const std::int8_t v = URLSAFE_VALUE[static_cast<unsigned char>(text[i])];
        if (v < 0) return std::nullopt;
        g.add(v);
    }
    return g.finish();
}

std::string base32(std::string_view bytes) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    // One character for every 5 bits, rounded up: 1 byte gives 2 characters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : bytes) {
        // Bits already written may shift out of the top of buffer; at most 12 unwritten bits
        // remain after each byte, so none of them is lost.
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Remaining bits are padded with zeros on the right: the byte 0xFF gives "7" for its top five
    // bits, then 111 padded to 11100, value 28, "4".
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::string hex(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // High nibble first, so 0x0A becomes "0a".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace temdix::codec
