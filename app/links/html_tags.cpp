// The start tags of a page, read in one pass by the states of an HTML5
// tokenizer. The tree builder steers such a tokenizer in two ways: the start
// tag of a raw-text element makes what follows text up to its end tag, and in
// SVG and MathML content that does not happen while CDATA sections are text.
// Both are decided here from the tags alone: each stretch of SVG, MathML or
// HTML remembers its innermost few open elements, and deeper ones only by
// their names' numbers in memory of a fixed size, so an end tag looks at a
// bounded number of them, or at ones it closes, and each byte of the page is
// looked at a bounded number of times.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <utility>

#include "app/links/html.hpp"

namespace temdix::html {
namespace {

using Clock = std::chrono::steady_clock;

// Steps between two looks at the clock.
constexpr std::uint64_t CHECK_EVERY = 1 << 16;
// A tag's attribute names are compared one by one up to this many; a longer
// tag's go through a table, so one tag costs in step with its length.
constexpr std::size_t FEW_ATTRIBUTES = 16;
// Names a bucket of that table is meant for.
constexpr std::size_t BUCKET = 2048;

// What a character is to the tag states, one bit each: white space, and the
// ends of a tag's name, an attribute's name and an unquoted value.
enum Class : std::uint8_t { SPACE = 1, ENDS_NAME = 2, ENDS_ATTRIBUTE = 4, ENDS_VALUE = 8 };
constexpr std::array<std::uint8_t, 256> CLASSES = [] {
    std::array<std::uint8_t, 256> c{};
    for (const unsigned char ch : {' ', '\t', '\n', '\f', '\r'})
        c[ch] = SPACE | ENDS_NAME | ENDS_ATTRIBUTE | ENDS_VALUE;
    c['/'] = ENDS_NAME | ENDS_ATTRIBUTE;
    c['>'] = ENDS_NAME | ENDS_ATTRIBUTE | ENDS_VALUE;
    c['='] = ENDS_ATTRIBUTE;
    return c;
}();
bool is(char c, Class what) { return (CLASSES[static_cast<unsigned char>(c)] & what) != 0; }
bool space(char c) { return is(c, SPACE); }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// What comes next: markup, or the text of a raw-text element, which ends at
// the end tag of its name (a script's by the script states, plaintext's never).
// The character references that title and textarea decode in their text make
// no tags, so they are read as the others are.
enum class Content { MARKUP, RAW, SCRIPT, PLAIN };

struct RawElement {
    std::string_view name;
    Content content;
};
constexpr std::array<RawElement, 9> RAW_ELEMENTS{{
    {"title", Content::RAW},
    {"textarea", Content::RAW},
    {"style", Content::RAW},
    {"xmp", Content::RAW},
    {"iframe", Content::RAW},
    {"noembed", Content::RAW},
    {"noframes", Content::RAW},
    {"script", Content::SCRIPT},
    {"plaintext", Content::PLAIN},
}};

// HTML start tags that end SVG or MathML content where they stand ("font"
// only with color, face or size).
constexpr std::array<std::string_view, 44> BREAKOUT{
    "b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
    "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
    "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
    "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
    "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"};

// The elements inside SVG and MathML whose content is HTML again.
constexpr std::array<std::string_view, 3> SVG_HTML_POINTS{"foreignobject", "desc", "title"};
constexpr std::array<std::string_view, 5> MATH_TEXT_POINTS{"mi", "mo", "mn", "ms", "mtext"};
constexpr std::string_view ANNOTATION_XML = "annotation-xml";

template <std::size_t N>
std::optional<std::string_view> among(const std::array<std::string_view, N>& names,
                                      std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? std::nullopt : std::optional<std::string_view>(*it);
}

bool same_ascii(std::string_view text, std::string_view lower_name) {
    return text.size() == lower_name.size() &&
           std::equal(text.begin(), text.end(), lower_name.begin(),
                      [](char a, char b) { return lower(a) == b; });
}

// Whether a tag's name as the page writes it reads as the name given, in
// lower case with NUL as U+FFFD.
bool same_name(std::string_view written, std::string_view name) {
    std::size_t j = 0;
    for (const char c : written) {
        if (c == '\0') {
            if (name.substr(j, 3) != "\xef\xbf\xbd") return false;
            j += 3;
        } else if (j >= name.size() || name[j++] != lower(c)) {
            return false;
        }
    }
    return j == name.size();
}

// FNV-1a, cheaper than the library's hash on names as short as a tag's.
constexpr std::size_t name_hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// What an HTML element is to the few ends the tree builder implies and to
// the table's end tags, one bit each.
enum Kind : std::uint32_t {
    UNKEPT = 1 << 0,       // void, or the page's html, head or body: never open
    CLOSES_P = 1 << 1,     // its start tag closes an open p
    P = 1 << 2,
    LI = 1 << 3,           // li, whose start tag closes an open li
    DD_DT = 1 << 4,        // dd and dt, whose start tags close either
    HEADING = 1 << 5,      // h1 to h6, whose start tags close one just opened
    OPTION = 1 << 6,
    CLOSES_OPTION = 1 << 7,  // option and optgroup, closing an option just opened
    BUTTON = 1 << 8,       // whose start tag closes an open button
    SCOPE = 1 << 9,        // where the look for an open p or button stops
    LIST_STOP = 1 << 10,   // where the look for an open li, dd or dt stops
    CELL = 1 << 11,        // td and th
    ROW = 1 << 12,         // tr
    SECTION = 1 << 13,     // tbody, thead and tfoot
    CAPTION = 1 << 14,
    TABLE = 1 << 15,
    TEMPLATE = 1 << 16,
    RAW_TEXT = 1 << 17,    // one of RAW_ELEMENTS
    LIKE_CLOSED = 1 << 18,  // a and nobr, whose start tags close an open one of their name
    FORMATTING = 1 << 19,   // which the tree builder brings back when closed by another's end
};
constexpr std::uint32_t TABULAR = CELL | ROW | SECTION | CAPTION | TABLE | TEMPLATE;
constexpr std::uint32_t STOPS = SCOPE | FORMATTING;
// The tree builder's special elements that can be open.
constexpr std::uint32_t SPECIAL = CLOSES_P | LIST_STOP | SCOPE;

struct Kinds {
    std::string_view name;
    std::uint32_t kind;
};
// LIST_STOP is the tree builder's special elements but address, div and p;
// the void ones are left out, being never open. The names of no kind after
// them are those of elements a page commonly leaves open deep inside others,
// and the roots of SVG, MathML and their points: a name here has a number,
// its place plus one, by which a frame knows its forgotten elements.
constexpr auto KINDS = std::to_array<Kinds>({
    {"html", UNKEPT | SCOPE | LIST_STOP}, {"head", UNKEPT | LIST_STOP}, {"body", UNKEPT | LIST_STOP},
    {"area", UNKEPT}, {"base", UNKEPT}, {"basefont", UNKEPT}, {"bgsound", UNKEPT}, {"br", UNKEPT},
    {"col", UNKEPT}, {"embed", UNKEPT}, {"frame", UNKEPT}, {"hr", UNKEPT | CLOSES_P},
    {"image", UNKEPT}, {"img", UNKEPT}, {"input", UNKEPT}, {"keygen", UNKEPT}, {"link", UNKEPT},
    {"meta", UNKEPT}, {"param", UNKEPT}, {"source", UNKEPT}, {"track", UNKEPT}, {"wbr", UNKEPT},
    {"address", CLOSES_P}, {"article", CLOSES_P | LIST_STOP}, {"aside", CLOSES_P | LIST_STOP},
    {"blockquote", CLOSES_P | LIST_STOP}, {"center", CLOSES_P | LIST_STOP},
    {"details", CLOSES_P | LIST_STOP}, {"dialog", CLOSES_P}, {"dir", CLOSES_P | LIST_STOP},
    {"div", CLOSES_P}, {"dl", CLOSES_P | LIST_STOP}, {"fieldset", CLOSES_P | LIST_STOP},
    {"figcaption", CLOSES_P | LIST_STOP}, {"figure", CLOSES_P | LIST_STOP},
    {"footer", CLOSES_P | LIST_STOP}, {"header", CLOSES_P | LIST_STOP},
    {"hgroup", CLOSES_P | LIST_STOP}, {"main", CLOSES_P | LIST_STOP}, {"menu", CLOSES_P | LIST_STOP},
    {"nav", CLOSES_P | LIST_STOP}, {"ol", CLOSES_P | LIST_STOP}, {"p", CLOSES_P | P},
    {"search", CLOSES_P | LIST_STOP}, {"section", CLOSES_P | LIST_STOP},
    {"summary", CLOSES_P | LIST_STOP}, {"ul", CLOSES_P | LIST_STOP},
    {"h1", CLOSES_P | HEADING | LIST_STOP}, {"h2", CLOSES_P | HEADING | LIST_STOP},
    {"h3", CLOSES_P | HEADING | LIST_STOP}, {"h4", CLOSES_P | HEADING | LIST_STOP},
    {"h5", CLOSES_P | HEADING | LIST_STOP}, {"h6", CLOSES_P | HEADING | LIST_STOP},
    {"pre", CLOSES_P | LIST_STOP}, {"listing", CLOSES_P | LIST_STOP},
    {"form", CLOSES_P | LIST_STOP}, {"plaintext", CLOSES_P | LIST_STOP | RAW_TEXT},
    {"xmp", CLOSES_P | LIST_STOP | RAW_TEXT},
    {"li", CLOSES_P | LI | LIST_STOP}, {"dd", CLOSES_P | DD_DT | LIST_STOP},
    {"dt", CLOSES_P | DD_DT | LIST_STOP},
    {"option", OPTION | CLOSES_OPTION}, {"optgroup", CLOSES_OPTION},
    {"button", BUTTON | LIST_STOP},
    {"applet", SCOPE | LIST_STOP}, {"marquee", SCOPE | LIST_STOP}, {"object", SCOPE | LIST_STOP},
    {"caption", CAPTION | SCOPE | LIST_STOP}, {"table", TABLE | SCOPE | LIST_STOP},
    {"td", CELL | SCOPE | LIST_STOP}, {"th", CELL | SCOPE | LIST_STOP},
    {"template", TEMPLATE | SCOPE | LIST_STOP}, {"tr", ROW | LIST_STOP},
    {"tbody", SECTION | LIST_STOP}, {"thead", SECTION | LIST_STOP}, {"tfoot", SECTION | LIST_STOP},
    {"colgroup", LIST_STOP}, {"frameset", LIST_STOP}, {"select", LIST_STOP},
    {"noscript", LIST_STOP}, {"title", LIST_STOP | RAW_TEXT}, {"textarea", LIST_STOP | RAW_TEXT},
    {"style", LIST_STOP | RAW_TEXT}, {"script", LIST_STOP | RAW_TEXT},
    {"iframe", LIST_STOP | RAW_TEXT}, {"noembed", LIST_STOP | RAW_TEXT},
    {"noframes", LIST_STOP | RAW_TEXT}, {"a", LIKE_CLOSED | FORMATTING},
    {"nobr", LIKE_CLOSED | FORMATTING},
    {"b", FORMATTING}, {"big", FORMATTING}, {"code", FORMATTING}, {"em", FORMATTING},
    {"font", FORMATTING}, {"i", FORMATTING}, {"s", FORMATTING}, {"small", FORMATTING},
    {"strike", FORMATTING}, {"strong", FORMATTING}, {"tt", FORMATTING}, {"u", FORMATTING},
    {"span", 0}, {"label", 0}, {"sub", 0}, {"sup", 0}, {"abbr", 0},
    {"cite", 0}, {"q", 0}, {"mark", 0}, {"time", 0}, {"picture", 0}, {"video", 0}, {"audio", 0},
    {"canvas", 0}, {"map", 0}, {"var", 0}, {"kbd", 0}, {"samp", 0},
    {"dfn", 0}, {"ins", 0}, {"del", 0}, {"bdi", 0}, {"bdo", 0}, {"ruby", 0}, {"rb", 0}, {"rt", 0},
    {"rp", 0}, {"rtc", 0}, {"data", 0}, {"output", 0}, {"progress", 0}, {"meter", 0},
    {"slot", 0}, {"legend", 0}, {"datalist", 0},
    {"svg", 0}, {"g", 0}, {"defs", 0}, {"symbol", 0}, {"text", 0}, {"tspan", 0}, {"mask", 0},
    {"clippath", 0}, {"pattern", 0}, {"marker", 0}, {"filter", 0}, {"switch", 0},
    {"foreignobject", 0}, {"desc", 0},
    {"math", 0}, {"mi", 0}, {"mo", 0}, {"mn", 0}, {"ms", 0}, {"mtext", 0}, {"annotation-xml", 0},
    {"mglyph", 0}, {"malignmark", 0}, {"mrow", 0}, {"mstyle", 0}, {"semantics", 0},
    {"mtable", 0}, {"mtr", 0}, {"mtd", 0},
});
// A name's number fits a byte: the names above have theirs, the others
// share the rest by their hash.
static_assert(KINDS.size() < 200);
constexpr std::size_t NAME_NUMBERS = 256;
// The names above by their hash, found in a probe or two.
constexpr std::size_t KIND_SLOTS = 512;
constexpr std::array<std::uint8_t, KIND_SLOTS> KIND_BY_HASH = [] {
    std::array<std::uint8_t, KIND_SLOTS> slots{};
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        std::size_t slot = name_hash(KINDS[k].name) & (KIND_SLOTS - 1);
        while (slots[slot] != 0) slot = (slot + 1) & (KIND_SLOTS - 1);
        slots[slot] = static_cast<std::uint8_t>(k + 1);
    }
    return slots;
}();
// The name's number, never 0.
std::uint8_t number_of(std::string_view name, std::size_t hash) {
    for (std::size_t slot = hash & (KIND_SLOTS - 1);; slot = (slot + 1) & (KIND_SLOTS - 1)) {
        const std::uint8_t number = KIND_BY_HASH[slot];
        if (number == 0)
            return static_cast<std::uint8_t>(KINDS.size() + 1 + (hash >> 32) % (NAME_NUMBERS - 1 - KINDS.size()));
        if (KINDS[number - 1].name == name) return number;
    }
}
std::uint32_t kind_of(std::uint8_t number) {
    return number == 0 || number > KINDS.size() ? 0 : KINDS[number - 1].kind;
}

enum class Ns : std::uint8_t { HTML, SVG, MATH };

// An element left open, its name where the page writes it.
struct Element {
    std::size_t at = 0, size = 0;
    std::size_t hash = 0;    // of the name in lower case
    std::uint32_t kind = 0;  // what it is to the tree builder's implied ends
    std::uint8_t number = 0;  // of its name
};

// Elements of a frame that an end tag is looked for among, the innermost.
// Deeper ones are forgotten, as many at a time, once twice as many are open.
constexpr std::size_t REMEMBERED = 8;

constexpr std::size_t NO_FRAME = ~std::size_t{0};

// A frame's forgotten elements, kept so that an end tag finds one of its
// name's number however deep it lies: the innermost DEEP_KEPT by their
// names' numbers in the order they were opened, those deeper still counted
// by number, with the depths of the outermost and innermost of each. An end
// tag that closes a counted one closes all counted deeper, and so every
// number whose outermost lies deeper; a number with some on either side is
// taken to keep only its outermost, and so is the closed one's unless its
// counted ones lie one on another.
constexpr std::size_t DEEP_KEPT = 64;
struct Counted {
    std::uint32_t count = 0, outermost = 0, innermost = 0;
};
struct Deep {
    std::array<std::uint8_t, DEEP_KEPT> kept{};  // a ring, from the outermost at first
    std::size_t first = 0, size = 0;
    std::array<std::uint8_t, NAME_NUMBERS> kept_of{};  // of each number in kept
    // Each kept one's place counts from the first ever kept, one more for
    // each moved on to the counted. Of each number the innermost kept's
    // place plus one, and of each kept one that of the one of its number
    // before it; the same of the special elements.
    std::size_t moved = 0;
    std::array<std::uint32_t, NAME_NUMBERS> innermost_of{};
    std::array<std::uint32_t, DEEP_KEPT> before{};
    std::uint32_t innermost_special = 0;
    std::array<std::uint32_t, DEEP_KEPT> special_before{};
    // The counted lie at depths below height, deeper ones closed. Where
    // they are counted, once any are, in the tokenizer's list of that:
    // most frames never hold so many.
    std::uint32_t height = 0;
    std::size_t counted = NO_FRAME;
};

// Empty integration points, one in another's SVG or MathML, that an end tag
// walks out over, so that an end tag costs a bounded number of steps however
// deep they nest.
constexpr std::size_t POINTS_WALKED = 4;


// Content in one namespace inside another: SVG or MathML in HTML, or HTML
// in one of their points; the page's own HTML at the bottom. It is opened by
// an element of the root's name and closed by an end tag of that name when
// no element of it is open in it. The root names are the constants of this
// file, never views of the page.
struct Frame {
    Ns ns;
    std::string_view root;  // "" for the page
    // Where its open elements begin in the tokenizer's list; the frame's own
    // element is not among them.
    std::size_t begin = 0;
    std::size_t forgotten = 0;
    // A bit of each open element's hash, so that most end tags that close
    // nothing look at none of them, and the kinds of them all.
    std::uint64_t bits = 0;
    std::uint32_t kinds = 0;
    // Its elements that may stand between a block's end tag and its
    // element for the tree builder, forgotten ones included: those where
    // its look for an element in scope stops, and formatting elements,
    // which it brings back once closed by another's end; each counted until
    // a tag of its own name closes it, or one of a table's part, template,
    // object, applet or marquee.
    std::uint32_t stops = 0;
    // The nearest HTML frame below whose open elements hold part of a table
    // or a template, which decides what a table's end tag does in this one
    // when it holds none; a frame below stays as it is while this one is
    // open.
    std::size_t tables_below = NO_FRAME;
    // Where what it knows of its forgotten elements is kept once it has
    // forgotten any, and how many frames' of that and of their counted were
    // kept when it opened.
    std::size_t deep = NO_FRAME;
    std::size_t deep_below = 0, counted_below = 0;
};

// A bit of 64 for a name's hash, taken from all of the hash's bits: the top
// bits of FNV-1a alone put every name of one letter on one bit and every
// name of two letters on one of two others.
std::uint64_t bit_of(std::size_t hash) {
    return std::uint64_t{1} << ((hash * 0x9E3779B97F4A7C15ull) >> 58);
}

class Tokenizer {
  public:
    Tokenizer(std::string_view page, const OnStartTag& on_tag,
              std::optional<Clock::time_point> deadline)
        : page_(page), on_tag_(on_tag), deadline_(deadline) {
        frames_.push_back({Ns::HTML, ""});
    }

