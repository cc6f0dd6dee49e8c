// What a page costs the HTML parser. The page is tokenized as the parser's
// tokenizer does it, and each token goes through a tree builder that keeps
// no tree: only the stack of open elements and the list of active formatting
// elements, changed as the parser changes them, with every walk over them
// counted. The parser is gumbo, which follows the HTML5 tree construction
// rules; where it departs from them (each place says so), this follows gumbo.

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/links/html.hpp"

namespace temdix::html {
namespace {

// ---- Tags ----

// The parser's own tag names, sorted; any other name is the one unknown tag,
// and the parser takes every unknown tag for the same one ("</x>" closes an
// open "<y>").
constexpr std::array<std::string_view, 150> NAMES{
    "a", "abbr", "acronym", "address", "annotation-xml", "applet", "area", "article", "aside",
    "audio", "b", "base", "basefont", "bdi", "bdo", "bgsound", "big", "blink", "blockquote",
    "body", "br", "button", "canvas", "caption", "center", "cite", "code", "col", "colgroup",
    "data", "datalist", "dd", "del", "desc", "details", "dfn", "dir", "div", "dl", "dt", "em",
    "embed", "fieldset", "figcaption", "figure", "font", "footer", "foreignobject", "form",
    "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr",
    "html", "i", "iframe", "image", "img", "input", "ins", "isindex", "kbd", "keygen", "label",
    "legend", "li", "link", "listing", "main", "malignmark", "map", "mark", "marquee", "math",
    "menu", "menuitem", "meta", "meter", "mglyph", "mi", "mn", "mo", "ms", "mtext", "multicol",
    "nav", "nextid", "nobr", "noembed", "noframes", "noscript", "object", "ol", "optgroup",
    "option", "output", "p", "param", "plaintext", "pre", "progress", "q", "rb", "rp", "rt", "rtc",
    "ruby", "s", "samp", "script", "section", "select", "small", "source", "spacer", "span",
    "strike", "strong", "style", "sub", "summary", "sup", "svg", "table", "tbody", "td",
    "template", "textarea", "tfoot", "th", "thead", "time", "title", "tr", "track", "tt", "u",
    "ul", "var", "video", "wbr", "xmp"};

// The values follow NAMES in the same order, so a tag's value is its place in NAMES, and UNKNOWN
// comes right after the last name. tag_of depends on this when it turns a place found by binary
// search into a Tag.
enum Tag : std::uint8_t {
    A, ABBR, ACRONYM, ADDRESS, ANNOTATION_XML, APPLET, AREA, ARTICLE, ASIDE, AUDIO, B, BASE,
    BASEFONT, BDI, BDO, BGSOUND, BIG, BLINK, BLOCKQUOTE, BODY, BR, BUTTON, CANVAS, CAPTION, CENTER,
    CITE, CODE, COL, COLGROUP, DATA, DATALIST, DD, DEL, DESC, DETAILS, DFN, DIR, DIV, DL, DT, EM,
    EMBED, FIELDSET, FIGCAPTION, FIGURE, FONT, FOOTER, FOREIGNOBJECT, FORM, FRAME, FRAMESET, H1,
    H2, H3, H4, H5, H6, HEAD, HEADER, HGROUP, HR, HTML, I, IFRAME, IMAGE, IMG, INPUT, INS, ISINDEX,
    KBD, KEYGEN, LABEL, LEGEND, LI, LINK, LISTING, MAIN, MALIGNMARK, MAP, MARK, MARQUEE, MATH,
    MENU, MENUITEM, META, METER, MGLYPH, MI, MN, MO, MS, MTEXT, MULTICOL, NAV, NEXTID, NOBR,
    NOEMBED, NOFRAMES, NOSCRIPT, OBJECT, OL, OPTGROUP, OPTION, OUTPUT, P, PARAM, PLAINTEXT, PRE,
    PROGRESS, Q, RB, RP, RT, RTC, RUBY, S, SAMP, SCRIPT, SECTION, SELECT, SMALL, SOURCE, SPACER,
    SPAN, STRIKE, STRONG, STYLE, SUB, SUMMARY, SUP, SVG, TABLE, TBODY, TD, TEMPLATE, TEXTAREA,
    TFOOT, TH, THEAD, TIME, TITLE, TR, TRACK, TT, U, UL, VAR, VIDEO, WBR, XMP, UNKNOWN};

// Counts UNKNOWN as well, so that any Tag, the unknown one included, can index SETS.
constexpr std::size_t TAGS = UNKNOWN + 1;
// Checks only that the two lists have the same length. Their order has to be kept matching by
// hand, since a name moved in NAMES would map to another enumerator without any error.
static_assert(NAMES.size() == UNKNOWN);

// Sets of tags, one bit each.
enum Set : std::uint16_t {
    SPECIAL = 1 << 0,      // an end tag's search for its element stops at these
    SCOPE = 1 << 1,        // "in scope" looks no further down than these
    FORMATTING = 1 << 2,   // kept in the list of active formatting elements
    IMPLIED_END = 1 << 3,  // closed by the start of what cannot be inside them
    BREAKOUT = 1 << 4,     // leave SVG and MathML for HTML
    BLOCK = 1 << 5,        // close an open paragraph and are inserted
    // h1 to h6. A heading's start tag closes a heading that is the current element, and any
    // heading's end tag closes the nearest open heading of any level.
    HEADING = 1 << 6,
    TABLE_PART = 1 << 7,   // ignored outside a table
};

// Built at compile time with one word of bits per tag. A tag can be in several sets: P, for
// example, is SPECIAL, IMPLIED_END, BREAKOUT and BLOCK.
constexpr std::array<std::uint16_t, TAGS> SETS = [] {
    std::array<std::uint16_t, TAGS> s{};
    // ORs the bit in rather than assigning it, so the order of the mark calls below does not
    // matter.
    auto mark = [&s](std::initializer_list<Tag> tags, std::uint16_t set) {
        for (Tag t : tags) s[t] |= set;
    };
    // Used through Element::special: any_other_end stops at these, the li/dd/dt walk stops at
    // them, and the adoption agency takes the first of them above the formatting element as its
    // furthest block.
    mark({ADDRESS, APPLET, AREA, ARTICLE, ASIDE, BASE, BASEFONT, BGSOUND, BLOCKQUOTE, BODY, BR,
          BUTTON, CAPTION, CENTER, COL, COLGROUP, DD, DETAILS, DIR, DIV, DL, DT, EMBED, FIELDSET,
          FIGCAPTION, FIGURE, FOOTER, FORM, FRAME, FRAMESET, H1, H2, H3, H4, H5, H6, HEAD, HEADER,
          HGROUP, HR, HTML, IFRAME, IMG, INPUT, ISINDEX, LI, LINK, LISTING, MARQUEE, MENU,
          MENUITEM, META, NAV, NOEMBED, NOFRAMES, NOSCRIPT, OBJECT, OL, P, PARAM, PLAINTEXT, PRE,
          SCRIPT, SECTION, SELECT, SOURCE, STYLE, SUMMARY, TABLE, TBODY, TD, TEMPLATE, TEXTAREA,
          TFOOT, TH, THEAD, TITLE, TR, TRACK, UL, WBR, XMP},
         SPECIAL);
    // The boundaries of every scope but the table and select ones. HTML is among them, so a plain
    // scope walk stops at the root.
    mark({APPLET, CAPTION, HTML, TABLE, TD, TH, MARQUEE, OBJECT, TEMPLATE}, SCOPE);
    // body_start puts these into the formatting list, body_end sends their end tags to the
    // adoption agency, and the tokenizer builds an attribute signature only for their start tags.
    mark({A, B, BIG, CODE, EM, FONT, I, NOBR, S, SMALL, STRIKE, STRONG, TT, U}, FORMATTING);
    // implied_end_tags keeps popping while the current element is one of these.
    mark({DD, DT, LI, OPTGROUP, OPTION, P, RB, RP, RT, RTC}, IMPLIED_END);
    // In foreign content a start tag of one of these (or a font with color, face or size) pops out
    // of SVG or MathML to HTML or an integration point, and the token is then handled again.
    mark({B, BIG, BLOCKQUOTE, BODY, BR, CENTER, CODE, DD, DIV, DL, DT, EM, EMBED, H1, H2, H3, H4,
          H5, H6, HEAD, HR, I, IMG, LI, LISTING, MENU, META, NOBR, OL, P, PRE, RUBY, S, SMALL,
          SPAN, STRONG, STRIKE, SUB, SUP, TABLE, TT, U, UL, VAR},
         BREAKOUT);
    // The parser closes a paragraph for "main" but, unlike the rules, does not
    // count it special.
    mark({ADDRESS, ARTICLE, ASIDE, BLOCKQUOTE, CENTER, DETAILS, DIR, DIV, DL, FIELDSET, FIGCAPTION,
          FIGURE, FOOTER, HEADER, HGROUP, MAIN, MENU, NAV, OL, P, SECTION, SUMMARY, UL},
         BLOCK);
    // Gives headings their own set, so that body_start and body_end can treat all six levels
    // alike.
    mark({H1, H2, H3, H4, H5, H6}, HEADING);
    // body_start drops start tags of these. head and frame are here too, so in body they are
    // ignored in the same way.
    mark({CAPTION, COL, COLGROUP, FRAME, HEAD, TBODY, TD, TFOOT, TH, THEAD, TR}, TABLE_PART);
    return s;
}();

// Looks up the tag alone. Element::is also requires the HTML namespace, so an SVG "title" does not
// count as HTML's title.
bool in(Tag t, Set set) { return (SETS[t] & set) != 0; }

// ASCII only: OR-ing with 0x20 maps 'A'..'Z' onto 'a'..'z' and leaves every other byte, non-ASCII
// ones included, as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }
// ASCII letters only. A tag starts only at "<" or "</" followed by one of these.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The tokenizer's white space: space, tab, line feed, form feed and carriage return. A vertical
// tab is not white space here.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// An ASCII case-insensitive comparison: "DIV" equals "div", but "div" does not equal "div "
// because the lengths differ.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Maps a tag's name to its Tag by lower-casing it and binary-searching the sorted NAMES.
Tag tag_of(std::string_view name) {
    std::array<char, 16> low{};
    // The longest known name, "annotation-xml", has 14 characters. So a name of 16 or more can
    // only be unknown, and the buffer's bound also keeps the copy inside the array.
    if (name.size() >= low.size()) return UNKNOWN;
    for (std::size_t i = 0; i < name.size(); ++i) low[i] = lower(name[i]);
    // A view over the lowered copy. It lives only as long as low does, so it must not escape this
    // function.
    const std::string_view key(low.data(), name.size());
    // Works because NAMES is sorted. For "SVG", the key "svg" is found and its place gives SVG.
    // For "svgx", lower_bound lands on "table", which differs from the key, so the answer is
    // UNKNOWN.
    const auto it = std::lower_bound(NAMES.begin(), NAMES.end(), key);
    return it != NAMES.end() && *it == key ? static_cast<Tag>(it - NAMES.begin()) : UNKNOWN;
}

// ---- Tokens ----

enum class Kind { TEXT, START, END, COMMENT, DOCTYPE, END_OF_PAGE };

// One token is reused across the whole run. lex resets it to the defaults before reading each one,
// so fields from a previous tag never leak into a text token.
struct Token {
    Kind kind = Kind::END_OF_PAGE;
    // Byte offsets into the page. body_text takes end minus begin as the number of characters the
    // parser handles one by one.
    std::size_t begin = 0, end = 0;  // where it stands in the page
    // A run of text: whether it holds more than white space.
    bool words = false;
    // A tag.
    Tag tag = UNKNOWN;
    // A view into the page as written, case kept. Only foreign end tags compare it, since unknown
    // SVG and MathML names all share UNKNOWN.
    std::string_view name;
    bool self_closing = false;
    // Every attribute as written, repeated names included. It weighs the costs of attribute
    // look-ups, copies and merges.
    std::uint32_t attributes = 0;
    // The bytes of all attribute names and values, as written.
    std::uint64_t attribute_bytes = 0;
    // The attributes as the parser compares those of formatting elements:
    // names in lower case and values as written, in order; none without.
    std::shared_ptr<const std::string> signature;
    // Taken from the first "type" attribute only, with its value decoded and compared without
    // case. A hidden input in a table is inserted there rather than fostered, and it leaves
    // frameset_ok_ as it was.
    bool hidden = false;       // type="hidden"
    // Set by any attribute named color, face or size. A font start tag with one of these breaks
    // out of SVG and MathML.
    bool font_look = false;    // color, face or size
    // Taken from the first "encoding" attribute only. It makes a MathML annotation-xml an HTML
    // integration point.
    bool html_encoding = false;  // encoding="text/html" or "application/xhtml+xml"
};

// ---- The parser's two lists ----

enum class Ns : std::uint8_t { HTML, SVG, MATH };

// An entry on the stack of open elements, held by value. The formatting list keeps its own copies,
// and those are matched to stack entries by serial.
struct Element {
    Tag tag = UNKNOWN;
    Ns ns = Ns::HTML;
    // Set only for a MathML annotation-xml whose start tag had an HTML encoding.
    bool html_point = false;  // MathML's annotation-xml holding HTML
    // Its index in position_, given out once per insertion. A copy pushed by reconstruct or made
    // by the adoption agency gets a fresh serial, so the closed original and the open copy never
    // share one.
    std::uint32_t serial = 0;
    // Kept so that an end tag in foreign content can find its element by name even where the Tag
    // is UNKNOWN.
    std::string_view name;
    std::uint32_t attributes = 0;
    std::uint64_t attribute_bytes = 0;
    // Shared, not copied, between an element and its copies. Equal pointers therefore let
    // same_attributes answer without comparing the strings.
    std::shared_ptr<const std::string> signature;

