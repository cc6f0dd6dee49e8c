#pragma once
// Errors whose message is one Czech sentence meant for the user: a refused
// change, a value the page sent that cannot be read. The bridge rejects the
// page call with the message unchanged; every other failure reaches the page
// as a sentence of the bridge's own.

#include <stdexcept>
#include <string>
#include <string_view>

namespace temdix {

class ValueError : public std::runtime_error {
public:
    explicit ValueError(std::string_view sentence) : std::runtime_error(shown(sentence)) {}
    explicit ValueError(const std::string& sentence) : ValueError(std::string_view(sentence)) {}
    explicit ValueError(const char* sentence) : ValueError(std::string_view(sentence)) {}

private:
    // A sentence often quotes what the page sent, and every host hands the
    // message on as a C string: a NUL in the quote would end the sentence
    // there. It shows as the visible sign for NUL (U+2400) instead.
    static std::string shown(std::string_view sentence) {
        std::string out;
        out.reserve(sentence.size());
        for (const char c : sentence) {
            if (c == '\0') out += "\u2400";
            else out += c;
        }
        return out;
    }
};

}  // namespace temdix