    Reading run() {
        while (pos_ < page_.size()) {
            if (deadline_ && steps_ >= next_check_) {
                if (Clock::now() >= *deadline_) return {false, steps_};
                next_check_ = steps_ + CHECK_EVERY;
            }
            switch (content_) {
                case Content::MARKUP: markup(); break;
                case Content::RAW: skip_to(raw_end()); break;
                case Content::SCRIPT: skip_to(script_end()); break;
                case Content::PLAIN: skip_to(page_.size()); break;
            }
        }
        return {true, steps_};
    }

  private:
    char at(std::size_t i) const { return i < page_.size() ? page_[i] : '\0'; }

    bool foreign() const { return frames_.back().ns != Ns::HTML; }

    // The tree builder's current node is an SVG or MathML element: in their
    // content, and at an integration point that holds no HTML element.
    bool cdata_is_text() const {
        const std::size_t top = frames_.size() - 1;
        return foreign() || (top > 0 && holds_nothing(top));
    }

    // Past a raw text: the end tag that closes it is read as markup.
    void skip_to(std::size_t end) {
        pos_ = end;
        content_ = Content::MARKUP;
    }

    // Past the first occurrence of what at or after from, or to the page's end.
    void past(std::size_t from, std::string_view what) {
        const std::size_t found = page_.find(what, from);
        pos_ = found == std::string_view::npos ? page_.size() : found + what.size();
        steps_ += pos_ - from;
    }