    // True only for an element in the HTML namespace, so a MathML "mi" is never taken for anything
    // HTML.
    bool is(Tag t) const { return ns == Ns::HTML && tag == t; }
    bool is(Set s) const { return ns == Ns::HTML && in(tag, s); }
    // MathML's text integration points. Start tags other than mglyph and malignmark, and text, go
    // to the HTML rules inside them.
    bool mathml_text_point() const {
        return ns == Ns::MATH && (tag == MI || tag == MO || tag == MN || tag == MS || tag == MTEXT);
    }
    // SVG's HTML integration points. Start tags and text inside them go to the HTML rules.
    bool svg_html_point() const {
        return ns == Ns::SVG && (tag == FOREIGNOBJECT || tag == DESC || tag == TITLE);
    }
    // An SVG point, or an annotation-xml marked as holding HTML. An annotation-xml without such an
    // encoding is not one.
    bool html_integration_point() const {
        return svg_html_point() || (ns == Ns::MATH && tag == ANNOTATION_XML && html_point);
    }
    // SVG's and MathML's elements that hold text or HTML end searches as
    // HTML's own boundaries do.
    bool foreign_boundary() const {
        // Counts every annotation-xml, whatever its encoding, unlike html_integration_point.
        return mathml_text_point() || svg_html_point() || (ns == Ns::MATH && tag == ANNOTATION_XML);
    }
    // HTML's special elements plus the foreign boundaries. The furthest block and the end-tag
    // searches stop at these.
    bool special() const { return is(SPECIAL) || foreign_boundary(); }
    // HTML's scope elements plus the foreign boundaries: the default limit of in_scope_if.
    bool scope() const { return is(SCOPE) || foreign_boundary(); }
};

// An entry of the list of active formatting elements; a marker has none.
struct Formatting {
    // A marker is pushed by a template, a caption, a cell, applet, marquee or object.
    // clear_to_marker pops back through the last one, and searches of the list stop at it.
    bool marker = false;
    // Left default-built for a marker and never read for one, since every reader checks marker
    // first.
    Element element;
};

// The tree builder's insertion modes. by_mode picks one handler for each.
enum class Mode {
    INITIAL, BEFORE_HTML, BEFORE_HEAD, IN_HEAD, IN_HEAD_NOSCRIPT, AFTER_HEAD, IN_BODY, TEXT,
    IN_TABLE, IN_CAPTION, IN_COLUMN_GROUP, IN_TABLE_BODY, IN_ROW, IN_CELL, IN_SELECT,
    IN_SELECT_IN_TABLE, IN_TEMPLATE, AFTER_BODY, IN_FRAMESET, AFTER_FRAMESET, AFTER_AFTER_BODY,
    AFTER_AFTER_FRAMESET
};

// The tokenizer's state, set by the tree builder. RCDATA and RAWTEXT both end at raw_end, since
// entity decoding costs are not modelled, SCRIPT ends by script_end, and PLAINTEXT runs to the
// page's end.
enum class Lex { DATA, RCDATA, RAWTEXT, SCRIPT, PLAINTEXT };

// What the steps weigh: a step is about a nanosecond of the parser's time.
// Walks over the open elements or the formatting list take one a place, the
// parser's scope checks three (it compares each element with a list) and its
// search for a foreign element's name eight (it reads the name out of the
// tag's text again); the tokenizer's comparison of an attribute with an
// earlier one takes two; a copy of an element (for the formatting list)
// costs its allocations and memory, and so is counted dearly enough that
// copies stay a small part of a page.
constexpr std::uint64_t COPY_STEPS = 1024;
// Charged for each element the foreign end-tag walk passes, on top of a quarter step per byte of
// the element's name.
constexpr std::uint64_t FOREIGN_WALK_STEPS = 8;
// Charged for each element any in_scope_if walk passes, whatever the kind of scope.
constexpr std::uint64_t SCOPE_WALK_STEPS = 3;
// Charged for every token read. This keeps a page of many small tokens from counting as free even
// where the tree builder does nothing with them.
constexpr std::uint64_t STEPS_PER_TOKEN = 8;

// Meant to be built for one page and run once. The tokenizer and the tree builder share pos_, lex_
// and stack_, and each token is lexed and then handled before the next is read.
class Cost {
  public:
    // The limit is a number of steps. Passing it, or the deadline, stops the run at the last token
    // handled whole.
    Cost(std::string_view page, std::uint64_t limit,
         std::optional<std::chrono::steady_clock::time_point> deadline)
        : page_(page), limit_(limit), deadline_(deadline) {}

    // Answers the length of page handled, the steps spent on it and the deepest stack of open
    // elements. When the limit or deadline cuts it short, the answer covers only the tokens before
    // the one being handled.
    ParseCost run() {
        Token t;
        std::size_t tokens = 0;
        for (;;) {
            // Snapshot taken before each token, so that a stop in the middle of a token reports
            // the state as it was before that token.
            last_whole_ = pos_;
            steps_whole_ = steps_;
            deepest_whole_ = deepest_;
            // tokens is counted only when a deadline is set, because the && short-circuits. The
            // clock is then read once every 1024 tokens.
            if (deadline_ && ++tokens % 1024 == 0 && std::chrono::steady_clock::now() >= *deadline_) {
                over_ = true;
                break;
            }
            // False either after the END_OF_PAGE token or where the page ends inside a tag. In the
            // second case the run ends without handling END_OF_PAGE.
            if (!lex(t) || over_) break;
            spend(STEPS_PER_TOKEN);
            handle(t);
            // over_ may have been set by any spend, push or insert_at during handle.
            if (over_ || t.kind == Kind::END_OF_PAGE) break;
        }
        // The parser handed the page up to the last token read whole before
        // the limit stops where this stopped.
        if (!over_) return {page_.size(), steps_, deepest_};
        // Cut short, so the page counts up to where the last whole token ended.
        return {last_whole_, steps_whole_, deepest_whole_};
    }

  private:
    // ---- Counting ----

    void spend(std::uint64_t n) {
        // Every cost in the class passes through here, so over_ is the one flag that all loops
        // check.
        steps_ += n;
        // Only marks the limit. Work already under way finishes its current step, so steps_ can
        // end up past limit_ by the last charge.
        if (steps_ > limit_) over_ = true;
    }

    // ---- Tokenizer ----

    char at(std::size_t i) const { return i < page_.size() ? page_[i] : '\0'; }

    // The next token from pos_; false past the end of the page (after the
    // END_OF_PAGE token) or where the page ends inside a tag, which the
    // parser drops.
    bool lex(Token& t) {
        // Cleared so that attributes, signature and flags from the previous token do not carry
        // over.
        t = Token{};
        t.begin = pos_;
        // The first call at the page's end hands out END_OF_PAGE, and ended_ makes every later
        // call answer false.
        if (pos_ >= page_.size()) {
            if (ended_) return false;
            ended_ = true;
            t.kind = Kind::END_OF_PAGE;
            return true;
        }
        // Raw-text states take no tags: the text runs to the point its end finder returns.
        switch (lex_) {
            // Once plaintext opens, the whole rest of the page is one text token and lex_ never
            // leaves PLAINTEXT.
            case Lex::PLAINTEXT: return text(t, page_.size());
            case Lex::RCDATA:
            case Lex::RAWTEXT: return text(t, raw_end());
            case Lex::SCRIPT: return text(t, script_end());
            case Lex::DATA: break;
        }
        // In data, a text run reaches up to the next "<" or to the page's end.
        if (page_[pos_] != '<') {
            const void* lt = std::memchr(page_.data() + pos_, '<', page_.size() - pos_);
            return text(t, lt ? static_cast<const char*>(lt) - page_.data() : page_.size());
        }
        const char next = at(pos_ + 1);
        // "<" followed by an ASCII letter starts a start tag. "<1" or "< a" is text instead, as at
        // the end.
        if (alpha(next)) return tag(t, false, pos_ + 1);
        // "</" followed by a letter is an end tag, and "</>" is skipped with nothing made of it.
        if (next == '/') {
            const char after = at(pos_ + 2);
            if (alpha(after)) return tag(t, true, pos_ + 2);
            if (after == '>') {
                pos_ += 3;
                t.kind = Kind::COMMENT;  // "</>" is dropped
                t.end = pos_;
                return true;
            }
            // A lone "</" at the page's end stays text.
            if (pos_ + 2 >= page_.size()) return text(t, page_.size());
            // "</" followed by something other than a letter or ">", such as "</ a>", is read as a
            // bogus comment up to the next ">".
            return bogus_comment(t, pos_ + 2);
        }
        // "<!" is a comment, a doctype, a CDATA section or a bogus comment: declaration tells them
        // apart.
        if (next == '!') return declaration(t);
        // "<?" is a bogus comment up to the next ">".
        if (next == '?') return bogus_comment(t, pos_ + 1);
        // A "<" that starts nothing is a one-byte text run. The next call then carries on from the
        // byte after it.
        return text(t, pos_ + 1);  // a "<" that starts nothing
    }

    // Hands out the bytes from pos_ to end as one text token and moves pos_ to end.
    bool text(Token& t, std::size_t end) {
        // Only a raw-text finder can answer pos_ here, as for "<title></title>". The state goes
        // back to data and the end tag is lexed at once, so no empty text token is made.
        if (end == pos_) {
            // A raw text element that is empty: its end tag follows.
            lex_ = Lex::DATA;
            return lex(t);
        }
        t.kind = Kind::TEXT;
        // Stops at the first byte that is not white space, so a long run of words costs the scan
        // only one byte.
        for (std::size_t i = pos_; i < end && !t.words; ++i) t.words = !space(page_[i]);
        pos_ = end;
        t.end = end;
        // After a title's or script's text the lexer goes back to data so that the end tag is read
        // as a tag. Plaintext stays as it is.
        if (lex_ != Lex::DATA && lex_ != Lex::PLAINTEXT) lex_ = Lex::DATA;
        return true;
    }

    // Where the text of a title, textarea, style and the like ends: at its
    // own end tag.
    std::size_t raw_end() const {
        // Looks at each "</" in turn for the raw element's name, without case, followed by white
        // space, "/", ">" or the page's end. For a title, "</TITLE >" ends the text and
        // "</titles>" does not.
        for (std::size_t i = pos_; (i = page_.find("</", i)) != std::string_view::npos; ++i) {
            const std::size_t after = i + 2 + raw_name_.size();
            if (same_name(page_.substr(i + 2, raw_name_.size()), raw_name_) &&
                (after >= page_.size() || space(page_[after]) || page_[after] == '/' ||
                 page_[after] == '>'))
                return i;
        }
        // No end tag, so the raw text runs to the page's end and the element closes at
        // END_OF_PAGE.
        return page_.size();
    }

