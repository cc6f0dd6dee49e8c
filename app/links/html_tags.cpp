// The start tags of a page, read in one pass by the states of an HTML5
// tokenizer. The tree builder steers such a tokenizer in two ways: the start
// tag of a raw-text element makes what follows text up to its end tag, and in
// SVG and MathML content that does not happen while CDATA sections are text.
// Both are decided here from the tags alone, SVG and MathML followed by their
// own start and end tags, so nothing walks a list of open elements and each
// byte of the page is looked at a bounded number of times.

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

enum class Ns : std::uint8_t { HTML, SVG, MATH };

// Content in one namespace inside another: SVG or MathML in HTML, or HTML
// in one of their points. It is opened by an element of the root's name and
// closed by as many end tags of that name as such elements opened in it. The
// root names are the constants of this file, never views of the page.
struct Frame {
    Ns ns;
    std::string_view root;
    std::uint32_t open = 1;
    // MathML's annotation-xml was the last element opened, and is open: an
    // "svg" in it is SVG again.
    bool in_annotation = false;
};

class Tokenizer {
  public:
    Tokenizer(std::string_view page, const OnStartTag& on_tag,
              std::optional<Clock::time_point> deadline)
        : page_(page), on_tag_(on_tag), deadline_(deadline) {}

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

    bool foreign() const { return !frames_.empty() && frames_.back().ns != Ns::HTML; }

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
        if (page_.substr(from, 7) == "[CDATA[" && foreign()) return past(from + 7, "]]>");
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
            while (foreign()) frames_.pop_back();
        }
        if (name == "svg" || name == "math") {
            const bool svg = name == "svg";
            if (!self_closing) frames_.push_back({svg ? Ns::SVG : Ns::MATH, svg ? "svg" : "math"});
            return;
        }
        // An HTML element that is not void stays open whether or not its tag
        // closes itself, and so does a raw-text one.
        if (!frames_.empty() && name == frames_.back().root) ++frames_.back().open;
        for (const RawElement& raw : RAW_ELEMENTS)
            if (name == raw.name) {
                content_ = raw.content;
                raw_name_ = raw.name;
                return;
            }
    }

    void foreign_element(std::string_view name, bool self_closing) {
        if (self_closing) return;
        Frame& top = frames_.back();
        const bool in_annotation = std::exchange(top.in_annotation, false);
        if (name == top.root) {
            ++top.open;
        } else if (top.ns == Ns::SVG) {
            if (const auto point = among(SVG_HTML_POINTS, name))
                frames_.push_back({Ns::HTML, *point});
        } else if (const auto point = among(MATH_TEXT_POINTS, name)) {
            frames_.push_back({Ns::HTML, *point});
        } else if (name == ANNOTATION_XML) {
            const std::string_view encoding = attribute("encoding").value_or("");
            const bool html = same_ascii(encoding, "text/html") ||
                              same_ascii(encoding, "application/xhtml+xml");
            top.in_annotation = !html;
            if (html) frames_.push_back({Ns::HTML, ANNOTATION_XML});
        } else if (name == "svg" && in_annotation) {
            frames_.push_back({Ns::SVG, "svg"});
        }
    }

    void ended(std::string_view name) {
        if (frames_.empty()) return;
        Frame& top = frames_.back();
        top.in_annotation = false;
        if (name == top.root) {
            if (--top.open == 0) frames_.pop_back();
        } else if (top.ns != Ns::HTML) {
            // Most likely the end of the HTML element that holds an SVG or
            // MathML element left open: the tree builder would close both.
            if (among(BREAKOUT, name))
                while (foreign()) frames_.pop_back();
        } else if (frames_.size() > 1 && name == frames_[frames_.size() - 2].root) {
            // The end of the foreign element around an HTML point closes both.
            frames_.pop_back();
            if (--frames_.back().open == 0) frames_.pop_back();
        }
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
    std::vector<Frame> frames_;  // empty in plain HTML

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