    // ---- Markup ----

    void markup() {
        if (page_[pos_] != '<') {
            const void* lt = std::memchr(page_.data() + pos_, '<', page_.size() - pos_);
            const std::size_t end =
                lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - page_.data())
                   : page_.size();
            steps_ += end - pos_;
            pos_ = end;
            return;
        }
        ++steps_;
        const char next = at(pos_ + 1);
        if (alpha(next)) return tag(false, pos_ + 1);
        if (next == '/') {
            const char after = at(pos_ + 2);
            if (alpha(after)) return tag(true, pos_ + 2);
            if (after == '>') {
                pos_ += 3;  // "</>" is nothing at all
                return;
            }
            if (pos_ + 2 >= page_.size()) {
                pos_ = page_.size();
                return;
            }
            return past(pos_ + 2, ">");  // a bogus comment
        }
        if (next == '!') return declaration();
        if (next == '?') return past(pos_ + 1, ">");
        ++pos_;  // a "<" that starts nothing is text
    }

    // At "<!": a comment, a DOCTYPE, a CDATA section or a bogus comment.
    void declaration() {
        const std::size_t from = pos_ + 2;
        if (page_.substr(from, 2) == "--") return comment(from + 2);
        if (same_ascii(page_.substr(from, 7), "doctype")) return past(from, ">");
        if (page_.substr(from, 7) == "[CDATA[" && cdata_is_text()) return past(from + 7, "]]>");
        past(from, ">");
    }