    // Where a script's text ends: at "</script" outside the comment-like
    // runs in which a nested "<script" hides it.
    std::size_t script_end() const {
        // The tokenizer's script data states, kept in one scan from pos_. A "<!--" escape followed
        // by "<script" hides a "</script" up to the escape's "-->".
        enum S { DATA, LT, END_OPEN, END_NAME, ESC_START, ESC_START_DASH, ESCAPED, ESC_DASH,
                 ESC_DASH_DASH, ESC_LT, ESC_END_OPEN, ESC_END_NAME, DBL_START, DBL, DBL_DASH,
                 DBL_DASH_DASH, DBL_LT, DBL_END };
        S s = DATA;
        // Where the latest "<" stood, so that the text ends before the "</script", not after it.
        std::size_t tag_at = 0;
        std::array<char, 8> buffer{};
        std::size_t len = 0;
        // len counts every letter, even past the buffer, so "scripts" (7) never matches and only a
        // six-letter name can.
        auto is_script = [&] { return len == 6 && std::string_view(buffer.data(), 6) == "script"; };
        auto add = [&](char c) {
            // Keeps at most the first eight letters, lower-cased: enough to check for "script".
            if (len < buffer.size()) buffer[len] = lower(c);
            ++len;
        };
        for (std::size_t i = pos_; i < page_.size(); ++i) {
            const char c = page_[i];
            const bool end_of_name = space(c) || c == '/' || c == '>';
            switch (s) {
                case DATA:
                    // In plain script data only "<" can start anything.
                    if (c == '<') s = LT, tag_at = i;
                    break;
                case LT:
                    if (c == '/') s = END_OPEN, len = 0;
                    else if (c == '!') s = ESC_START;
                    else s = DATA, --i;
                    break;
                case END_OPEN:
                    // Either way the byte is looked at again: a letter becomes the first letter of
                    // the name in END_NAME.
                    s = alpha(c) ? END_NAME : DATA, --i;
                    break;
                case END_NAME:
                    // "</script" followed by white space, "/" or ">" ends the script text at its
                    // "<".
                    if (end_of_name && is_script()) return tag_at;
                    if (alpha(c)) add(c);
                    else s = DATA, --i;
                    break;
                // "<!-" goes on to the escape, and anything else falls back to data.
                case ESC_START:
                    if (c == '-') s = ESC_START_DASH;
                    else s = DATA, --i;
                    break;
                case ESC_START_DASH:
                    // "<!--" enters escaped text through ESC_DASH_DASH. So "<!-->" goes straight
                    // back to data at the ">".
                    if (c == '-') s = ESC_DASH_DASH;
                    else s = DATA, --i;
                    break;
                // In escaped text, "-" may start "-->" and "<" may start an end tag or a nested
                // "<script".
                case ESCAPED:
                    if (c == '-') s = ESC_DASH;
                    else if (c == '<') s = ESC_LT, tag_at = i;
                    break;
                case ESC_DASH:
                    // The assignment to tag_at inside the conditional records the "<" only where
                    // it leads to ESC_LT.
                    s = c == '-' ? ESC_DASH_DASH : c == '<' ? (tag_at = i, ESC_LT) : ESCAPED;
                    break;
                case ESC_DASH_DASH:
                    if (c == '<') s = ESC_LT, tag_at = i;
                    else if (c == '>') s = DATA;
                    else if (c != '-') s = ESCAPED;
                    break;
                // "</" may end the script even here, while "<" and a letter may begin "<script"
                // and a double escape.
                case ESC_LT:
                    if (c == '/') s = ESC_END_OPEN, len = 0;
                    else if (alpha(c)) s = DBL_START, len = 0, --i;
                    else s = ESCAPED, --i;
                    break;
                // As in END_OPEN, the byte is looked at again in either case.
                case ESC_END_OPEN:
                    s = alpha(c) ? ESC_END_NAME : ESCAPED, --i;
                    break;
                case ESC_END_NAME:
                    // "</script" in escaped text that is not double-escaped still ends the script.
                    if (end_of_name && is_script()) return tag_at;
                    if (alpha(c)) add(c);
                    else s = ESCAPED, --i;
                    break;
                // "<script" followed by white space, "/" or ">" enters the double escape, where
                // "</script" no longer ends the text. Any other name stays escaped.
                case DBL_START:
                    if (end_of_name) s = is_script() ? DBL : ESCAPED;
                    else if (alpha(c)) add(c);
                    else s = ESCAPED, --i;
                    break;
                // Inside the double escape only "-->" leaves it completely; "</script" just goes
                // back to the single escape.
                case DBL:
                    if (c == '-') s = DBL_DASH;
                    else if (c == '<') s = DBL_LT;
                    break;
                case DBL_DASH:
                    s = c == '-' ? DBL_DASH_DASH : c == '<' ? DBL_LT : DBL;
                    break;
                case DBL_DASH_DASH:
                    if (c == '<') s = DBL_LT;
                    else if (c == '>') s = DATA;
                    else if (c != '-') s = DBL;
                    break;
                // "</" inside the double escape starts a name for DBL_END to check. Any other byte
                // is looked at again in DBL.
                case DBL_LT:
                    if (c == '/') s = DBL_END, len = 0;
                    else s = DBL, --i;
                    break;
                case DBL_END:
                    // For "<!--<script>x</script>--></script>", the first "</script>" here only
                    // returns to ESCAPED. Then "-->" goes back to data, and the second "</script>"
                    // ends the text.
                    if (end_of_name) s = is_script() ? ESCAPED : DBL;
                    else if (alpha(c)) add(c);
                    else s = DBL, --i;
                    break;
            }
        }
        // No closing tag: the script's text runs to the page's end.
        return page_.size();
    }

    // Skips to just past the next ">" from `from`, or to the page's end if there is none. The tree
    // builder ignores the comment.
    bool bogus_comment(Token& t, std::size_t from) {
        const std::size_t gt = page_.find('>', from);
        pos_ = gt == std::string_view::npos ? page_.size() : gt + 1;
        t.kind = Kind::COMMENT;
        t.end = pos_;
        return true;
    }

    // Reads whatever starts with "<!" at pos_.
    bool declaration(Token& t) {
        const std::size_t from = pos_ + 2;
        if (page_.substr(from, 2) == "--") {
            std::size_t p = from + 2;
            std::size_t end = page_.size();
            // "<!-->" and "<!--->" close at once, before any search for "--".
            if (at(p) == '>') end = p + 1;
            else if (at(p) == '-' && at(p + 1) == '>') end = p + 2;
            else
                for (std::size_t q; (q = page_.find("--", p)) != std::string_view::npos; p = q + 1) {
                    // A comment ends at "-->" or "--!>". Going on from q + 1 lets "--->" be found
                    // through its last two dashes.
                    if (at(q + 2) == '>') { end = q + 3; break; }
                    if (at(q + 2) == '!' && at(q + 3) == '>') { end = q + 4; break; }
                }
            // With no end found the comment runs to the page's end.
            pos_ = std::min(end, page_.size());
            t.kind = Kind::COMMENT;
            t.end = pos_;
            return true;
        }
        // "<!doctype" in any case, read up to the next ">". initial hands the part of the page up
        // to here to gumbo to decide quirks.
        if (same_name(page_.substr(from, 7), "doctype")) {
            bogus_comment(t, from);
            t.kind = Kind::DOCTYPE;
            return true;
        }
        // CDATA is text only while the current element is SVG or MathML. In HTML it is a bogus
        // comment.
        if (page_.substr(from, 7) == "[CDATA[" && foreign_current()) {
            const std::size_t close = page_.find("]]>", from + 7);
            pos_ = close == std::string_view::npos ? page_.size() : close + 3;
            t.kind = Kind::TEXT;
            // Counted as words, so it clears frameset_ok_ in foreign content whatever it holds.
            t.words = true;
            t.end = pos_;
            return true;
        }
        return bogus_comment(t, from);
    }

    // A start or end tag whose name begins at name_at; false where the page
    // ends inside it.
    bool tag(Token& t, bool end_tag, std::size_t name_at) {
        // The name runs to white space, "/" or ">", so "<a<b>" names the tag "a<b".
        std::size_t i = name_at;
        while (i < page_.size() && !space(page_[i]) && page_[i] != '/' && page_[i] != '>') ++i;
        t.kind = end_tag ? Kind::END : Kind::START;
        t.name = page_.substr(name_at, i - name_at);
        t.tag = tag_of(t.name);
        // Only formatting start tags need a signature, since the formatting list compares
        // attributes and nothing else does.
        const bool formatting = !end_tag && in(t.tag, FORMATTING);
        std::string signature;
        // kept is how many attributes came before, and kept_bytes their names' total length. Both
        // weigh the tokenizer's search for a repeated name.
        std::uint64_t kept = 0, kept_bytes = 0;
        bool seen_type = false, seen_encoding = false;
        // The tokenizer's attribute states: i always stands where the next
        // attribute name may begin.
        for (;;) {
            while (i < page_.size() && space(page_[i])) ++i;
            // A page that ends inside a tag drops the whole tag, as the parser does.
            if (i >= page_.size()) return drop();
            if (page_[i] == '>') break;
            // A "/" not right before ">" is skipped like white space, so "<a / b>" has attributes
            // a... no, just b, and stays not self-closing.
            if (page_[i] == '/') {
                if (at(i + 1) == '>') {
                    t.self_closing = true;
                    ++i;
                    break;
                }
                ++i;
                continue;
            }
            // A name: its first character may be anything, "=" too.
            const std::size_t name_begin = i++;
            while (i < page_.size() && !space(page_[i]) && page_[i] != '/' && page_[i] != '>' &&
                   page_[i] != '=')
                ++i;
            const std::string_view name = page_.substr(name_begin, i - name_begin);
            // The tokenizer looks for the name among the tag's earlier ones.
            spend(2 * kept + kept_bytes / 16 + 1);
            ++kept;
            kept_bytes += name.size();
            while (i < page_.size() && space(page_[i])) ++i;
            std::string_view value;
            if (at(i) == '=') {
                ++i;
                while (i < page_.size() && space(page_[i])) ++i;
                // A page that ends right after "=" drops the tag.
                if (i >= page_.size()) return drop();
                const char quote = page_[i];
                if (quote == '"' || quote == '\'') {
                    const std::size_t close = page_.find(quote, i + 1);
                    // An unclosed quote drops the tag, however far the page goes on.
                    if (close == std::string_view::npos) return drop();
                    value = page_.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else if (quote != '>') {
                    const std::size_t value_begin = i;
                    while (i < page_.size() && !space(page_[i]) && page_[i] != '>') ++i;
                    value = page_.substr(value_begin, i - value_begin);
                }
            }
            ++t.attributes;
            t.attribute_bytes += name.size() + value.size();
            // The signature holds, for each attribute in order, its lowered name, a zero byte, its
            // value as written and a zero byte. "<b ID=y c>" gives "id\0y\0c\0\0".
            if (formatting) {
                for (char c : name) signature += lower(c);
                signature += '\0';
                signature.append(value);
                signature += '\0';
            }
            if (!seen_type && same_name(name, "type")) {
                seen_type = true;
                // Decoded as an attribute value and compared without case, so "HIDDEN" and
                // "hid&#100;en" both count.
                t.hidden = same_name(unescape(value, true), "hidden");
            } else if (!seen_encoding && same_name(name, "encoding")) {
                seen_encoding = true;
                const std::string v = unescape(value, true);
                t.html_encoding = same_name(v, "text/html") || same_name(v, "application/xhtml+xml");
            } else if (same_name(name, "color") || same_name(name, "face") || same_name(name, "size")) {
                t.font_look = true;
            }
        }
        // Past the ">". For a self-closing tag, i was moved onto the ">" before the break.
        pos_ = i + 1;
        t.end = pos_;
        // A formatting element without attributes keeps no signature. Two such have equal null
        // pointers, and same_attributes takes them as the same.
        if (!signature.empty()) t.signature = std::make_shared<const std::string>(std::move(signature));
        return true;
    }

    // Ends the page here: no END_OF_PAGE token follows and run stops with the whole page counted.
    bool drop() {
        pos_ = page_.size();
        ended_ = true;
        return false;
    }

    // ---- The tree builder ----

    Element& current() { return stack_.back(); }
    // False on an empty stack, so the lexer reads "<![CDATA[" as a bogus comment before html
    // exists.
    bool foreign_current() const { return !stack_.empty() && stack_.back().ns != Ns::HTML; }

    // An element is open while its serial maps to a place on the stack.
    bool is_open(const Element& e) const {
        return e.serial < position_.size() && position_[e.serial] >= 0;
    }

    // Appends an element and records its place: with three elements open, the new one gets place 3
    // and the next serial.
    void push(Element e) {
        e.serial = static_cast<std::uint32_t>(position_.size());
        position_.push_back(static_cast<std::int32_t>(stack_.size()));
        stack_.push_back(std::move(e));
        spend(1);
        // The deepest stack seen. MAX_OPEN_ELEMENTS stops the run once the stack grows past it.
        deepest_ = std::max(deepest_, stack_.size());
        if (stack_.size() > MAX_OPEN_ELEMENTS) over_ = true;
    }

    // Copies what the tree builder keeps of a tag, the signature pointer included, into an element
    // of the given namespace.
    Element element_of(const Token& t, Ns ns = Ns::HTML) const {
        Element e;
        e.tag = t.tag;
        e.ns = ns;
        e.name = t.name;
        e.attributes = t.attributes;
        e.attribute_bytes = t.attribute_bytes;
        e.signature = t.signature;
        e.html_point = ns == Ns::MATH && t.tag == ANNOTATION_XML && t.html_encoding;
        return e;
    }

    // An element the tree builder makes without a tag: HTML, no name and no attributes. So a
    // foreign end tag's search by name never matches it.
    Element implied(Tag tag) const {
        Element e;
        e.tag = tag;
        return e;
    }

    // Inserts the token as an HTML element at the top.
    void insert(const Token& t) { push(element_of(t)); }

    // Does nothing on an empty stack, so that pop_until and the close functions can run past the
    // bottom without harm.
    void pop() {
        if (stack_.empty()) return;
        position_[stack_.back().serial] = -1;
        stack_.pop_back();
        spend(1);
    }

    // Removes an element from within the stack. Every element above it shifts down, and their
    // places are rewritten, at a step each plus one.
    void erase(std::size_t i) {
        position_[stack_[i].serial] = -1;
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(i));
        for (std::size_t j = i; j < stack_.size(); ++j) position_[stack_[j].serial] = static_cast<std::int32_t>(j);
        spend(stack_.size() - i + 1);
    }

