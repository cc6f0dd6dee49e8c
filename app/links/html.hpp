#pragma once
// HTML read without a tree builder: character references ("&amp;", "&#233;",
// "&nbsp") in text copied out of a page, and the start tags of a page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace temdix::html {

// Decodes named and numeric character references the way an HTML5 parser
// does. In an attribute value a legacy name without ";" that is followed by
// "=" or a letter or digit stays as written, so "?a=1&region=2" keeps its
// "&region" where running text would turn "&reg" into "®".
std::string unescape(std::string_view text, bool in_attribute = false);
// The same, adding to steps what the decoding cost: the text's length, and
// for each "&" its run of letters, the slots of the one look-up a ";" after
// them asks for, and a step a letter of the legacy name it may begin with.
std::string unescape(std::string_view text, bool in_attribute, std::uint64_t& steps);

// ---- The start tags of a page ----

// An attribute of a start tag as an HTML5 tokenizer hands it on: the name in
// lower case, the value with its character references decoded, and no value
// for an attribute written without "=".
using Attribute = std::pair<std::string_view, std::optional<std::string_view>>;
using Attributes = std::vector<Attribute>;

// The tag's name in lower case and its attributes in their written order, the
// first of a repeated name only. The texts live until the call returns.
using OnStartTag = std::function<void(std::string_view name, const Attributes& attributes)>;

struct Reading {
    // Read to its end, not stopped by the deadline.
    bool whole = false;
    // Bytes the tokenizer went over, names it hashed, compared and looked up,
    // and open elements it looked at: what the reading cost in time, in step
    // with the page's length whatever its markup. The memory it takes is not
    // counted. Besides the page, each stretch of SVG, MathML or HTML inside
    // another (see below) takes about 0.1 KB and 32 bytes an element it
    // holds; once it has forgotten elements 1.9 KB more, and once it counts
    // them 3 KB more. A page of such stretches nested one in another, each
    // with 17 elements open (about 56 bytes of markup a stretch), takes at
    // its peak some 60 times its length: 536 MiB for a page of 8 MiB, the
    // largest the icon search reads (RelWithDebInfo with glibc's allocator,
    // the reading alone).
    std::uint64_t steps = 0;
};

// Reads the page in one pass as an HTML5 tokenizer does and calls on_tag for
// every start tag, self-closing ones included, in document order. Comments,
// DOCTYPEs, bogus comments and the text of script, style, title, textarea and
// the other raw-text elements hold no tags; in SVG and MathML content those
// elements hold markup, and CDATA sections hold text there and at an
// integration point (foreignObject, mi and the like) until an HTML element
// opens in it; mglyph and malignmark straight in mi and the like are
// MathML. Malformed markup never stops it; a tag that the page's end cuts
// off is not reported. The deadline is looked at every so often.
//
// With no tree builder, what a tree builder would make of the page is
// guessed from the tags, and the guess departs from it here:
// - Each stretch of HTML, SVG or MathML remembers its innermost eight open
//   elements, holds up to eight more, knows 64 deeper ones by a number of
//   their name in their order and counts those deeper still by number.
//   The names of most HTML elements and SVG's and MathML's roots and
//   points have a number of their own; other names share the 91 numbers
//   left by their hash, so that past the eight an end tag of such a name
//   may close an element of another name of its number. An end tag looks
//   past the eight in SVG and MathML; in HTML a block's (not a list
//   item's, a paragraph's, a heading's, a button's, a form's or a
//   table's) and one of no special or formatting element do, and only
//   while no element of a scope's end (a cell, a table, object and the
//   like) or formatting element is open in the stretch but for those
//   closed by a tag of their own name or of a table's part, template,
//   object, applet or marquee; the latter also only while no special
//   element is held in the stretch, remembered or not, and none is kept
//   or counted between its element and the end tag. It looks among the
//   held, then the kept, then the counted. Of the counted, the end tag
//   closes those whose numbers all lie deeper; a number with some on
//   either side keeps only its outermost, and so does the closed one's
//   unless its others lie one in another.
// - An end tag walks out over at most four empty integration points nested
//   in one another's SVG or MathML.
// - SVG and MathML content end at their element's end tag, at an HTML start
//   tag that breaks out of them, at "</p>" and "</br>", and at the end tag
//   of an HTML element open around them that the end tag finds as above. A table's end tags and
//   template's also reach past an integration point to the table around the
//   SVG, as far as the nearest stretch that holds part of a table, and only
//   where the innermost part of it says the tree builder would look for them.
// - An HTML end tag closes the innermost remembered element of its name in
//   its stretch and all in it: the tree builder's checks of scope (a cell
//   or a block between), its adoption of misnested formatting elements and
//   its bringing back of formatting elements after a block are not made.
//   So a formatting element that an implied end closed (an a in a p that
//   a div's start tag closes) stays closed: SVG or MathML that the tree
//   builder opens in the a it brings back does not end at the a's end tag.
//   "</body>" and "</html>" close nothing; "</form>" in SVG or MathML closes
//   nothing, as the tree builder takes the form alone out, but in HTML it
//   closes what the form holds, which the tree builder leaves open.
// - Of the ends the tree builder implies at a start tag, only these are
//   made, and only of elements among the eight their stretch remembers: a
//   p closed by a block's, a list item's or a heading's start tag,
//   li by li, dd and dt by either, a heading just opened by the next, an
//   option just opened by option or optgroup, button by button, a table's
//   cell, row or section by the next cell, row or section, and a or nobr by
//   the next of its name with no block between. Not made: a p closed by a
//   table (the tree builder does so but in quirks mode), a or nobr closing
//   its like over a block, ruby's, the select mode's, the rows and sections
//   it inserts, and foster parenting.
// - A start tag the tree builder drops (a cell outside a table, a form in a
//   form, most tags in a frameset) still opens its element, a raw-text one
//   its raw text.
// - noscript holds markup, as it does for a tree builder with scripting off.
Reading start_tags(std::string_view page, const OnStartTag& on_tag,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace temdix::html