    // A comment whose text begins at p: it ends at "-->" or "--!>", or at
    // once at "<!-->" and "<!--->".
    void comment(std::size_t p) {
        if (at(p) == '>') return past(p, ">");
        if (at(p) == '-' && at(p + 1) == '>') return past(p, "->");
        for (std::size_t q; (q = page_.find("--", p)) != std::string_view::npos; p = q + 1) {
            steps_ += q + 1 - p;
            if (at(q + 2) == '>') return past(q, "-->");
            if (at(q + 2) == '!' && at(q + 3) == '>') return past(q, "--!>");
        }
        steps_ += page_.size() - p;
        pos_ = page_.size();
    }

    // ---- Tags ----

    // A start or end tag whose name begins at name_at. A tag the page ends
    // inside is dropped.
    void tag(bool end, std::size_t name_at) {
        const std::size_t n = page_.size();
        if (!decoded_.empty()) decoded_.clear();
        attributes_.clear();
        hashes_.clear();
        std::size_t i = name_at;
        while (i < n && !is(page_[i], ENDS_NAME)) ++i;
        const std::string_view name = lower_name(name_at, i);
        const std::size_t hash = name_hash(name);
        const std::uint8_t number = number_of(name, hash);
        tag_ = {name_at, i - name_at, name, hash, kind_of(number), number};
        steps_ += name.size() + 1;
        bool self_closing = false;
        for (;;) {
            while (i < n && space(page_[i])) ++i;
            if (i >= n) return cut_off(name_at);
            if (page_[i] == '>') break;
            if (page_[i] == '/') {
                if (++i < n && page_[i] == '>') {
                    self_closing = true;
                    break;
                }
                continue;
            }
            // A name's first character may be anything, "=" too.
            const std::size_t attribute_at = i++;
            while (i < n && !is(page_[i], ENDS_ATTRIBUTE)) ++i;
            const std::size_t attribute_end = i;
            while (i < n && space(page_[i])) ++i;
            std::optional<std::pair<std::size_t, std::size_t>> value;
            if (i < n && page_[i] == '=') {
                ++i;
                while (i < n && space(page_[i])) ++i;
                if (i >= n) return cut_off(name_at);
                const char quote = page_[i];
                if (quote == '"' || quote == '\'') {
                    const void* close = std::memchr(page_.data() + i + 1, quote, n - i - 1);
                    if (!close) return cut_off(name_at);
                    const auto c =
                        static_cast<std::size_t>(static_cast<const char*>(close) - page_.data());
                    value = {i + 1, c};
                    i = c + 1;
                } else if (quote == '>') {
                    value = {i, i};
                } else {
                    const std::size_t begin = i;
                    while (i < n && !is(page_[i], ENDS_VALUE)) ++i;
                    if (i >= n) return cut_off(name_at);
                    value = {begin, i};
                }
            }
            if (end) continue;
            const std::string_view attribute_name = lower_name(attribute_at, attribute_end);
            if (seen_lately(attribute_name)) continue;
            attributes_.emplace_back(
                attribute_name,
                value ? std::optional(attribute_value(value->first, value->second)) : std::nullopt);
        }
        pos_ = i + 1;
        steps_ += pos_ - name_at;
        if (end) return ended(name);
        drop_repeated();
        on_tag_(name, attributes_);
        started(name, self_closing);
    }

    void cut_off(std::size_t name_at) {
        steps_ += page_.size() - name_at;
        pos_ = page_.size();
    }

    // Text of the tag that is not the page's own, where it stays put while
    // the tag is read.
    std::string_view keep(std::string s) { return decoded_.emplace_back(std::move(s)); }

    // A name in ASCII lower case, NUL as U+FFFD.
    std::string_view lower_name(std::size_t begin, std::size_t end) {
        const std::string_view raw = page_.substr(begin, end - begin);
        if (std::none_of(raw.begin(), raw.end(),
                         [](char c) { return (c >= 'A' && c <= 'Z') || c == '\0'; }))
            return raw;
        std::string out;
        for (char c : raw) {
            if (c == '\0') out += "\xef\xbf\xbd";
            else out += lower(c);
        }
        return keep(std::move(out));
    }

    // A value with its character references decoded; before that, as the
    // page's characters are read, a line break is one "\n" and NUL is U+FFFD.
    std::string_view attribute_value(std::size_t begin, std::size_t end) {
        const std::string_view raw = page_.substr(begin, end - begin);
        steps_ += raw.size();
        if (std::none_of(raw.begin(), raw.end(),
                         [](char c) { return c == '&' || c == '\r' || c == '\0'; }))
            return raw;
        std::string read;
        read.reserve(raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\0') read += "\xef\xbf\xbd";
            else if (raw[k] != '\r') read += raw[k];
            else if (k + 1 == raw.size() || raw[k + 1] != '\n') read += '\n';
        }
        return keep(unescape(read, true, steps_));
    }

    // Whether a long tag had the name among those it held lately, so that a
    // tag repeating a few names keeps each once, not as many times as it says
    // it; what this misses, drop_repeated does. A long tag's names are hashed
    // here, once each, into hashes_. The table is not cleared for each long
    // tag, which would cost more than a short one reads: a slot counts only
    // when the tag's number is on it.
    bool seen_lately(std::string_view name) {
        const std::size_t place = attributes_.size();
        if (place < FEW_ATTRIBUTES) return false;
        if (hashes_.empty()) {
            if (++long_tag_ == 0) {  // once in four thousand million long tags
                lately_.fill({});
                long_tag_ = 1;
            }
            for (std::size_t k = 0; k < place; ++k) {
                steps_ += attributes_[k].first.size();
                hashes_.push_back(std::hash<std::string_view>{}(attributes_[k].first));
                lately_[hashes_[k] % lately_.size()] = {
                    hashes_[k], static_cast<std::uint32_t>(k + 1), long_tag_};
            }
        }
        steps_ += name.size();
        const std::size_t hash = std::hash<std::string_view>{}(name);
        Lately& slot = lately_[hash % lately_.size()];
        if (slot.tag == long_tag_ && slot.hash == hash && attributes_[slot.place - 1].first == name)
            return true;
        slot = {hash, static_cast<std::uint32_t>(place + 1), long_tag_};
        hashes_.push_back(hash);
        return false;
    }