    // Puts a new element at place i. The elements from i up are shifted, and all their places are
    // rewritten, the new one's included.
    void insert_at(std::size_t i, Element e) {
        e.serial = static_cast<std::uint32_t>(position_.size());
        // A placeholder that the loop below overwrites with the element's real place.
        position_.push_back(0);
        stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(i), std::move(e));
        for (std::size_t j = i; j < stack_.size(); ++j) position_[stack_[j].serial] = static_cast<std::int32_t>(j);
        spend(stack_.size() - i + 1);
        deepest_ = std::max(deepest_, stack_.size());
        if (stack_.size() > MAX_OPEN_ELEMENTS) over_ = true;
    }

    // A copy of an element, as the formatting list makes them.
    Element copy(const Element& e) {
        spend(COPY_STEPS + 16 * e.attributes + e.attribute_bytes / 4);
        Element c = e;
        return c;
    }

    // Pops through the nearest HTML element of the tag, itself included. If there is none the
    // stack is emptied, so callers check scope first.
    void pop_until(Tag tag) {
        while (!stack_.empty() && !current().is(tag)) pop();
        pop();
    }

    // As pop_until, for whichever heading level is nearest.
    void pop_until_heading() {
        while (!stack_.empty() && !current().is(HEADING)) pop();
        pop();
    }

    // Whether an element of the tag is open above the nearest boundary of
    // the scope.
    enum class Scope { PLAIN, LIST, BUTTON, TABLE, SELECT };
    // Matches an HTML element of the tag.
    bool in_scope(Tag tag, Scope scope = Scope::PLAIN) { return in_scope_if([&](const Element& e) { return e.is(tag); }, scope); }

    template <class Match>
    bool in_scope_if(Match&& match, Scope scope) {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            spend(SCOPE_WALK_STEPS);
            const Element& e = stack_[i];
            if (match(e)) return true;
            switch (scope) {
                // Plain scope ends at HTML's scope elements and the foreign boundaries.
                case Scope::PLAIN: if (e.scope()) return false; break;
                // List scope adds ol and ul, so "</li>" does not reach an li outside the nearest
                // list.
                case Scope::LIST: if (e.scope() || e.is(OL) || e.is(UL)) return false; break;
                // Button scope adds button, so a p outside a button is not closed from inside it.
                case Scope::BUTTON: if (e.scope() || e.is(BUTTON)) return false; break;
                // Table scope ends only at html, table and template, and ignores foreign
                // boundaries.
                case Scope::TABLE: if (e.is(HTML) || e.is(TABLE) || e.is(TEMPLATE)) return false; break;
                // Select scope stops at anything other than optgroup and option.
                case Scope::SELECT: if (!e.is(OPTGROUP) && !e.is(OPTION)) return false; break;
            }
        }
        // The bottom was reached with no boundary, which happens only when the root is not html.
        return false;
    }

    // Anywhere on the stack, with no boundaries.
    bool open(Tag tag) {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            spend(1);
            if (stack_[i].is(tag)) return true;
        }
        return false;
    }

    // Pops while the current element is one the next start tag would close. except stops at that
    // tag; thoroughly adds the table's parts, as the end of a template asks.
    void implied_end_tags(std::optional<Tag> except = std::nullopt, bool thoroughly = false) {
        while (!stack_.empty()) {
            const Element& e = current();
            const bool implied = e.is(IMPLIED_END) ||
                                 (thoroughly && (e.is(CAPTION) || e.is(COLGROUP) || e.is(TBODY) ||
                                                 e.is(TD) || e.is(TFOOT) || e.is(TH) || e.is(THEAD) ||
                                                 e.is(TR)));
            if (!implied || (except && e.is(*except))) return;
            pop();
        }
    }

    // Implied ends stop at a p, so pop_until then closes the nearest p and everything in it.
    void close_p() {
        implied_end_tags(P);
        pop_until(P);
    }

    // Only a p in button scope is closed, so a p outside a button stays open across the button's
    // content.
    void close_p_in_button_scope() {
        if (in_scope(P, Scope::BUTTON)) close_p();
    }

    // ---- The list of active formatting elements ----

    void add_marker() { formatting_.push_back({true, {}}); }

    // Pops entries back through the last marker, the marker included. With no marker the whole
    // list is cleared.
    void clear_to_marker() {
        while (!formatting_.empty()) {
            const bool marker = formatting_.back().marker;
            formatting_.pop_back();
            spend(1);
            if (marker) return;
        }
    }

    // Equal pointers, both null or a shared signature, mean the same. Otherwise the strings are
    // compared at a step for each 8 bytes.
    bool same_attributes(const Element& a, const Element& b) {
        if (a.signature == b.signature) return true;
        if (!a.signature || !b.signature) return false;
        spend(a.signature->size() / 8 + 1);
        return *a.signature == *b.signature;
    }

    // Adds the element, dropping the earliest of three identical ones after
    // the last marker, as the parser does.
    void add_formatting(const Element& e) {
        std::size_t identical = 0, earliest = 0;
        // Looks at every entry back to the marker, whether or not it matches.
        for (std::size_t i = formatting_.size(); i-- > 0;) {
            spend(1);
            const Formatting& f = formatting_[i];
            if (f.marker) break;
            if (f.element.tag == e.tag && f.element.ns == e.ns) {
                // The parser compares every attribute of one with those of the other.
                spend(std::uint64_t{f.element.attributes} * e.attributes);
                // Counts first, as a cheap test: a differing number of attributes rules the pair
                // out without a string comparison.
                if (f.element.attributes == e.attributes && same_attributes(f.element, e)) {
                    ++identical;
                    earliest = i;
                }
            }
        }
        // With [b, b, b] identical and a fourth b coming in, identical is 3 and earliest is 0. The
        // first b leaves and the list again holds three.
        if (identical >= 3) {
            formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(earliest));
            spend(formatting_.size() - earliest + 1);
        }
        formatting_.push_back({false, e});
    }

    // The parser looks for an element among the open ones from the bottom.
    bool open_costed(const Element& e) {
        if (!is_open(e)) {
            spend(stack_.size() / 2 + 1);
            return false;
        }
        spend(static_cast<std::uint64_t>(position_[e.serial]) / 2 + 1);
        return true;
    }

    // Reopens formatting elements that closed while still in the list.
    void reconstruct() {
        // An empty list has nothing to reopen.
        if (formatting_.empty()) return;
        std::size_t i = formatting_.size() - 1;
        // Nothing to do when the last entry is a marker or still open.
        if (formatting_[i].marker || open_costed(formatting_[i].element)) return;
        // Walks back to the entry after the nearest marker or open element. Reaching the first
        // entry leaves i at 0, so every entry is reopened.
        while (i > 0) {
            --i;
            if (formatting_[i].marker || open_costed(formatting_[i].element)) {
                ++i;
                break;
            }
        }
        // For [marker, i, b] with both closed, i is pushed and then b, in list order, each as a
        // fresh copy. The limit stops the copies part way.
        for (; i < formatting_.size() && !over_; ++i) {
            Element clone = copy(formatting_[i].element);
            push(std::move(clone));
            // The entry now names the open copy by its new serial, and the closed original is
            // forgotten.
            formatting_[i].element = stack_.back();
        }
    }

    // Finds an element in the list by serial, so a closed original and its open copy are told
    // apart.
    std::optional<std::size_t> in_formatting(const Element& e) {
        for (std::size_t i = formatting_.size(); i-- > 0;) {
            spend(1);
            if (!formatting_[i].marker && formatting_[i].element.serial == e.serial) return i;
        }
        return std::nullopt;
    }

    // The last element of the tag after the last marker.
    std::optional<std::size_t> last_formatting(Tag tag) {
        for (std::size_t i = formatting_.size(); i-- > 0;) {
            spend(1);
            if (formatting_[i].marker) return std::nullopt;
            if (formatting_[i].element.is(tag)) return i;
        }
        return std::nullopt;
    }

    // Every later entry shifts down, at a step each plus one.
    void remove_formatting(std::size_t i) {
        formatting_.erase(formatting_.begin() + static_cast<std::ptrdiff_t>(i));
        spend(formatting_.size() - i + 1);
    }

    // The adoption agency: an end tag of a formatting element that may be
    // misnested. The parser ignores one whose element is not in the list
    // (where the rules would go on as for any other end tag).
    void adoption(Tag subject) {
        // A current element of the tag that is not in the list is simply popped.
        if (current().is(subject) && !in_formatting(current())) {
            pop();
            return;
        }
        // At most eight rounds, as the parser does.
        for (int outer = 0; outer < 8 && !over_; ++outer) {
            const auto fi = last_formatting(subject);
            if (!fi) return;
            // Taken by value, because the list changes within the round.
            const Element formatting = formatting_[*fi].element;
            // In the list but closed: the stale entry is dropped and the token is done.
            if (!open_costed(formatting)) {
                remove_formatting(*fi);
                return;
            }
            const auto fpos = static_cast<std::size_t>(position_[formatting.serial]);
            // Open but not in scope: the end tag is ignored.
            if (!in_scope_if([&](const Element& e) { return e.serial == formatting.serial; }, Scope::PLAIN))
                return;
            std::optional<std::size_t> furthest;
            // The furthest block is the first special element above the formatting element.
            for (std::size_t j = fpos + 1; j < stack_.size(); ++j) {
                spend(1);
                if (stack_[j].special()) {
                    furthest = j;
                    break;
                }
            }
            // With no special element above it, the formatting element and all in it close, and it
            // leaves the list.
            if (!furthest) {
                while (stack_.size() > fpos) pop();
                if (const auto again = in_formatting(formatting)) remove_formatting(*again);
                return;
            }
            // Where the copy of the formatting element will go in the list.
            std::size_t bookmark = *fi;
            const std::uint32_t furthest_serial = stack_[*furthest].serial;
            std::size_t node_pos = *furthest;
            std::uint32_t last_serial = furthest_serial;
            // The parser goes up at most three elements from the block.
            for (int inner = 0; inner < 3 && !over_; ++inner) {
                --node_pos;
                Element& node = stack_[node_pos];
                // The walk ends at the formatting element itself.
                if (node.serial == formatting.serial) break;
                const auto ni = in_formatting(node);
                // An element that is not in the list leaves the stack.
                if (!ni) {
                    erase(node_pos);
                    continue;
                }
                // An element in the list is replaced in both lists by a copy with a new serial,
                // and the original is marked closed.
                Element clone = copy(node);
                clone.serial = static_cast<std::uint32_t>(position_.size());
                position_.push_back(static_cast<std::int32_t>(node_pos));
                position_[node.serial] = -1;
                stack_[node_pos] = clone;
                formatting_[*ni].element = clone;
                // The bookmark follows the first element replaced, the one right under the
                // furthest block.
                if (last_serial == furthest_serial) bookmark = *ni + 1;
                last_serial = clone.serial;
            }
            if (over_) return;
            // The element's copy takes the furthest block's children and
            // goes into the lists in the element's stead.
            Element clone = copy(formatting);
            const auto old = in_formatting(formatting);
            if (old) {
                remove_formatting(*old);
                // Removing an entry below the bookmark moves the bookmark's place down by one.
                if (*old < bookmark) --bookmark;
            }
            // Places are read again, since the erases above may have moved both elements.
            const auto fp = static_cast<std::size_t>(position_[formatting.serial]);
            erase(fp);
            const auto fb = static_cast<std::size_t>(position_[furthest_serial]);
            // The copy goes right above the furthest block, as it takes the block's children.
            insert_at(fb + 1, clone);
            // Clamped to the list's end, in case removals have shortened the list below the
            // bookmark.
            formatting_.insert(formatting_.begin() + static_cast<std::ptrdiff_t>(std::min(bookmark, formatting_.size())),
                               {false, stack_[fb + 1]});
            // Charged for the entries that the insertion moves.
            spend(formatting_.size() + 1);
        }
        // After eight rounds the rest of the misnesting stays as it is.
        return;
    }

    // ---- Tokens by insertion mode ----

    void handle(const Token& t) {
        // A mode that hands the token on returns true, and the loop hands it to the new mode.
        bool again = true;
        // A token handled more than 16 times sets over_, so run answers the page up to before this
        // token.
        for (int rounds = 0; again && !over_; ++rounds) {
            // A token goes through a few modes at most; a loop here would be
            // a fault of this model, not of the page.
            if (rounds > 16) {
                over_ = true;
                return;
            }
            again = dispatch(t);
        }
    }

    // True when the token is to be handled again.
    bool dispatch(const Token& t) {
        // HTML rules apply while the stack is empty or its current element is HTML, and always at
        // the page's end.
        if (stack_.empty() || !foreign_current() || t.kind == Kind::END_OF_PAGE) return by_mode(t);
        const Element& c = current();
        const bool start = t.kind == Kind::START;
        // In MathML's text points, start tags other than mglyph and malignmark, and text, go to
        // the HTML rules. End tags and comments do not.
        if (c.mathml_text_point() && ((start && t.tag != MGLYPH && t.tag != MALIGNMARK) || t.kind == Kind::TEXT))
            return by_mode(t);
        // An svg start tag in annotation-xml goes to the HTML rules, whatever the annotation-xml's
        // encoding.
        if (c.ns == Ns::MATH && c.tag == ANNOTATION_XML && start && t.tag == SVG) return by_mode(t);
        // In HTML integration points, start tags and text go to the HTML rules.
        if (c.html_integration_point() && (start || t.kind == Kind::TEXT)) return by_mode(t);
        return foreign(t);
    }

    // The rules for content in SVG and MathML.
    bool foreign(const Token& t) {
        switch (t.kind) {
            case Kind::TEXT:
                // Text in foreign content never brings back formatting elements. It only rules out
                // a frameset.
                if (t.words) frameset_ok_ = false;
                return false;
            case Kind::COMMENT:
            case Kind::DOCTYPE:
            case Kind::END_OF_PAGE:
                return false;
            case Kind::START:
                // An HTML-only start tag pops the foreign elements until HTML, a MathML text point
                // or an HTML integration point is current, and is then handled again.
                if (in(t.tag, BREAKOUT) || (t.tag == FONT && t.font_look)) {
                    do {
                        pop();
                    } while (!stack_.empty() && !(current().ns == Ns::HTML || current().mathml_text_point() ||
                                                  current().html_integration_point()));
                    return true;
                }
                // The parser renames SVG's and MathML's attributes by looking
                // each of its names up among the tag's attributes.
                spend(80 * std::uint64_t{t.attributes});
                // The new element takes the current element's namespace.
                push(element_of(t, current().ns));
                // A self-closing foreign element closes at once.
                if (t.self_closing) pop();
                return false;
            case Kind::END: {
                // The parser reads each element's name out of its tag's text
                // again to compare it, several times the cost of other walks.
                for (std::size_t i = stack_.size(); i-- > 1;) {
                    const Element& e = stack_[i];
                    spend(FOREIGN_WALK_STEPS + e.name.size() / 4);
                    // Everything from the match up closes.
                    if (same_name(e.name, t.name)) {
                        while (stack_.size() > i) pop();
                        return false;
                    }
                    // An HTML element right below ends the foreign walk, and the end tag goes to
                    // the HTML rules from there.
                    if (i > 0 && stack_[i - 1].ns == Ns::HTML) return by_mode(t);
                }
                // Nothing matched down to the element above the root: the end tag is ignored.
                return false;
            }
        }
        return false;
    }

    // The tree builder's dispatch by insertion mode. Each handler answers whether the token must
    // be handled again.
    bool by_mode(const Token& t) {
        switch (mode_) {
            case Mode::INITIAL: return initial(t);
            case Mode::BEFORE_HTML: return before_html(t);
            case Mode::BEFORE_HEAD: return before_head(t);
            case Mode::IN_HEAD: return in_head(t);
            case Mode::IN_HEAD_NOSCRIPT: return in_head_noscript(t);
            case Mode::AFTER_HEAD: return after_head(t);
            case Mode::IN_BODY: return in_body(t);
            case Mode::TEXT: return in_text(t);
            case Mode::IN_TABLE: return in_table(t);
            case Mode::IN_CAPTION: return in_caption(t);
            case Mode::IN_COLUMN_GROUP: return in_column_group(t);
            case Mode::IN_TABLE_BODY: return in_table_body(t);
            case Mode::IN_ROW: return in_row(t);
            case Mode::IN_CELL: return in_cell(t);
            case Mode::IN_SELECT: return in_select(t);
            case Mode::IN_SELECT_IN_TABLE: return in_select_in_table(t);
            case Mode::IN_TEMPLATE: return in_template(t);
            case Mode::AFTER_BODY: return after_body(t);
            case Mode::IN_FRAMESET: return in_frameset(t);
            case Mode::AFTER_FRAMESET: return after_frameset(t);
            case Mode::AFTER_AFTER_BODY: return after_after_body(t);
            case Mode::AFTER_AFTER_FRAMESET: return after_after_frameset(t);
        }
        return false;
    }

    // Only start tags of the tag: an end tag of the same name is not matched.
    bool start(const Token& t, Tag tag) const { return t.kind == Kind::START && t.tag == tag; }
    bool end(const Token& t, Tag tag) const { return t.kind == Kind::END && t.tag == tag; }

    // Before anything else, white space and comments are ignored.
    bool initial(const Token& t) {
        if (t.kind == Kind::COMMENT || (t.kind == Kind::TEXT && !t.words)) return false;
        mode_ = Mode::BEFORE_HTML;
        if (t.kind == Kind::DOCTYPE) {
            // A doctype decides quirks mode and is itself consumed.
            quirks_ = doctype_quirks(t.end);
            return false;
        }
        // A page with no doctype is in quirks mode, and its first token is handled again in
        // before_html.
        quirks_ = true;
        return true;
    }

    // The parser's own reading of the doctype, which decides the quirks mode.
    bool doctype_quirks(std::size_t end) const {
        GumboOptions options = kGumboDefaultOptions;
        options.max_errors = 0;
        GumboOutput* out = gumbo_parse_with_options(&options, page_.data(), end);
        const bool quirks = !out || out->document->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
        // Frees gumbo's output, which it owns.
        if (out) gumbo_destroy_output(&options, out);
        return quirks;
    }

    // Charges the look-up of each new attribute among those already there, then adds them. An html
    // with 3 attributes met by "<html a b>" costs 2 * 2 * 3 + 1 = 13 and then holds 5.
    void merge_attributes(const Token& t, std::uint64_t& into) {
        // Each attribute is looked up among those the element has.
        spend(2 * t.attributes * into + 1);
        into += t.attributes;
    }

    // Before the html element: a start tag of html opens it with its own attributes.
    bool before_html(const Token& t) {
        if (t.kind == Kind::DOCTYPE || t.kind == Kind::COMMENT || (t.kind == Kind::TEXT && !t.words)) return false;
        if (start(t, HTML)) {
            html_attributes_ += t.attributes;
            insert(t);
            mode_ = Mode::BEFORE_HEAD;
            return false;
        }
        // End tags other than head, body, html and br are ignored.
        if (t.kind == Kind::END && !(t.tag == HEAD || t.tag == BODY || t.tag == HTML || t.tag == BR)) return false;
        // Anything else gets an implied html and is handled again.
        push(implied(HTML));
        mode_ = Mode::BEFORE_HEAD;
        return true;
    }

    // Before the head, an implied head is opened for whatever comes.
    bool before_head(const Token& t) {
        if (t.kind == Kind::DOCTYPE || t.kind == Kind::COMMENT || (t.kind == Kind::TEXT && !t.words)) return false;
        if (start(t, HTML)) return in_body(t);
        if (start(t, HEAD)) {
            insert(t);
            // appropriate_mode later tells before head from after head by this.
            head_seen_ = true;
            mode_ = Mode::IN_HEAD;
            return false;
        }
        if (t.kind == Kind::END && !(t.tag == HEAD || t.tag == BODY || t.tag == HTML || t.tag == BR)) return false;
        push(implied(HEAD));
        head_seen_ = true;
        mode_ = Mode::IN_HEAD;
        return true;
    }

    // Opens an element whose text is raw. The lexer's state and the name let raw_end find its end
    // tag, and original_ is the mode restored after it.
    void raw(const Token& t, Lex lex) {
        insert(t);
        lex_ = lex;
        raw_name_ = t.name;
        original_ = mode_;
        mode_ = Mode::TEXT;
    }

    // The rules for tokens inside the head.
    bool in_head(const Token& t) {
        if (t.kind == Kind::COMMENT || t.kind == Kind::DOCTYPE || (t.kind == Kind::TEXT && !t.words)) return false;
        if (t.kind == Kind::START) {
            switch (t.tag) {
                case HTML: return in_body(t);
                // Elements with no content are opened and closed at once.
                case BASE: case BASEFONT: case BGSOUND: case LINK: case META: case MENUITEM:
                    insert(t);
                    pop();
                    return false;
                // RCDATA ends the same way as RAWTEXT here, at its own end tag.
                case TITLE: raw(t, Lex::RCDATA); return false;
                case NOFRAMES: case STYLE: raw(t, Lex::RAWTEXT); return false;
                case SCRIPT: raw(t, Lex::SCRIPT); return false;
                // With scripting off, noscript in head holds markup, handled by in_head_noscript.
                case NOSCRIPT:
                    insert(t);
                    mode_ = Mode::IN_HEAD_NOSCRIPT;
                    return false;
                // A template pushes a marker and a template mode. Both go again when end_template
                // runs.
                case TEMPLATE:
                    insert(t);
                    add_marker();
                    frameset_ok_ = false;
                    mode_ = Mode::IN_TEMPLATE;
                    template_modes_.push_back(Mode::IN_TEMPLATE);
                    return false;
                // A second head is ignored.
                case HEAD: return false;
                default: break;
            }
        }
        if (t.kind == Kind::END) {
            if (t.tag == HEAD) {
                pop();
                mode_ = Mode::AFTER_HEAD;
                return false;
            }
            if (t.tag == TEMPLATE) {
                end_template();
                return false;
            }
            // Other end tags are ignored, except body, html and br, which end the head like
            // anything else.
            if (!(t.tag == BODY || t.tag == HTML || t.tag == BR)) return false;
        }
        // Anything else closes the head and is handled again in after_head.
        pop();
        mode_ = Mode::AFTER_HEAD;
        return true;
    }

    // A template end tag with no template open is ignored. Otherwise it closes the template,
    // clears the formatting list to its marker and picks the mode again.
    void end_template() {
        if (!open(TEMPLATE)) return;
        implied_end_tags(std::nullopt, true);
        pop_until(TEMPLATE);
        clear_to_marker();
        if (!template_modes_.empty()) template_modes_.pop_back();
        reset_mode();
    }

    // Inside a noscript in the head.
    bool in_head_noscript(const Token& t) {
        if (t.kind == Kind::DOCTYPE) return false;
        if (start(t, HTML)) return in_body(t);
        if (end(t, NOSCRIPT)) {
            pop();
            mode_ = Mode::IN_HEAD;
            return false;
        }
        if (t.kind == Kind::COMMENT || (t.kind == Kind::TEXT && !t.words) ||
            (t.kind == Kind::START && (t.tag == BASEFONT || t.tag == BGSOUND || t.tag == LINK ||
                                       t.tag == META || t.tag == NOFRAMES || t.tag == STYLE)))
            return in_head(t);
        // Start tags of head or noscript, and end tags other than br, are ignored.
        if ((t.kind == Kind::START && (t.tag == HEAD || t.tag == NOSCRIPT)) || (t.kind == Kind::END && t.tag != BR))
            return false;
        // Anything else closes the noscript and is handled again in the head.
        pop();
        mode_ = Mode::IN_HEAD;
        return true;
    }

    // After the head, before the body.
    bool after_head(const Token& t) {
        if (t.kind == Kind::COMMENT || t.kind == Kind::DOCTYPE || (t.kind == Kind::TEXT && !t.words)) return false;
        if (t.kind == Kind::START) {
            switch (t.tag) {
                case HTML: return in_body(t);
                // An explicit body rules out a frameset at once.
                case BODY:
                    insert(t);
                    body_attributes_ += t.attributes;
                    frameset_ok_ = false;
                    mode_ = Mode::IN_BODY;
                    return false;
                case FRAMESET:
                    insert(t);
                    mode_ = Mode::IN_FRAMESET;
                    return false;
                case BASE: case BASEFONT: case BGSOUND: case LINK: case META: case NOFRAMES:
                case SCRIPT: case STYLE: case TEMPLATE: case TITLE: {
                    // The head goes back on the stack for the token's sake.
                    push(implied(HEAD));
                    const std::uint32_t head = current().serial;
                    in_head(t);
                    // The head leaves only if it is still open.
                    if (position_[head] >= 0) erase(static_cast<std::size_t>(position_[head]));
                    return false;
                }
                case HEAD: return false;
                default: break;
            }
        }
        if (end(t, TEMPLATE)) return in_head(t);
        // Other end tags but body, html and br are ignored.
        if (t.kind == Kind::END && !(t.tag == BODY || t.tag == HTML || t.tag == BR)) return false;
        // Anything else opens an implied body and is handled again in body.
        push(implied(BODY));
        mode_ = Mode::IN_BODY;
        return true;
    }

    bool template_open() { return open(TEMPLATE); }

    // The characters of a run of text: the parser brings back the formatting
    // elements before each and looks for the last of them among the open ones.
    void body_text(const Token& t) {
        reconstruct();
        if (!formatting_.empty() && !formatting_.back().marker && is_open(formatting_.back().element))
            spend((t.end - t.begin) * (static_cast<std::uint64_t>(position_[formatting_.back().element.serial]) / 2 + 1));
        if (t.words) frameset_ok_ = false;
    }

    // The rules for tokens in body.
    bool in_body(const Token& t) {
        switch (t.kind) {
            case Kind::TEXT: body_text(t); return false;
            case Kind::COMMENT: case Kind::DOCTYPE: return false;
            case Kind::END_OF_PAGE:
                // The end of the page inside a template goes to the template's rules.
                if (!template_modes_.empty()) return in_template(t);
                // The parser's look over the open elements at the page's end.
                spend(stack_.size());
                return false;
            case Kind::START: return body_start(t);
            case Kind::END: return body_end(t);
        }
        return false;
    }

    // Start tags in body, grouped by set first and then by tag.
    bool body_start(const Token& t) {
        const Tag tag = t.tag;
        // A block first closes a p in button scope, main included, as gumbo does.
        if (in(tag, BLOCK)) {
            close_p_in_button_scope();
            insert(t);
            return false;
        }
        // Two headings do not nest: a heading that is the current element closes first.
        if (in(tag, HEADING)) {
            close_p_in_button_scope();
            if (!stack_.empty() && current().is(HEADING)) pop();
            insert(t);
            return false;
        }
        // Formatting elements except a and nobr, which need their own checks below.
        if (in(tag, FORMATTING) && tag != A && tag != NOBR) {
            reconstruct();
            insert(t);
            add_formatting(current());
            return false;
        }
        // Table parts outside a table are ignored.
        if (in(tag, TABLE_PART)) return false;
        switch (tag) {
            case HTML:
                // html's attributes are merged into the root unless a template is open.
                if (!template_open()) merge_attributes(t, html_attributes_);
                return false;
            case BASE: case BASEFONT: case BGSOUND: case LINK: case META: case NOFRAMES:
            case SCRIPT: case STYLE: case TEMPLATE: case TITLE:
                return in_head(t);
            case BODY:
                // Only with a body second on the stack and no template open are a body's
                // attributes merged.
                if (stack_.size() < 2 || !stack_[1].is(BODY) || template_open()) return false;
                frameset_ok_ = false;
                merge_attributes(t, body_attributes_);
                return false;
            case FRAMESET:
                // A frameset replaces the body only while frameset_ok_ holds. Everything down to
                // the root closes, and the formatting list is emptied.
                if (stack_.size() < 2 || !stack_[1].is(BODY) || !frameset_ok_) return false;
                while (stack_.size() > 1) pop();
                formatting_.clear();
                insert(t);
                mode_ = Mode::IN_FRAMESET;
                return false;
            case PRE: case LISTING:
                close_p_in_button_scope();
                insert(t);
                frameset_ok_ = false;
                return false;
            case FORM: {
                const bool in_template = template_open();
                // Outside a template, a second form is ignored while the form pointer is set.
                if (form_ && !in_template) return false;
                close_p_in_button_scope();
                insert(t);
                // The form pointer is set only outside a template.
                if (!in_template) form_ = current().serial;
                return false;
            }
            // Closes the nearest item of the same kind unless a special element other than
            // address, div or p lies between.
            case LI: case DD: case DT: {
                frameset_ok_ = false;
                for (std::size_t i = stack_.size(); i-- > 0;) {
                    spend(1);
                    const Element& e = stack_[i];
                    const bool item = tag == LI ? e.is(LI) : (e.is(DD) || e.is(DT));
                    if (item) {
                        const Tag closing = e.tag;
                        implied_end_tags(closing);
                        pop_until(closing);
                        break;
                    }
                    if (e.special() && !e.is(ADDRESS) && !e.is(DIV) && !e.is(P)) break;
                }
                close_p_in_button_scope();
                insert(t);
                return false;
            }
            // After plaintext, the rest of the page is text.
            case PLAINTEXT:
                close_p_in_button_scope();
                insert(t);
                lex_ = Lex::PLAINTEXT;
                return false;
            // A button in scope closes before a new one opens.
            case BUTTON:
                if (in_scope(BUTTON)) {
                    implied_end_tags();
                    pop_until(BUTTON);
                }
                reconstruct();
                insert(t);
                frameset_ok_ = false;
                return false;
            // An a still in the list is run through the adoption agency, then removed from both
            // lists if it stays in either.
            case A:
                if (const auto a = last_formatting(A)) {
                    const Element active = formatting_[*a].element;
                    adoption(A);
                    if (const auto still = in_formatting(active)) remove_formatting(*still);
                    if (is_open(active)) erase(static_cast<std::size_t>(position_[active.serial]));
                }
                reconstruct();
                insert(t);
                add_formatting(current());
                return false;
            // A nobr in scope goes through the adoption agency before the new one.
            case NOBR:
                reconstruct();
                if (in_scope(NOBR)) {
                    adoption(NOBR);
                    reconstruct();
                }
                insert(t);
                add_formatting(current());
                return false;
            // These hold a marker, so formatting elements outside them are not brought back
            // inside.
            case APPLET: case MARQUEE: case OBJECT:
                reconstruct();
                insert(t);
                add_marker();
                frameset_ok_ = false;
                return false;
            // Outside quirks mode a table closes an open p first.
            case TABLE:
                if (!quirks_) close_p_in_button_scope();
                insert(t);
                frameset_ok_ = false;
                mode_ = Mode::IN_TABLE;
                return false;
            // Void elements open and close at once, after the formatting elements are brought
            // back.
            case AREA: case BR: case EMBED: case IMG: case IMAGE: case KEYGEN: case WBR:
                reconstruct();
                insert(t);
                pop();
                frameset_ok_ = false;
                return false;
            case INPUT:
                reconstruct();
                insert(t);
                pop();
                // A hidden input leaves a frameset possible.
                if (!t.hidden) frameset_ok_ = false;
                return false;
            case MENUITEM: case PARAM: case SOURCE: case TRACK:  // the parser holds menuitem empty
                insert(t);
                pop();
                return false;
            case HR:
                close_p_in_button_scope();
                insert(t);
                pop();
                frameset_ok_ = false;
                return false;
            // Charges the elements the parser builds for isindex: a form holding an hr, a label
            // holding an input, and another hr. None of them stays open.
            case ISINDEX:
                // Stands for a small form that it opens and closes at once.
                if (form_ && !template_open()) return false;
                close_p_in_button_scope();
                frameset_ok_ = false;
                push(implied(FORM));
                push(implied(HR));
                pop();
                push(implied(LABEL));
                push(implied(INPUT));
                pop();
                pop();
                push(implied(HR));
                pop();
                pop();
                return false;
            // No reconstruct for a textarea, and RCDATA until its end tag.
            case TEXTAREA:
                raw(t, Lex::RCDATA);
                frameset_ok_ = false;
                return false;
            case XMP:
                close_p_in_button_scope();
                reconstruct();
                frameset_ok_ = false;
                raw(t, Lex::RAWTEXT);
                return false;
            case IFRAME:
                frameset_ok_ = false;
                raw(t, Lex::RAWTEXT);
                return false;
            case NOEMBED:
                raw(t, Lex::RAWTEXT);
                return false;
            case SELECT: {
                reconstruct();
                insert(t);
                frameset_ok_ = false;
                const Mode m = mode_;
                mode_ = (m == Mode::IN_TABLE || m == Mode::IN_CAPTION || m == Mode::IN_TABLE_BODY ||
                         m == Mode::IN_ROW || m == Mode::IN_CELL)
                            ? Mode::IN_SELECT_IN_TABLE
                            : Mode::IN_SELECT;
                return false;
            }
            // A new option or optgroup closes an option that is the current element.
            case OPTGROUP: case OPTION:
                if (current().is(OPTION)) pop();
                reconstruct();
                insert(t);
                return false;
            // Inside ruby, all implied ends close before rb and rtc, and all but rtc before rp and
            // rt.
            case RB: case RTC:
                if (in_scope(RUBY)) implied_end_tags();
                insert(t);
                return false;
            case RP: case RT:
                if (in_scope(RUBY)) implied_end_tags(RTC);
                insert(t);
                return false;
            // Opens the root of SVG or MathML, at 80 steps an attribute like any foreign element.
            case MATH: case SVG:
                reconstruct();
                spend(80 * std::uint64_t{t.attributes});
                push(element_of(t, tag == MATH ? Ns::MATH : Ns::SVG));
                if (t.self_closing) pop();
                return false;
            // Any other start tag, unknown ones included, opens as an ordinary element.
            default:
                reconstruct();
                insert(t);
                return false;
        }
    }

    // The rules for an end tag that names no rule of its own.
    void any_other_end(const Token& t) {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            spend(1);
            const Element& e = stack_[i];
            if (e.is(t.tag)) {
                implied_end_tags(t.tag);
                while (stack_.size() > i) pop();
                return;
            }
            if (e.special()) return;
        }
    }

    // End tags in body.
    bool body_end(const Token& t) {
        const Tag tag = t.tag;
        // Every formatting end tag goes to the adoption agency.
        if (in(tag, FORMATTING)) {
            adoption(tag);
            return false;
        }
        if (in(tag, HEADING)) {
            // Any heading in scope answers, so "</h2>" closes an open h3.
            if (!in_scope_if([](const Element& e) { return e.is(HEADING); }, Scope::PLAIN)) return false;
            implied_end_tags();
            pop_until_heading();
            return false;
        }
        switch (tag) {
            case TEMPLATE: return in_head(t);
            // "</body>" and "</html>" close nothing. They move to after body, and "</html>" is
            // handled again there.
            case BODY: case HTML:
                if (!in_scope(BODY)) return false;
                spend(stack_.size());
                mode_ = Mode::AFTER_BODY;
                return tag == HTML;
            case ADDRESS: case ARTICLE: case ASIDE: case BLOCKQUOTE: case BUTTON: case CENTER:
            case DETAILS: case DIR: case DIV: case DL: case FIELDSET: case FIGCAPTION: case FIGURE:
            case FOOTER: case HEADER: case HGROUP: case LISTING: case MAIN: case MENU: case NAV:
            case OL: case PRE: case SECTION: case SUMMARY: case UL:
                if (!in_scope(tag)) return false;
                implied_end_tags();
                pop_until(tag);
                return false;
            // The form end tag outside a template closes only the form the pointer names.
            case FORM:
                if (!template_open()) {
                    // Only the form the pointer names closes, and only it.
                    const auto node = form_;
                    form_.reset();
                    if (!node || !is_open_serial(*node) ||
                        !in_scope_if([&](const Element& e) { return e.serial == *node; }, Scope::PLAIN))
                        return false;
                    implied_end_tags();
                    // Only the form element leaves the stack, wherever it stands. What it holds
                    // stays open.
                    erase(static_cast<std::size_t>(position_[*node]));
                    return false;
                }
                // In a template the parser closes a form only when it is
                // the current element.
                if (!in_scope(FORM)) return false;
                implied_end_tags();
                if (current().is(FORM)) pop();
                return false;
            // With no p in button scope an empty p is made and closed, so a lone "</p>" still
            // costs an element.
            case P:
                if (!in_scope(P, Scope::BUTTON)) push(implied(P));
                close_p();
                return false;
            // li looks only within list scope.
            case LI:
                if (!in_scope(LI, Scope::LIST)) return false;
                implied_end_tags(LI);
                pop_until(LI);
                return false;
            case DD: case DT:
                if (!in_scope(tag)) return false;
                implied_end_tags(tag);
                pop_until(tag);
                return false;
            // Table scope, then everything in them closes and the formatting list clears to their
            // marker.
            case APPLET: case MARQUEE: case OBJECT:
                // The parser looks for these as far down as a table.
                if (!in_scope(tag, Scope::TABLE)) return false;
                implied_end_tags();
                pop_until(tag);
                clear_to_marker();
                return false;
            // "</br>" costs a br that opens and closes.
            case BR:
                // As a "<br>", though the parser leaves a frameset possible.
                reconstruct();
                push(implied(BR));
                pop();
                return false;
            default:
                any_other_end(t);
                return false;
        }
    }

    // is_open by serial alone, for a form pointer that holds no Element.
    bool is_open_serial(std::uint32_t serial) const {
        return serial < position_.size() && position_[serial] >= 0;
    }

    // Within a raw-text element, its text is consumed here.
    bool in_text(const Token& t) {
        if (t.kind == Kind::TEXT) return false;
        // The page ended in raw text: the element closes and the end is handled again in the mode
        // before it.
        if (t.kind == Kind::END_OF_PAGE) {
            pop();
            mode_ = original_;
            return true;
        }
        // Any other token, the raw element's end tag, closes it.
        pop();
        mode_ = original_;
        return false;
    }

    // Pops until html, a template or one of the given HTML tags is current.
    void clear_to(std::initializer_list<Tag> context) {
        while (!stack_.empty()) {
            const Element& e = current();
            if (e.is(HTML) || e.is(TEMPLATE)) return;
            for (Tag c : context)
                if (e.is(c)) return;
            pop();
        }
    }

    // The parser inserts what a table cannot hold before the table, after
    // looking for the table among the open elements.
    bool foster(const Token& t) {
        spend(stack_.size());
        return in_body(t);
    }

    // The rules for tokens directly in a table.
    bool in_table(const Token& t) {
        switch (t.kind) {
            case Kind::TEXT:
                // The parser keeps a table's text aside whatever the current
                // element, and puts it before the table when it is more than
                // white space.
                if (t.words) {
                    // Text with words is fostered: charged a walk over the stack, and the
                    // formatting elements come back.
                    spend(stack_.size());
                    reconstruct();
                    frameset_ok_ = false;
                }
                return false;
            case Kind::COMMENT: case Kind::DOCTYPE: return false;
            case Kind::END_OF_PAGE: return in_body(t);
            case Kind::START:
                switch (t.tag) {
                    // A caption holds a marker and opens in its own mode.
                    case CAPTION:
                        clear_to({TABLE});
                        add_marker();
                        insert(t);
                        mode_ = Mode::IN_CAPTION;
                        return false;
                    case COLGROUP:
                        clear_to({TABLE});
                        insert(t);
                        mode_ = Mode::IN_COLUMN_GROUP;
                        return false;
                    // A col gets an implied colgroup and is handled again there.
                    case COL:
                        clear_to({TABLE});
                        push(implied(COLGROUP));
                        mode_ = Mode::IN_COLUMN_GROUP;
                        return true;
                    case TBODY: case TFOOT: case THEAD:
                        clear_to({TABLE});
                        insert(t);
                        mode_ = Mode::IN_TABLE_BODY;
                        return false;
                    // A cell or row gets an implied tbody and is handled again.
                    case TD: case TH: case TR:
                        clear_to({TABLE});
                        push(implied(TBODY));
                        mode_ = Mode::IN_TABLE_BODY;
                        return true;
                    // A table start tag inside a table closes the open one and is handled again.
                    case TABLE:
                        if (!in_scope(TABLE, Scope::TABLE)) return false;
                        pop_until(TABLE);
                        reset_mode();
                        return true;
                    case STYLE: case SCRIPT: case TEMPLATE: return in_head(t);
                    // Only a hidden input stays in the table. Any other is fostered.
                    case INPUT:
                        if (!t.hidden) return foster(t);
                        insert(t);
                        pop();
                        return false;
                    // A form in a table opens and closes at once, but still sets the pointer.
                    case FORM:
                        if (form_ || template_open()) return false;
                        insert(t);
                        form_ = current().serial;
                        pop();
                        return false;
                    default: return foster(t);
                }
            case Kind::END:
                switch (t.tag) {
                    case TABLE:
                        if (!in_scope(TABLE, Scope::TABLE)) return false;
                        pop_until(TABLE);
                        reset_mode();
                        return false;
                    // These end tags are ignored in a table.
                    case BODY: case CAPTION: case COL: case COLGROUP: case HTML: case TBODY: case TD:
                    case TFOOT: case TH: case THEAD: case TR:
                        return false;
                    case TEMPLATE: return in_head(t);
                    default: return foster(t);
                }
        }
        return false;
    }

    // A closing token ends the caption. Everything but "</caption>" is then handled again in the
    // table.
    bool in_caption(const Token& t) {
        const bool closes = end(t, CAPTION) || end(t, TABLE) ||
                            (t.kind == Kind::START && (t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP ||
                                                       t.tag == TBODY || t.tag == TD || t.tag == TFOOT ||
                                                       t.tag == TH || t.tag == THEAD || t.tag == TR));
        if (closes) {
            if (!in_scope(CAPTION, Scope::TABLE)) return false;
            implied_end_tags();
            pop_until(CAPTION);
            clear_to_marker();
            mode_ = Mode::IN_TABLE;
            return !end(t, CAPTION);
        }
        if (t.kind == Kind::END && (t.tag == BODY || t.tag == COL || t.tag == COLGROUP || t.tag == HTML ||
                                    t.tag == TBODY || t.tag == TD || t.tag == TFOOT || t.tag == TH ||
                                    t.tag == THEAD || t.tag == TR))
            return false;
        return in_body(t);
    }

    // Inside a colgroup.
    bool in_column_group(const Token& t) {
        if (t.kind == Kind::COMMENT || t.kind == Kind::DOCTYPE || (t.kind == Kind::TEXT && !t.words)) return false;
        if (start(t, HTML)) return in_body(t);
        if (start(t, COL)) {
            insert(t);
            pop();
            return false;
        }
        if (end(t, COLGROUP)) {
            if (!current().is(COLGROUP)) return false;
            pop();
            mode_ = Mode::IN_TABLE;
            return false;
        }
        if (end(t, COL)) return false;
        if (start(t, TEMPLATE) || end(t, TEMPLATE)) return in_head(t);
        if (t.kind == Kind::END_OF_PAGE) return in_body(t);
        // Anything else closes the colgroup and is handled again in the table. With something else
        // current, the token is dropped.
        if (!current().is(COLGROUP)) return false;
        pop();
        mode_ = Mode::IN_TABLE;
        return true;
    }

    // Inside a tbody, thead or tfoot.
    bool in_table_body(const Token& t) {
        if (start(t, TR)) {
            clear_to({TBODY, TFOOT, THEAD});
            insert(t);
            mode_ = Mode::IN_ROW;
            return false;
        }
        // A cell gets an implied tr and is handled again.
        if (start(t, TD) || start(t, TH)) {
            clear_to({TBODY, TFOOT, THEAD});
            push(implied(TR));
            mode_ = Mode::IN_ROW;
            return true;
        }
        if (end(t, TBODY) || end(t, TFOOT) || end(t, THEAD)) {
            if (!in_scope(t.tag, Scope::TABLE)) return false;
            clear_to({TBODY, TFOOT, THEAD});
            pop();
            mode_ = Mode::IN_TABLE;
            return false;
        }
        if ((t.kind == Kind::START && (t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP || t.tag == TBODY ||
                                       t.tag == TFOOT || t.tag == THEAD)) ||
            end(t, TABLE)) {
            // Closes the section only if one is in table scope, then handles the token again in
            // the table.
            if (!in_scope(TBODY, Scope::TABLE) && !in_scope(THEAD, Scope::TABLE) && !in_scope(TFOOT, Scope::TABLE))
                return false;
            clear_to({TBODY, TFOOT, THEAD});
            pop();
            mode_ = Mode::IN_TABLE;
            return true;
        }
        if (t.kind == Kind::END && (t.tag == BODY || t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP ||
                                    t.tag == HTML || t.tag == TD || t.tag == TH || t.tag == TR))
            return false;
        return in_table(t);
    }

    // Inside a row.
    bool in_row(const Token& t) {
        if (start(t, TD) || start(t, TH)) {
            clear_to({TR});
            insert(t);
            mode_ = Mode::IN_CELL;
            // Each cell holds a marker, so formatting outside it is not brought back inside.
            add_marker();
            return false;
        }
        const bool ends_row = (t.kind == Kind::START && (t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP ||
                                                         t.tag == TBODY || t.tag == TFOOT || t.tag == THEAD ||
                                                         t.tag == TR)) ||
                              end(t, TABLE) || end(t, TR);
        if (ends_row) {
            if (!in_scope(TR, Scope::TABLE)) return false;
            clear_to({TR});
            pop();
            mode_ = Mode::IN_TABLE_BODY;
            // "</tr>" is done here. Other closing tokens go on to the section.
            return !end(t, TR);
        }
        if (end(t, TBODY) || end(t, TFOOT) || end(t, THEAD)) {
            // A section's end tag closes the row only if both are in table scope.
            if (!in_scope(t.tag, Scope::TABLE) || !in_scope(TR, Scope::TABLE)) return false;
            clear_to({TR});
            pop();
            mode_ = Mode::IN_TABLE_BODY;
            return true;
        }
        if (t.kind == Kind::END && (t.tag == BODY || t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP ||
                                    t.tag == HTML || t.tag == TD || t.tag == TH))
            return false;
        return in_table(t);
    }

    // Pops to the nearest td or th, itself included, then clears the formatting list to the cell's
    // marker.
    void close_cell() {
        implied_end_tags();
        while (!stack_.empty() && !current().is(TD) && !current().is(TH)) pop();
        pop();
        clear_to_marker();
        mode_ = Mode::IN_ROW;
    }

    // Inside a cell.
    bool in_cell(const Token& t) {
        if (end(t, TD) || end(t, TH)) {
            if (!in_scope(t.tag, Scope::TABLE)) return false;
            implied_end_tags();
            pop_until(t.tag);
            clear_to_marker();
            mode_ = Mode::IN_ROW;
            return false;
        }
        if (t.kind == Kind::START && (t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP || t.tag == TBODY ||
                                      t.tag == TD || t.tag == TFOOT || t.tag == TH || t.tag == THEAD ||
                                      t.tag == TR)) {
            // A table part starting in a cell closes the cell and is handled again in the row.
            if (!in_scope(TD, Scope::TABLE) && !in_scope(TH, Scope::TABLE)) return false;
            close_cell();
            return true;
        }
        if (t.kind == Kind::END && (t.tag == BODY || t.tag == CAPTION || t.tag == COL || t.tag == COLGROUP ||
                                    t.tag == HTML))
            return false;
        if (t.kind == Kind::END && (t.tag == TABLE || t.tag == TBODY || t.tag == TFOOT || t.tag == THEAD ||
                                    t.tag == TR)) {
            // Closes the cell only if the named element is in table scope.
            if (!in_scope(t.tag, Scope::TABLE)) return false;
            close_cell();
            return true;
        }
        return in_body(t);
    }

    // Closes the nearest select and all in it, then picks the mode from the stack.
    void close_select() {
        pop_until(SELECT);
        reset_mode();
    }

    // Inside a select. Text and unlisted tags cost nothing beyond their token.
    bool in_select(const Token& t) {
        switch (t.kind) {
            case Kind::TEXT: case Kind::COMMENT: case Kind::DOCTYPE: return false;
            case Kind::END_OF_PAGE: return in_body(t);
            case Kind::START:
                switch (t.tag) {
                    case HTML: return in_body(t);
                    case OPTION:
                        if (current().is(OPTION)) pop();
                        insert(t);
                        return false;
                    case OPTGROUP:
                        if (current().is(OPTION)) pop();
                        if (current().is(OPTGROUP)) pop();
                        insert(t);
                        return false;
                    case SELECT:
                        // A select start tag inside a select closes it.
                        if (in_scope(SELECT, Scope::SELECT)) close_select();
                        return false;
                    case INPUT: case KEYGEN: case TEXTAREA:
                        // input, keygen and textarea close the select and are handled again
                        // outside it.
                        if (!in_scope(SELECT, Scope::SELECT)) return false;
                        close_select();
                        return true;
                    case SCRIPT: case TEMPLATE: return in_head(t);
                    default: return false;
                }
            case Kind::END:
                switch (t.tag) {
                    case OPTGROUP:
                        // "</optgroup>" closes an option directly inside the optgroup too.
                        if (current().is(OPTION) && stack_.size() >= 2 && stack_[stack_.size() - 2].is(OPTGROUP))
                            pop();
                        if (current().is(OPTGROUP)) pop();
                        return false;
                    case OPTION:
                        if (current().is(OPTION)) pop();
                        return false;
                    case SELECT:
                        if (in_scope(SELECT, Scope::SELECT)) close_select();
                        return false;
                    case TEMPLATE: return in_head(t);
                    default: return false;
                }
        }
        return false;
    }

    // A table tag closes the select and is handled again. For end tags this happens only if their
    // element is in table scope.
    bool in_select_in_table(const Token& t) {
        const bool table_tag = t.tag == CAPTION || t.tag == TABLE || t.tag == TBODY || t.tag == TFOOT ||
                               t.tag == THEAD || t.tag == TR || t.tag == TD || t.tag == TH;
        if (t.kind == Kind::START && table_tag) {
            close_select();
            return true;
        }
        if (t.kind == Kind::END && table_tag) {
            if (!in_scope(t.tag, Scope::TABLE)) return false;
            close_select();
            return true;
        }
        return in_select(t);
    }

    // Replaces the top template mode, so the mode stack keeps one entry per open template.
    void switch_template_mode(Mode m) {
        if (!template_modes_.empty()) template_modes_.pop_back();
        template_modes_.push_back(m);
        mode_ = m;
    }

    // The rules for a template's content.
    bool in_template(const Token& t) {
        switch (t.kind) {
            case Kind::TEXT: case Kind::COMMENT: case Kind::DOCTYPE: return in_body(t);
            case Kind::END_OF_PAGE:
                // At the page's end each open template closes in turn, with the end handled again
                // each time.
                if (!template_open()) return false;
                pop_until(TEMPLATE);
                clear_to_marker();
                if (!template_modes_.empty()) template_modes_.pop_back();
                reset_mode();
                return true;
            case Kind::END:
                if (t.tag == TEMPLATE) return in_head(t);
                return false;
            case Kind::START:
                switch (t.tag) {
                    case BASE: case BASEFONT: case BGSOUND: case LINK: case META: case NOFRAMES:
                    case SCRIPT: case STYLE: case TEMPLATE: case TITLE:
                        return in_head(t);
                    case CAPTION: case COLGROUP: case TBODY: case TFOOT: case THEAD:
                        switch_template_mode(Mode::IN_TABLE);
                        return true;
                    case COL: switch_template_mode(Mode::IN_COLUMN_GROUP); return true;
                    case TR: switch_template_mode(Mode::IN_TABLE_BODY); return true;
                    case TD: case TH: switch_template_mode(Mode::IN_ROW); return true;
                    // Any other start tag makes the template's mode body and is handled again.
                    default: switch_template_mode(Mode::IN_BODY); return true;
                }
        }
        return false;
    }

    // After "</body>".
    bool after_body(const Token& t) {
        if ((t.kind == Kind::TEXT && !t.words) || start(t, HTML)) return in_body(t);
        if (t.kind == Kind::COMMENT || t.kind == Kind::DOCTYPE || t.kind == Kind::END_OF_PAGE) return false;
        if (end(t, HTML)) {
            mode_ = Mode::AFTER_AFTER_BODY;
            return false;
        }
        // Anything else goes back to body and is handled again.
        mode_ = Mode::IN_BODY;
        return true;
    }

    // Inside a frameset.
    bool in_frameset(const Token& t) {
        if (start(t, HTML)) return in_body(t);
        if (start(t, FRAMESET)) {
            insert(t);
            return false;
        }
        if (end(t, FRAMESET)) {
            // A frameset end tag with only the root open is ignored.
            if (current().is(HTML)) return false;
            pop();
            // After the outermost frameset closes, the mode moves on.
            if (!current().is(FRAMESET)) mode_ = Mode::AFTER_FRAMESET;
            return false;
        }
        if (start(t, FRAME)) {
            insert(t);
            pop();
            return false;
        }
        if (start(t, NOFRAMES)) return in_head(t);
        return false;
    }

    // After a frameset only html, noframes and the end of html do anything.
    bool after_frameset(const Token& t) {
        if (start(t, HTML)) return in_body(t);
        if (end(t, HTML)) {
            mode_ = Mode::AFTER_AFTER_FRAMESET;
            return false;
        }
        if (start(t, NOFRAMES)) return in_head(t);
        return false;
    }

    // After "</html>", anything but white space, comments and html goes back to body.
    bool after_after_body(const Token& t) {
        if (t.kind == Kind::COMMENT || t.kind == Kind::END_OF_PAGE) return false;
        if (t.kind == Kind::DOCTYPE || (t.kind == Kind::TEXT && !t.words) || start(t, HTML)) return in_body(t);
        mode_ = Mode::IN_BODY;
        return true;
    }

    // After both frameset end tags only html and noframes do anything.
    bool after_after_frameset(const Token& t) {
        if (start(t, HTML)) return in_body(t);
        if (start(t, NOFRAMES)) return in_head(t);
        return false;
    }

    // Picks the mode from the open elements, as after closing a table, select or template.
    void reset_mode() { mode_ = appropriate_mode(); }

    // The parser picks the mode by the tag alone, so an SVG "tbody" counts.
    Mode appropriate_mode() {
        for (std::size_t i = stack_.size(); i-- > 0;) {
            spend(1);
            const Tag tag = stack_[i].tag;
            const bool last = i == 0;
            switch (tag) {
                case SELECT:
                    // A select finds a table below it, before any template, for the table select
                    // mode. The bottom element is never looked at.
                    for (std::size_t j = i; !last && j-- > 1;) {
                        spend(1);
                        if (stack_[j].tag == TEMPLATE) break;
                        if (stack_[j].tag == TABLE) return Mode::IN_SELECT_IN_TABLE;
                    }
                    return Mode::IN_SELECT;
                case TD: case TH:
                    // A cell at the bottom does not count.
                    if (!last) return Mode::IN_CELL;
                    break;
                case TR: return Mode::IN_ROW;
                case TBODY: case THEAD: case TFOOT: return Mode::IN_TABLE_BODY;
                case CAPTION: return Mode::IN_CAPTION;
                case COLGROUP: return Mode::IN_COLUMN_GROUP;
                case TABLE: return Mode::IN_TABLE;
                // A template takes its own mode from the top of the template mode stack.
                case TEMPLATE: return template_modes_.empty() ? Mode::IN_TEMPLATE : template_modes_.back();
                case HEAD:
                    if (!last) return Mode::IN_HEAD;
                    break;
                case BODY: return Mode::IN_BODY;
                case FRAMESET: return Mode::IN_FRAMESET;
                // A root html goes before or after the head, by head_seen_.
                case HTML: return head_seen_ ? Mode::AFTER_HEAD : Mode::BEFORE_HEAD;
                default: break;
            }
            // The bottom reached without a match gives body.
            if (last) return Mode::IN_BODY;
        }
        return Mode::IN_BODY;
    }

    // A view of the page. Every name, raw_name_ and token refers into it.
    std::string_view page_;
    std::uint64_t limit_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    // steps_whole_ is the count before the last token, the one run answers when it stops short.
    std::uint64_t steps_ = 0, steps_whole_ = 0;
    bool over_ = false;
    // last_whole_ is where the last whole token ended.
    std::size_t pos_ = 0, last_whole_ = 0;
    // Set once END_OF_PAGE has been handed out or a tag was cut off by the page's end.
    bool ended_ = false;
    Lex lex_ = Lex::DATA;
    // The raw-text element's name, for raw_end.
    std::string_view raw_name_;

    // original_ is the mode TEXT returns to.
    Mode mode_ = Mode::INITIAL, original_ = Mode::IN_BODY;
    // One mode for each open template.
    std::vector<Mode> template_modes_;
    std::vector<Element> stack_;
    std::vector<Formatting> formatting_;
    // Where each element ever inserted stands among the open ones, -1 once closed.
    std::vector<std::int32_t> position_;
    // deepest_whole_ goes with steps_whole_ and last_whole_.
    std::size_t deepest_ = 0, deepest_whole_ = 0;
    // The form pointer as a serial. It is empty when no form is open outside a template.
    std::optional<std::uint32_t> form_;
    // frameset_ok_ lets a frameset replace the body until content rules it out.
    bool quirks_ = false, frameset_ok_ = true, head_seen_ = false;
    // Attributes merged into html and body, weighing later merges.
    std::uint64_t html_attributes_ = 0, body_attributes_ = 0;
};

}  // namespace

// The limit grows in step with the page's length plus a fixed allowance, so a page costs too much
// only where its markup makes the parser work beyond that.
ParseCost parse_cost(std::string_view page, std::optional<std::chrono::steady_clock::time_point> deadline) {
    return Cost(page, STEPS_PER_BYTE * page.size() + STEPS_ANY_PAGE, deadline).run();
}

}  // namespace temdix::html