    // Drops each attribute whose name came earlier in the tag. A long tag's
    // names are hashed and spread by their hash over buckets small enough
    // for the processor's cache, each keeping the tag's order; within one,
    // a table of the names seen tells the repeated ones.
    void drop_repeated() {
        const std::size_t n = attributes_.size();
        std::size_t kept = 0;
        if (n <= FEW_ATTRIBUTES) {
            for (std::size_t k = 0; k < n; ++k) {
                steps_ += kept;
                const auto first = attributes_.begin();
                if (std::none_of(
                        first, first + static_cast<std::ptrdiff_t>(kept),
                        [&](const Attribute& a) { return a.first == attributes_[k].first; }))
                    attributes_[kept++] = attributes_[k];
            }
            attributes_.resize(kept);
            return;
        }
        const unsigned bits = std::bit_width(std::max<std::size_t>(n / BUCKET, 1) - 1);
        const auto bucket_of = [bits](std::size_t hash) {
            return bits == 0 ? 0 : hash >> (64 - bits);
        };
        std::vector<std::size_t>& starts = starts_;
        starts.assign((std::size_t{1} << bits) + 1, 0);
        for (std::size_t k = 0; k < n; ++k) ++starts[bucket_of(hashes_[k]) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        // Each bucket holds its names' hashes beside their places, so that
        // going through it reads the tag's attributes only where hashes meet.
        by_bucket_.resize(n);
        next_.assign(starts.begin(), starts.end() - 1);
        for (std::size_t k = 0; k < n; ++k)
            by_bucket_[next_[bucket_of(hashes_[k])]++] = {hashes_[k],
                                                          static_cast<std::uint32_t>(k)};
        repeated_.assign(n, false);
        steps_ += 4 * n + 3 * starts.size();
        bool any = false;
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            const std::span<const Named> bucket(by_bucket_.data() + starts[b],
                                                starts[b + 1] - starts[b]);
            // Places in the bucket plus one, 0 for an empty slot.
            table_.assign(std::bit_ceil(2 * bucket.size() + 1), 0);
            steps_ += table_.size();
            const std::size_t mask = table_.size() - 1;
            for (std::size_t j = 0; j < bucket.size(); ++j) {
                const Named& name = bucket[j];
                std::size_t slot = name.hash & mask;
                for (; table_[slot] != 0; slot = (slot + 1) & mask) {
                    ++steps_;
                    const Named& other = bucket[table_[slot] - 1];
                    if (other.hash == name.hash &&
                        attributes_[other.place].first == attributes_[name.place].first) {
                        repeated_[name.place] = any = true;
                        break;
                    }
                }
                if (!repeated_[name.place]) table_[slot] = static_cast<std::uint32_t>(j + 1);
            }
        }
        if (!any) return;
        for (std::size_t k = 0; k < n; ++k)
            if (!repeated_[k]) attributes_[kept++] = attributes_[k];
        attributes_.resize(kept);
    }

    std::optional<std::string_view> attribute(std::string_view name) const {
        for (const auto& [n, v] : attributes_)
            if (n == name) return v.value_or("");
        return std::nullopt;
    }
    bool has(std::string_view name) const { return attribute(name).has_value(); }

    // ---- What the tag does to the tokenizer ----

    void started(std::string_view name, bool self_closing) {
        if (foreign()) {
            const bool breaks_out = name == "font" ? has("color") || has("face") || has("size")
                                                   : among(BREAKOUT, name).has_value();
            if (!breaks_out) return foreign_element(name, self_closing);
            leave_foreign();
        }
        if (name == "svg" || name == "math") {
            const bool svg = name == "svg";
            if (!self_closing) open_frame(svg ? Ns::SVG : Ns::MATH, svg ? "svg" : "math");
            return;
        }
        // Straight in a MathML text point these two are MathML elements.
        const std::size_t top = frames_.size() - 1;
        if ((name == "mglyph" || name == "malignmark") && top > 0 && holds_nothing(top) &&
            among(MATH_TEXT_POINTS, frames_[top].root)) {
            if (!self_closing) open_frame(Ns::MATH, name == "mglyph" ? "mglyph" : "malignmark");
            return;
        }
        const std::uint32_t kind = tag_.kind;
        if (kind & (CLOSES_P | LI | DD_DT | HEADING | CLOSES_OPTION | BUTTON | CELL | ROW | SECTION |
                    CAPTION | LIKE_CLOSED))
            implied_ends(kind);
        // An HTML element that is not void stays open whether or not its tag
        // closes itself, and so does a raw-text one. The page's html, head and
        // body are open throughout: their end tags close nothing.
        if (!(kind & UNKEPT)) push();
        if (kind & RAW_TEXT)
            for (const RawElement& raw : RAW_ELEMENTS)
                if (name == raw.name) {
                    content_ = raw.content;
                    raw_name_ = raw.name;
                    return;
                }
    }

    // The ends the tree builder implies at an HTML start tag of the given
    // kind, in the top frame, among the elements it remembers: an open li
    // closed by the next li, dd or dt by either, a p by a block, a heading
    // just opened by the next, an option just opened by the next option or
    // optgroup, a button by the next, a table's cell, row or section by the
    // next of its own or a larger kind, and an a or nobr by the next of its
    // name where no block lies between (with one between, the tree builder
    // moves elements about, and the element is left open).
    void implied_ends(std::uint32_t kind) {
        const std::size_t top = frames_.size() - 1;
        const auto close = [&](std::optional<std::size_t> k) {
            if (k) close_from(top, *k);
        };
        if (kind & LI) close(innermost(top, LI, LIST_STOP & ~LI));
        if (kind & DD_DT) close(innermost(top, DD_DT, LIST_STOP & ~DD_DT));
        if (kind & CLOSES_P) close(innermost(top, P, SCOPE | BUTTON));
        if (kind & HEADING) close(innermost(top, HEADING, ~HEADING, 1));
        if (kind & CLOSES_OPTION) close(innermost(top, OPTION, ~OPTION, 1));
        if (kind & BUTTON) close(innermost(top, BUTTON, SCOPE));
        if (kind & LIKE_CLOSED) {
            if (const std::optional<std::size_t> k = find(top)) {
                const std::optional<std::size_t> block = innermost(top, LIST_STOP | CLOSES_P, 0);
                if (!block || *block < *k) close_from(top, *k);
            }
        }
        if (kind & CELL) close(outermost(top, CELL | CAPTION, ROW | SECTION | TABLE | TEMPLATE));
        if (kind & ROW) close(outermost(top, CELL | ROW | CAPTION, SECTION | TABLE | TEMPLATE));
        if (kind & (SECTION | CAPTION))
            close(outermost(top, CELL | ROW | SECTION | CAPTION, TABLE | TEMPLATE));
    }

    void foreign_element(std::string_view name, bool self_closing) {
        if (self_closing) return;
        const Frame& top = frames_.back();
        if (top.ns == Ns::SVG) {
            if (const auto point = among(SVG_HTML_POINTS, name))
                return open_frame(Ns::HTML, *point);
        } else if (const auto point = among(MATH_TEXT_POINTS, name)) {
            return open_frame(Ns::HTML, *point);
        } else if (name == ANNOTATION_XML) {
            const std::string_view encoding = attribute("encoding").value_or("");
            if (same_ascii(encoding, "text/html") || same_ascii(encoding, "application/xhtml+xml"))
                return open_frame(Ns::HTML, ANNOTATION_XML);
        } else if (name == "svg" && elements_.size() > top.begin) {
            // In MathML's annotation-xml, SVG is SVG again.
            const Element& current = elements_.back();
            steps_ += current.size;
            if (same_name(page_.substr(current.at, current.size), ANNOTATION_XML))
                return open_frame(Ns::SVG, "svg");
        }
        push();
    }

    // An end tag walks the open elements from the innermost as the tree
    // builder's does, over those the frames remember: SVG and MathML
    // elements, and an integration point that holds no HTML element with the
    // SVG or MathML around it, out to the first HTML element, which takes
    // the end tag as HTML would. Its walk over HTML elements, which stops at
    // a table cell or a block that the end tag does not name, is not made:
    // the end tag of any HTML element that is open in the frame closes it
    // and all in it, but for body's and html's, which close nothing, and, in
    // SVG or MathML, form's, which leaves what the form holds open. Beyond
    // the frame, where SVG or MathML lies between, only a table's end tags
    // and template's reach, as the tree builder's table and template rules
    // look past them.
    void ended(std::string_view name) {
        if (foreign()) return foreign_ended(name);
        const std::size_t top = frames_.size() - 1;
        if (const Open open = find_open(top)) return close_open(top, open);
        if (top > 0 && holds_nothing(top)) return ended_at_point(top, name);
        table_end(top, true);
    }

    void foreign_ended(std::string_view name) {
        // Ends the foreign content as an HTML start tag that breaks out does.
        if (name == "p" || name == "br") {
            leave_foreign();
            const std::size_t top = frames_.size() - 1;
            if (const auto k = find(top)) close_from(top, *k);
            return;
        }
        // Foreign frames lie on one another only as SVG in MathML.
        std::size_t f = frames_.size() - 1;
        for (; frames_[f].ns != Ns::HTML; --f) {
            if (const Open open = find_open(f)) return close_open(f, open);
            if (name == frames_[f].root) return cut(f);
        }
        if (f > 0 && holds_nothing(f)) return ended_at_point(f, name);
        if (name == "form") return;
        if (const Open open = find_open(f)) return close_open(f, open);
        table_end(f, true);
    }

    // An end tag that meets the integration point of frame f, which holds no
    // HTML element: the point, the SVG or MathML around it and each empty
    // point further out, as far as the first HTML element, or POINTS_WALKED
    // points. The first HTML element takes the end tag while the point is
    // still the current element, so only a table's end tags and template's,
    // whose rules look past it, close anything there.
    void ended_at_point(std::size_t f, std::string_view name) {
        for (std::size_t walked = 0; walked < POINTS_WALKED; ++walked) {
            ++steps_;
            if (name == frames_[f].root) return cut(f);
            std::size_t g = f - 1;
            for (; frames_[g].ns != Ns::HTML; --g) {
                if (const Open open = find_open(g)) return close_open(g, open);
                if (name == frames_[g].root) return cut(g);
            }
            if (g == 0 || !holds_nothing(g)) return table_end(g, false);
            f = g;
        }
    }

    // The end tag of a table's part or of a template, met in HTML frame f,
    // reaching out over the SVG or MathML around f to the table the frames
    // below hold: the innermost remembered element that is part of a table
    // tells the tree builder's insertion mode (a cell, a row, a section, a
    // caption, a table), and the end tag closes what it names only where
    // that mode looks for it: "</td>" in a cell, "</tr>" in a cell or row,
    // "</table>" in any. A template's end tag closes the innermost template
    // open. looked says the end tag was looked for in f already.
    void table_end(std::size_t f, bool looked) {
        if (!(tag_.kind & TABULAR)) return;
        ++steps_;
        const bool own = (frames_[f].kinds & TABULAR) != 0;
        if (own && looked) return;  // what f holds decides, and the end tag closed none of it
        const std::size_t b = own ? f : frames_[f].tables_below;
        if (b == NO_FRAME) return;
        if (tag_.kind & TEMPLATE) {
            if (const auto k = find(b)) close_from(b, *k);
            return;
        }
        const auto rank = [](std::uint32_t kind) {
            return kind & CELL ? 0 : kind & ROW ? 1 : kind & (SECTION | CAPTION) ? 2 : kind & TABLE ? 3 : 4;
        };
        const std::size_t end = end_of(b);
        const std::size_t begin = std::max(frames_[b].begin, end - std::min(end, REMEMBERED));
        bool mode_known = false;
        for (std::size_t k = end; k-- > begin;) {
            const Element& e = elements_[k];
            ++steps_;
            if (!(e.kind & TABULAR)) continue;
            if (!mode_known && rank(tag_.kind) < rank(e.kind)) return;
            mode_known = true;
            if (e.hash == tag_.hash) {
                steps_ += e.size;
                if (same_name(page_.substr(e.at, e.size), tag_.name)) return close_from(b, k);
            }
            if (e.kind & (TABLE | TEMPLATE)) return;
        }
    }

    // ---- Open elements ----

    void open_frame(Ns ns, std::string_view root) {
        const std::size_t top = frames_.size() - 1;
        const std::size_t below = frames_[top].ns == Ns::HTML && (frames_[top].kinds & TABULAR)
                                      ? top
                                      : frames_[top].tables_below;
        frames_.push_back({ns, root, elements_.size()});
        Frame& frame = frames_.back();
        frame.tables_below = below;
        frame.deep_below = deep_.size();
        frame.counted_below = counted_.size();
    }

    std::size_t end_of(std::size_t f) const {
        return f + 1 < frames_.size() ? frames_[f + 1].begin : elements_.size();
    }
    bool holds_nothing(std::size_t f) const {
        return end_of(f) == frames_[f].begin && frames_[f].forgotten == 0;
    }

    // The tag's element opens in the top frame.
    void push() {
        Frame& top = frames_.back();
        if (elements_.size() - top.begin == 2 * REMEMBERED) {
            const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(top.begin);
            forget(top, std::span<const Element>(&*first, REMEMBERED));
            elements_.erase(first, first + REMEMBERED);
            top.forgotten += REMEMBERED;
            bits_again(frames_.size() - 1);
        }
        const std::uint32_t kind = top.ns == Ns::HTML ? tag_.kind : 0;
        elements_.push_back({tag_.at, tag_.size, tag_.hash, kind, tag_.number});
        top.bits |= bit_of(tag_.hash);
        top.kinds |= kind;
        if (kind & STOPS) ++top.stops;
        ++steps_;
    }

    void bits_again(std::size_t f) {
        Frame& frame = frames_[f];
        frame.bits = 0;
        frame.kinds = 0;
        for (std::size_t k = frame.begin; k < end_of(f); ++k) {
            frame.bits |= bit_of(elements_[k].hash);
            frame.kinds |= elements_[k].kind;
        }
        steps_ += end_of(f) - frame.begin;
    }

    // The place of frame f's innermost element of the tag's name, among the
    // remembered, or among those the frame holds past them.
    std::optional<std::size_t> find(std::size_t f, bool past_remembered = false) {
        ++steps_;
        if ((frames_[f].bits & bit_of(tag_.hash)) == 0) return std::nullopt;
        const std::size_t end = end_of(f);
        const std::size_t inner = std::max(frames_[f].begin, end - std::min(end, REMEMBERED));
        const std::size_t begin = past_remembered ? frames_[f].begin : inner;
        for (std::size_t k = past_remembered ? inner : end; k-- > begin;) {
            const Element& e = elements_[k];
            ++steps_;
            if (e.hash != tag_.hash) continue;
            steps_ += e.size;
            if (same_name(page_.substr(e.at, e.size), tag_.name)) return k;
        }
        return std::nullopt;
    }

    // Frame f's forgotten elements are given more, the outermost first.
    void forget(Frame& frame, std::span<const Element> elements) {
        if (frame.deep == NO_FRAME) {
            frame.deep = deep_.size();
            deep_.emplace_back();
        }
        Deep& deep = deep_[frame.deep];
        for (const Element& e : elements) {
            if (deep.size == DEEP_KEPT) {
                const std::uint8_t outermost = deep.kept[deep.first];
                --deep.kept_of[outermost];
                if (deep.counted == NO_FRAME) {
                    deep.counted = counted_.size();
                    counted_.emplace_back();
                }
                // Number 0, which no name has, counts the special ones.
                for (const std::uint8_t n : {outermost, std::uint8_t{0}}) {
                    if (n == 0 && !(kind_of(outermost) & SPECIAL)) break;
                    Counted& c = counted(deep, n);
                    if (c.count++ == 0) c.outermost = deep.height;
                    c.innermost = deep.height;
                }
                ++deep.height;
                deep.first = (deep.first + 1) % DEEP_KEPT;
                --deep.size;
                ++deep.moved;
            }
            const std::size_t place = deep.moved + deep.size;
            deep.kept[(deep.first + deep.size++) % DEEP_KEPT] = e.number;
            ++deep.kept_of[e.number];
            deep.before[place % DEEP_KEPT] = deep.innermost_of[e.number];
            deep.innermost_of[e.number] = static_cast<std::uint32_t>(place + 1);
            if (e.kind & SPECIAL) {
                deep.special_before[place % DEEP_KEPT] = deep.innermost_special;
                deep.innermost_special = static_cast<std::uint32_t>(place + 1);
            }
        }
        steps_ += elements.size();
    }

    // What is counted of a number, after the counted an end tag closed.
    // Of the special ones, some may lie anywhere below the end tag's cut.
    Counted& counted(const Deep& deep, std::uint8_t number) {
        Counted& c = counted_[deep.counted][number];
        if (c.count == 0 || c.innermost < deep.height) return c;
        if (c.outermost >= deep.height) c.count = 0;
        else if (number == 0) c.innermost = deep.height - 1;
        else c = {1, c.outermost, c.outermost};
        return c;
    }

    // Where an end tag finds the innermost open element of its name in
    // frame f: among the elements the frame holds, or at the given place
    // from the innermost of the forgotten kept, or among the counted.
    struct Open {
        enum { NONE, HELD, KEPT, COUNTED } where = NONE;
        std::size_t place = 0;
        explicit operator bool() const { return where != NONE; }
    };

    // The end tag's element in frame f, looked for among the remembered
    // elements, and where nothing between can stop the tree builder's look
    // for it, among all the elements the frame holds, then among its kept
    // and its counted: in SVG and MathML; in HTML, for a block's end tag
    // when no element of a scope's end or formatting element is open in
    // the frame, and for an end tag of no special or formatting element
    // when none of those is open either, the frame holds no special element
    // at all and none is kept or counted between. A list item's, a
    // paragraph's, a heading's and a formatting element's end tags look
    // only among the remembered.
    Open find_open(std::size_t f) {
        if (const auto k = find(f)) return {Open::HELD, *k};
        const Frame& frame = frames_[f];
        constexpr std::uint32_t NOT_BLOCK = TABULAR | SCOPE | LI | DD_DT | P | HEADING | BUTTON | RAW_TEXT;
        const bool html = frame.ns == Ns::HTML;
        const bool block = html && (tag_.kind & SPECIAL) && !(tag_.kind & NOT_BLOCK) &&
                           tag_.name != "form" && frame.stops == 0;
        const bool ordinary = html && !(tag_.kind & (SPECIAL | FORMATTING)) && frame.stops == 0 &&
                              !(frame.kinds & SPECIAL);
        if ((html && !block && !ordinary) ||
            (end_of(f) - frame.begin <= REMEMBERED && frame.forgotten == 0))
            return {};
        if (const auto k = find(f, true)) return {Open::HELD, *k};
        if (frame.deep == NO_FRAME) return {};
        Deep& deep = deep_[frame.deep];
        ++steps_;
        if (deep.kept_of[tag_.number] != 0) {
            // Each kept one over it is closed with it.
            const std::size_t place = deep.moved + deep.size - deep.innermost_of[tag_.number];
            if (ordinary && deep.innermost_of[tag_.number] < deep.innermost_special) return {};
            return {Open::KEPT, place};
        }
        if (deep.counted == NO_FRAME || counted(deep, tag_.number).count == 0) return {};
        if (ordinary) {
            const Counted& special = counted(deep, 0);
            if (deep.innermost_special > deep.moved ||
                (special.count != 0 && special.innermost > counted_[deep.counted][tag_.number].innermost))
                return {};
        }
        return {Open::COUNTED};
    }

    // Closes the element an end tag found in frame f, what is in it, and
    // the frames above.
    void close_open(std::size_t f, Open open) {
        if (open.where == Open::HELD) return close_from(f, open.place);
        close_from(f, frames_[f].begin);
        Frame& frame = frames_[f];
        Deep& deep = deep_[frame.deep];
        const std::size_t kept_closed = open.where == Open::KEPT ? open.place + 1 : deep.size;
        // In HTML none that stops a block's end tag is among them.
        for (std::size_t k = 0; k < kept_closed; ++k) {
            const std::size_t place = deep.moved + --deep.size;
            const std::uint8_t number = deep.kept[(deep.first + deep.size) % DEEP_KEPT];
            --deep.kept_of[number];
            deep.innermost_of[number] = deep.before[place % DEEP_KEPT];
            if (deep.innermost_special == place + 1)
                deep.innermost_special = deep.special_before[place % DEEP_KEPT];
        }
        steps_ += kept_closed;
        if (open.where == Open::COUNTED) {
            Counted& c = counted_[deep.counted][tag_.number];
            const bool one_on_another = c.innermost - c.outermost + 1 == c.count;
            deep.height = c.innermost;
            --c.count;
            if (c.count != 0 && one_on_another) --c.innermost;
            else if (c.count != 0) c = {1, c.outermost, c.outermost};
        }
        frame.forgotten = deep.size + deep.height;
    }

    // The place of frame f's innermost remembered element of a kind among
    // target, looked for among the innermost within, up to the first of a
    // kind among stop.
    std::optional<std::size_t> innermost(std::size_t f, std::uint32_t target, std::uint32_t stop,
                                         std::size_t within = REMEMBERED) {
        ++steps_;
        if ((frames_[f].kinds & target) == 0) return std::nullopt;
        const std::size_t end = end_of(f);
        const std::size_t begin = std::max(frames_[f].begin, end - std::min(end - frames_[f].begin, within));
        for (std::size_t k = end; k-- > begin;) {
            const std::uint32_t kind = elements_[k].kind;
            ++steps_;
            if (kind & target) return k;
            if (kind & stop) return std::nullopt;
        }
        return std::nullopt;
    }

    // The same, the outermost of those before the first of a kind among stop.
    std::optional<std::size_t> outermost(std::size_t f, std::uint32_t target, std::uint32_t stop) {
        ++steps_;
        if ((frames_[f].kinds & target) == 0) return std::nullopt;
        const std::size_t end = end_of(f);
        const std::size_t begin = std::max(frames_[f].begin, end - std::min(end, REMEMBERED));
        std::optional<std::size_t> found;
        for (std::size_t k = end; k-- > begin;) {
            const std::uint32_t kind = elements_[k].kind;
            ++steps_;
            if (kind & stop) break;
            if (kind & target) found = k;
        }
        return found;
    }

    // Closes the element at place k of frame f, what is in it, and the frames
    // above.
    void close_from(std::size_t f, std::size_t k) {
        cut(f + 1);
        Frame& frame = frames_[f];
        if (frame.stops != 0) {
            if (tag_.kind & (TABULAR | SCOPE)) {
                for (std::size_t j = k; j < elements_.size(); ++j)
                    if (elements_[j].kind & STOPS) --frame.stops;
            } else if (k < elements_.size() && (elements_[k].kind & STOPS) && elements_[k].hash == tag_.hash) {
                --frame.stops;
            }
        }
        steps_ += elements_.size() - k;
        elements_.resize(k);
        bits_again(f);
    }

    void leave_foreign() {
        while (foreign()) cut(frames_.size() - 1);
    }

    // Drops frame f and those above it.
    void cut(std::size_t f) {
        if (f >= frames_.size()) return;
        elements_.resize(frames_[f].begin);
        deep_.resize(frames_[f].deep_below);
        counted_.resize(frames_[f].counted_below);
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(f), frames_.end());
    }

    // ---- Raw text ----

    // Where the text of a title, style and the like ends: at "</" and its
    // own name, then white space, "/" or ">".
    std::size_t raw_end() {
        std::size_t i = pos_;
        for (; (i = page_.find("</", i)) != std::string_view::npos; ++i) {
            const std::size_t after = i + 2 + raw_name_.size();
            steps_ += raw_name_.size();
            if (same_ascii(page_.substr(i + 2, raw_name_.size()), raw_name_) &&
                after < page_.size() && is(page_[after], ENDS_NAME))
                break;
        }
        const std::size_t end = i == std::string_view::npos ? page_.size() : i;
        steps_ += end - pos_;
        return end;
    }

    // Where a script's text ends: at "</script" outside the comment-like
    // runs in which a nested "<script" hides it.
    std::size_t script_end() {
        enum S {
            DATA,
            LT,
            END_OPEN,
            END_NAME,
            ESC_START,
            ESC_START_DASH,
            ESCAPED,
            ESC_DASH,
            ESC_DASH_DASH,
            ESC_LT,
            DBL_START,
            DBL,
            DBL_DASH,
            DBL_DASH_DASH,
            DBL_LT,
            DBL_END
        };
        S s = DATA;
        S outside = DATA;  // where a "</" that is no "</script" goes back to
        std::size_t tag_at = 0;
        std::array<char, 6> buffer{};
        std::size_t len = 0;
        auto is_script = [&] { return len == 6 && std::string_view(buffer.data(), 6) == "script"; };
        auto add = [&](char c) {
            if (len < buffer.size()) buffer[len] = lower(c);
            ++len;
        };
        const std::size_t n = page_.size();
        std::size_t i = pos_;
        // Each character is looked at once, and once more where a state
        // hands it on to the next.
        auto done = [&](std::size_t end) {
            steps_ += 2 * (i - pos_);
            return end;
        };
        for (; i < n; ++i) {
            const char c = page_[i];
            const bool end_of_name = is(c, ENDS_NAME);
            switch (s) {
                case DATA:
                    if (c == '<') {
                        s = LT, tag_at = i;
                    } else {
                        const void* lt = std::memchr(page_.data() + i, '<', n - i);
                        if (!lt) return done(i = n);
                        i = static_cast<std::size_t>(static_cast<const char*>(lt) - page_.data()) -
                            1;
                    }
                    break;
                case LT:
                    if (c == '/') s = END_OPEN, outside = DATA, len = 0;
                    else if (c == '!') s = ESC_START;
                    else s = DATA, --i;
                    break;
                case END_OPEN: s = alpha(c) ? END_NAME : outside, --i; break;
                case END_NAME:
                    if (end_of_name && is_script()) return done(tag_at);
                    if (alpha(c)) add(c);
                    else s = outside, --i;
                    break;
                case ESC_START:
                    if (c == '-') s = ESC_START_DASH;
                    else s = DATA, --i;
                    break;
                case ESC_START_DASH:
                    if (c == '-') s = ESC_DASH_DASH;
                    else s = DATA, --i;
                    break;
                case ESCAPED:
                    if (c == '-') s = ESC_DASH;
                    else if (c == '<') s = ESC_LT, tag_at = i;
                    break;
                case ESC_DASH:
                    if (c == '-') s = ESC_DASH_DASH;
                    else if (c == '<') s = ESC_LT, tag_at = i;
                    else s = ESCAPED;
                    break;
                case ESC_DASH_DASH:
                    if (c == '<') s = ESC_LT, tag_at = i;
                    else if (c == '>') s = DATA;
                    else if (c != '-') s = ESCAPED;
                    break;
                case ESC_LT:
                    if (c == '/') s = END_OPEN, outside = ESCAPED, len = 0;
                    else if (alpha(c)) s = DBL_START, len = 0, --i;
                    else s = ESCAPED, --i;
                    break;
                case DBL_START:
                    if (end_of_name) s = is_script() ? DBL : ESCAPED;
                    else if (alpha(c)) add(c);
                    else s = ESCAPED, --i;
                    break;
                case DBL:
                    if (c == '-') s = DBL_DASH;
                    else if (c == '<') s = DBL_LT;
                    break;
                case DBL_DASH: s = c == '-' ? DBL_DASH_DASH : c == '<' ? DBL_LT : DBL; break;
                case DBL_DASH_DASH:
                    if (c == '<') s = DBL_LT;
                    else if (c == '>') s = DATA;
                    else if (c != '-') s = DBL;
                    break;
                case DBL_LT:
                    if (c == '/') s = DBL_END, len = 0;
                    else s = DBL, --i;
                    break;
                case DBL_END:
                    if (end_of_name) s = is_script() ? ESCAPED : DBL;
                    else if (alpha(c)) add(c);
                    else s = DBL, --i;
                    break;
            }
        }
        return done(n);
    }

    std::string_view page_;
    const OnStartTag& on_tag_;
    std::optional<Clock::time_point> deadline_;
    std::size_t pos_ = 0;
    std::uint64_t steps_ = 0, next_check_ = 0;

    Content content_ = Content::MARKUP;
    std::string_view raw_name_;  // the raw-text element whose end tag ends content_
    std::vector<Frame> frames_;  // the page's at the bottom
    std::vector<Element> elements_;  // open in the frames, each frame's above the one below
    std::vector<Deep> deep_;  // the frames' forgotten elements, each frame's above the one below
    std::vector<std::array<Counted, NAME_NUMBERS>> counted_;  // the same, of those counted

    // The name of the tag being read: where the page writes it, in lower
    // case, and its hash.
    struct {
        std::size_t at = 0, size = 0;
        std::string_view name;
        std::size_t hash = 0;
        std::uint32_t kind = 0;  // as an HTML element
        std::uint8_t number = 0;
    } tag_;

    // The tag being read: its attributes, the texts decoded for them, and
    // what it knows of a long tag's names.
    Attributes attributes_;
    std::deque<std::string> decoded_;
    struct Lately {
        std::size_t hash = 0;
        std::uint32_t place = 0;  // in attributes_, plus one
        std::uint32_t tag = 0;    // the long tag that wrote it, 0 for none
    };
    std::array<Lately, 1024> lately_{};
    std::uint32_t long_tag_ = 0;
    std::vector<std::size_t> hashes_;  // of a long tag's names, in its order
    // drop_repeated's tables, kept from one long tag to the next.
    struct Named {
        std::size_t hash;
        std::uint32_t place;
    };
    std::vector<std::size_t> starts_, next_;
    std::vector<Named> by_bucket_;
    std::vector<bool> repeated_;
    std::vector<std::uint32_t> table_;
};

}  // namespace

Reading start_tags(std::string_view page, const OnStartTag& on_tag,
                   std::optional<Clock::time_point> deadline) {
    return Tokenizer(page, on_tag, deadline).run();
}

}  // namespace temdix::html
