/*
 * Finds, caches and serves a reference photo of a car model, keyed by make, model and year. fetch
 * takes a lock per cache key and asks cached first. On a cache miss it searches Wikidata for items
 * whose labels match the model, and picks one by the model's generation word, a code in the model
 * name, or the year's generation taken from Wikipedia section headings. It then asks Commons for
 * the item's image, downloads it, crops it to 16:10 and stores a JPEG beside a JSON side file of
 * credits. A search that finds nothing is stored as a dated miss record. Text is compared after
 * _ascii folding and splitting into lowercase ASCII tokens of letters and digits.
 */
#include "app/photos/modelphoto.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/core/clock.hpp"
#include "app/core/config.hpp"
#include "app/core/files.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"
#include "app/net/http.hpp"
#include "app/photos/photos.hpp"
#include "app/store/paths.hpp"

namespace temdix::modelphoto {
namespace fs = std::filesystem;

namespace {

// One compiled expression, shared read-only by every thread; each match has
// data of its own.
class Pattern {
  public:
    // Compiles with no options. A bad expression throws logic_error; for the function-local
    // statics below, that happens on their first use.
    explicit Pattern(const char* expression) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression), PCRE2_ZERO_TERMINATED, 0,
                              &error, &offset, nullptr);
        if (!code_) throw std::logic_error(std::string("bad pattern ") + expression);
    }
    ~Pattern() { pcre2_code_free(code_); }
    // Copying is deleted because each object frees its compiled code in the destructor, and a copy
    // would free it twice.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The groups (0 the whole match) of the first match at or after start,
    // or none; unmatched groups are empty.
    std::optional<std::vector<std::string_view>> search(std::string_view s, std::size_t start = 0,
                                                        std::uint32_t options = 0) const {
        // Match data is created for each call, so concurrent searches on one shared Pattern never
        // share mutable state.
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create_from_pattern(code_, nullptr), pcre2_match_data_free);
        if (!data) throw std::bad_alloc();
        // pcre2_match gives the count of set capture pairs, or a negative code both for no match
        // and for errors; either negative case answers nullopt.
        const int n = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), start,
                                  options, data.get(), nullptr);
        if (n < 0) return std::nullopt;
        const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data.get());
        std::vector<std::string_view> groups;
        // The views point into s, so s must outlive the result; groups after the last set one are
        // not reported at all.
        for (int i = 0; i < n; ++i)
            groups.push_back(v[2 * i] == PCRE2_UNSET ? std::string_view()
                                                     : s.substr(v[2 * i], v[2 * i + 1] - v[2 * i]));
        return groups;
    }
    // Matching from the first character on (not necessarily to the last).
    std::optional<std::vector<std::string_view>> match_start(std::string_view s) const {
        return search(s, 0, PCRE2_ANCHORED);
    }
    std::optional<std::vector<std::string_view>> full_match(std::string_view s) const {
        return search(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
    }
    std::vector<std::string> find_all(std::string_view s) const {
        std::vector<std::string> found;
        // The "<=" allows one attempt at the very end, where only an empty match could succeed.
        for (std::size_t at = 0; at <= s.size();) {
            const auto m = search(s, at);
            if (!m) break;
            const std::string_view whole = (*m)[0];
            found.emplace_back(whole);
            const std::size_t end =
                static_cast<std::size_t>(whole.data() - s.data()) + whole.size();
            // After an empty match the next search starts one byte later; otherwise it would find
            // the same empty match forever.
            at = whole.empty() ? end + 1 : end;
        }
        return found;
    }

  private:
    pcre2_code* code_ = nullptr;
};

const Pattern& TOKEN() {
    // Compiled once, on first use, with thread-safe static initialisation.
    static const Pattern p("[a-z0-9]+");
    return p;
}

// The input must already be folded, because uppercase and non-ASCII characters only separate
// tokens: "skoda octavia rs 2.0" gives skoda, octavia, rs, 2, 0.
std::vector<std::string> tokens(std::string_view folded) {
    return TOKEN().find_all(folded);
}

bool has(const std::vector<std::string>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Only exact entries of ROMAN count.
std::optional<int> roman_number(std::string_view word) {
    for (const auto& [w, n] : ROMAN)
        if (w == word) return n;
    return std::nullopt;
}

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::string word;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto n = static_cast<std::int32_t>(s.size());
    // U8_NEXT moves i past one code point. A malformed sequence yields a negative c, and its bytes
    // stay in the current word instead of splitting it.
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && text::is_space(static_cast<char32_t>(c))) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(
                s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Returns an empty string for blank input.
std::string first_word(std::string_view s) {
    const auto w = words(s);
    return w.empty() ? std::string() : w.front();
}

// Removes every "<", one or more characters other than ">", and ">".
std::string without_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Only a '<' with a later '>' and at least one character between them is removed; "<>" and an
    // unclosed '<' stay, so "a <b> c < d" becomes "a  c < d".
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '<') {
            const std::size_t close = s.find('>', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                i = close + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

}  // namespace

// Inverse of roman_number: the first ROMAN entry with this number, or an empty view when there is
// none.
std::string_view roman_word(int number) {
    for (const auto& [w, n] : ROMAN)
        if (n == number) return w;
    return {};
}

std::string _ascii(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The normaliser is fetched once; the instance belongs to ICU and is not freed here.
    static const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (!nfkd) throw std::runtime_error("Unicode normalisation is not available");
    status = U_ZERO_ERROR;
    const icu::UnicodeString decomposed =
        nfkd->normalize(icu::UnicodeString::fromUTF8(
                            icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                        status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    std::string out;
    out.reserve(static_cast<std::size_t>(decomposed.length()));
    // Walks UTF-16 code units. After NFKD an accented Latin letter is a base letter followed by
    // combining marks, and only the ASCII units are kept and lowercased, so "Škoda" becomes
    // "skoda". Letters of other scripts, including both halves of a surrogate pair, vanish
    // entirely.
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        const char16_t u = decomposed.charAt(i);
        if (u >= 0x80) continue;  // marks split off, letters of other scripts
        out += static_cast<char>(u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u);
    }
    return out;
}

// Parts rejected by value::truthy are skipped. The rest are joined and folded, and each run of
// other characters becomes one hyphen, never leading or trailing: {"Škoda", "Fabia Combi", "2015"}
// gives "skoda-fabia-combi-2015". An input of symbols only gives an empty slug.
std::string slug(const std::vector<Json>& parts) {
    std::vector<std::string> kept;
    for (const Json& part : parts)
        if (value::truthy(part)) kept.push_back(value::text_of(part));
    const std::string folded = _ascii(text::join(kept, " "));
    std::string out;
    bool gap = false;
    for (char c : folded) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty()) out += '-';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

// Each word is lowercased and trimmed of surrounding brackets, dots and commas before testing. The
// generation is the first ROMAN word (tested only when the model has several words) or a full
// "mk"/"mk." mark with a digit. The other words keep their original spelling as the base. "Golf
// (Mk.7)" tests "mk.7", giving generation roman_word(7) and base "Golf". Once a generation is
// found, later words all go to the base.
ModelName split_model(std::string_view model) {
    static const Pattern MARK("mk\\.?([0-9])");
    const std::vector<std::string> all = words(model);
    std::string generation;
    std::vector<std::string> base;
    for (const std::string& word : all) {
        std::string bare = text::lower(word);
        const auto edge = [](char c) { return c == '(' || c == ')' || c == '.' || c == ','; };
        while (!bare.empty() && edge(bare.front())) bare.erase(bare.begin());
        while (!bare.empty() && edge(bare.back())) bare.pop_back();
        if (roman_number(bare) && all.size() > 1 && generation.empty()) {
            generation = bare;
            continue;
        }
        if (generation.empty()) {
            if (const auto m = MARK.full_match(bare)) {
                // When the digit has no ROMAN word, the generation stays empty, yet the mark word
                // is still left out of the base.
                generation = roman_word((*m)[1][0] - '0');
                continue;
            }
        }
        base.push_back(word);
    }
    // If every word was taken as the generation (a lone "Mk2"), the whole model is kept as the
    // base so that the key and the searches still name it.
    return {base.empty() ? std::string(model) : text::join(base, " "), generation};
}

// Removes tags and collapses white space: "<i>Golf</i>\n  GTI" gives "Golf GTI".
std::string _strip(std::string_view text) {
    return text::join(words(without_tags(text)), " ");
}

// A model with a generation word shares one cache entry across all years; one without gets a
// separate entry for each non-zero year.
std::string _key(std::string_view make, std::string_view model, std::optional<int> year) {
    const ModelName name = split_model(model);
    std::string third = name.generation;
    if (third.empty() && year && *year != 0) third = std::to_string(*year);
    return slug({Json(std::string(make)), Json(name.base), Json(third)});
}

// The JPEG and the JSON side file (credits or a miss record) share the key as their name in one
// directory.
CachePaths _paths(std::string_view key) {
    const fs::path dir = files::private_directory(paths::data_dir() / "modelphotos");
    const std::string k(key);
    return {dir / (k + ".jpg"), dir / (k + ".json")};
}

// Has three kinds of answer. The miss object means empty input or a recent miss. Null means a
// search is needed: no side file, an expired miss, or a missing photo. Otherwise the answer is the
// side record with "file" set to the photo path. Filesystem errors and malformed side files throw
// instead of prompting a new search.
Json cached(std::string_view make, std::string_view model, std::optional<int> year) {
    const Json MISS{{"miss", true}};
    if (make.empty() || model.empty()) return MISS;
    const CachePaths files = _paths(_key(make, model, year));
    std::error_code ec;
    if (!fs::exists(files.side, ec)) {
        if (ec) throw fs::filesystem_error("cannot look at", files.side, ec);
        return nullptr;
    }
    const Json side = parse_json_text(photos::read_bytes(files.side));
    if (!side.is_object())
        throw std::runtime_error("the side file holds no object: " + files.side.string());
    if (side.contains("miss") && value::truthy(side["miss"])) {
        const auto at = side.contains("at") && side["at"].is_string()
                            ? clock::parse_iso_date(side["at"].get<std::string>())
                            : std::nullopt;
        if (!at) throw std::runtime_error("the miss record has no date: " + files.side.string());
        const auto days =
            (std::chrono::sys_days(clock::today()) - std::chrono::sys_days(*at)).count();
        // A miss holds for MISS_DAYS whole days after its date; from then on null lets fetch
        // search again.
        return days < MISS_DAYS ? MISS : Json(nullptr);
    }
    // A side record whose photo is missing is treated as absent, which sends fetch back to a full
    // search.
    if (!fs::exists(files.photo, ec)) {
        if (ec) throw fs::filesystem_error("cannot look at", files.photo, ec);
        return nullptr;
    }
    Json record{{"file", files.photo.string()}};
    // Side members are copied after "file", so a "file" member in the side file would replace the
    // path.
    for (const auto& [name, v] : side.items()) record[name] = v;
    return record;
}

// A 16:10 box. Wider pictures lose equal strips left and right: 2000x1000 gives nw 1600 and x 200,
// so the box is (200, 0, 1800, 1000). Other pictures keep their full width and lose 60% of the
// spare height from the top: 1000x1000 gives nh 625, spare 375 and y 225, so the box is (0, 225,
// 1000, 850). Right and bottom are exclusive.
Box _crop_box(image::Size size) {
    // Exact integer forms of w / h > 1.6, h * 1.6, w / 1.6 and s * 0.6.
    const std::int64_t w = size.width, h = size.height;
    if (10 * w > 16 * h) {
        const std::int64_t nw = 16 * h / 10, x = (w - nw) / 2;
        return {static_cast<int>(x), 0, static_cast<int>(x + nw), static_cast<int>(h)};
    }
    const std::int64_t nh = 10 * w / 16, spare = h - nh;
    const std::int64_t y = std::clamp<std::int64_t>(6 * spare / 10, 0, spare);
    return {0, static_cast<int>(y), static_cast<int>(w), static_cast<int>(y + nh)};
}

image::Image _crop(const image::Image& picture) {
    const Box b = _crop_box(picture.size());
    // The crop is then shrunk so that neither side exceeds WIDTH; smaller crops keep their size.
    return picture.crop(b.left, b.top, b.right - b.left, b.bottom - b.top).shrink_to_fit(WIDTH);
}

// Finds the generation a label names, as a ROMAN word, by scanning tokens in order. A ROMAN word
// other than "i" wins at once. "i" counts only when the label's last token is "i". A token "mk"
// with a digit gives that digit's ROMAN word, or ends the search with nothing when there is none.
// Failing those, an ordinal phrase such as "second generation" decides.
std::optional<std::string> _label_gen(std::string_view label) {
    static const Pattern MARK("mk([0-9])");
    const std::vector<std::string> toks = tokens(_ascii(label));
    for (const std::string& t : toks) {
        if (t != "i" && roman_number(t)) return t;
        if (t == "i" && toks.back() == "i") return t;
        if (const auto m = MARK.full_match(t)) {
            const std::string_view word = roman_word((*m)[1][0] - '0');
            if (word.empty()) return std::nullopt;
            return std::string(word);
        }
    }
    // Up to the eighth only: a label's "ninth generation" decides nothing.
    const std::string joined = text::join(toks, " ");
    for (const auto& [word, number] : ORDINALS) {
        // The scan ends at the first ORDINALS entry numbered above 8.
        if (number > 8) break;
        if (joined.find(std::string(word) + " generation") != std::string::npos)
            return std::string(roman_word(number));
    }
    return std::nullopt;
}

// Reads headings such as "Second generation (A5, 1983-1992)". The heading must start with the
// ordinal phrase. The rest must hold a year from 1900 to 2099 not touching other digits, and the
// first such year becomes the start. Tokens of two or more characters that are not years become
// codes, here "a5". Headings without a year are skipped, and so is a repeated number (the first
// one is kept). The list is ordered by number.
std::vector<Generation> _gens_of_headings(const std::vector<std::string>& headings) {
    static const Pattern HEADING(
        "(first|second|third|fourth|fifth|sixth|seventh|eighth|ninth) generation\\b(.*)");
    static const Pattern START("(?<![0-9])((?:19|20)[0-9][0-9])(?![0-9])");
    static const Pattern YEAR("(19|20)[0-9][0-9]");
    std::vector<Generation> gens;
    for (const std::string& heading : headings) {
        const std::string folded = _ascii(without_tags(heading));
        const auto m = HEADING.match_start(folded);
        if (!m) continue;
        const std::string rest((*m)[2]);
        const auto start = START.search(rest);
        if (!start) continue;
        Generation g;
        for (const auto& [word, number] : ORDINALS)
            if (word == (*m)[1]) g.number = number;
        if (std::any_of(gens.begin(), gens.end(),
                        [&](const Generation& e) { return e.number == g.number; }))
            continue;
        g.start = std::stoi(std::string((*start)[1]));
        for (const std::string& t : tokens(rest))
            if (t.size() >= 2 && !YEAR.full_match(t)) g.codes.insert(t);
        gens.push_back(std::move(g));
    }
    std::stable_sort(gens.begin(), gens.end(),
                     [](const Generation& a, const Generation& b) { return a.number < b.number; });
    return gens;
}

// Gives the last generation, in number order, that starts no later than the year: with starts
// 1996, 2004 and 2012, the year 2008 gives the second and 1990 gives none. A year in which any
// later generation starts is ambiguous and gives none, so 2012 gives none; the first generation's
// own start year still counts.
std::optional<Generation> _gen_for_year(const std::vector<Generation>& gens, int year) {
    if (gens.empty() || year < gens.front().start) return std::nullopt;
    for (std::size_t i = 1; i < gens.size(); ++i)
        if (gens[i].start == year) return std::nullopt;
    std::optional<Generation> found;
    for (const Generation& g : gens)
        if (g.start <= year) found = g;
    return found;
}

// Applies the first rule that fits and never falls back to a later one. A generation from the
// model name must equal the label's generation. Otherwise a code token in the model name (one or
// two letters, then one to three digits) must be a token of the label, as "b6" for "Passat B6".
// Otherwise the year's generation in the series decides. Of the hits, the shortest label wins.
std::optional<Candidate> _wd_pick(const std::vector<Candidate>& cands, std::string_view gen,
                                  std::optional<int> year, const std::vector<Generation>& series,
                                  std::string_view model_name) {
    static const Pattern CODE("[a-z]{1,2}[0-9]{1,3}");
    static const Pattern SPORT("\\b(?:n|rs|gti|gt|tcr|r|scout|cup)\\b");
    // The shortest label wins, counted in characters; the first among equals.
    const auto shortest =
        [](const std::vector<const Candidate*>& hits) -> std::optional<Candidate> {
        const Candidate* best = nullptr;
        for (const Candidate* c : hits)
            if (!best || text::length(c->label) < text::length(best->label)) best = c;
        if (!best) return std::nullopt;
        return *best;
    };
    std::vector<const Candidate*> hits;
    if (!gen.empty()) {
        for (const Candidate& c : cands)
            if (c.gen && *c.gen == gen) hits.push_back(&c);
        return shortest(hits);
    }
    std::string code;
    // Only the first code token counts. Tokens such as "mk7" fit the code pattern but are excluded
    // as generation marks.
    for (const std::string& t : tokens(_ascii(model_name)))
        if (CODE.full_match(t) && !t.starts_with("mk")) {
            code = t;
            break;
        }
    if (!code.empty()) {
        for (const Candidate& c : cands)
            if (has(tokens(_ascii(c.label)), code)) hits.push_back(&c);
        return shortest(hits);
    }
    // Without a year or without generations from the headings, nothing is picked.
    if (!year || series.empty()) return std::nullopt;
    const auto entry = _gen_for_year(series, *year);
    if (!entry) return std::nullopt;
    const std::string_view numeral = roman_word(entry->number);
    for (const Candidate& c : cands) {
        const std::string folded = _ascii(c.label);
        bool hit = c.gen && *c.gen == numeral;
        if (!c.gen) {
            // The make and the model name come first; a code only counts after them.
            std::vector<std::string> pieces = words(folded);
            // "Volkswagen Passat (B6)" folds to three words, and only "(b6)" is left, whose token
            // b6 is then compared with the generation's codes.
            pieces.erase(pieces.begin(), pieces.begin() + std::min<std::size_t>(2, pieces.size()));
            for (const std::string& t : tokens(text::join(pieces, " ")))
                if (entry->codes.contains(t)) hit = true;
        }
        // SPORT matches whole words only, such as "gti" in "golf gti". Sport variants are excluded
        // only under this third rule.
        if (hit && !SPORT.search(folded)) hits.push_back(&c);
    }
    return shortest(hits);
}

namespace {

enum class Service { wikidata, wikipedia, commons };

// Every request of the search names the program and how to reach its maker.
http::Request request(std::string url, const config::Timeouts& timeouts) {
    http::Request r;
    r.url = std::move(url);
    r.timeouts = timeouts;
    r.headers = {{"User-Agent",
                  "Temdix/0.1 (" + config::endpoints().contact + "; car repair shop software)"}};
    r.redirects = http::Redirects::Any;
    return r;
}

// A GET of the service's action interface with the query pairs in order; the
// reply is read as JSON whatever its status.
Json get_json(Service which, const std::vector<std::pair<std::string, std::string>>& query) {
    const config::Endpoints e = config::endpoints();
    const config::Service& service = which == Service::wikidata    ? e.wikidata
                                     : which == Service::wikipedia ? e.wikipedia
                                                                   : e.commons;
    std::string url = service.url + "/w/api.php";
    char separator = '?';
    for (const auto& [name, value] : query) {
        url += separator;
        url += http::form_encode(name) + "=" + http::form_encode(value);
        separator = '&';
    }
    return http::parse_json(http::send(request(url, service.timeouts)).body);
}

// The image file, whatever the status; larger than MAX_DOWNLOAD fails.
std::string download(const std::string& url) {
    config::Timeouts limits = config::endpoints().commons.timeouts;
    limits.connect *= 2;
    limits.idle *= 2;
    limits.total *= 2;
    http::Request r = request(url, limits);
    r.max_body = MAX_DOWNLOAD;
    return http::send(r).body;
}

}  // namespace

namespace {

// The value at a path of object members, or null when a step is missing or
// is no object: replies that lack a member count as empty.
const Json& member(const Json& j, std::initializer_list<const char*> path) {
    static const Json none;
    const Json* at = &j;
    for (const char* key : path) {
        if (!at->is_object()) return none;
        const auto it = at->find(key);
        if (it == at->end()) return none;
        at = &*it;
    }
    return *at;
}

// Missing and null members give an empty string; other values go through value::text_of.
std::string text_at(const Json& j, std::initializer_list<const char*> path) {
    const Json& v = member(j, path);
    return v.is_null() ? std::string() : value::text_of(v);
}

// One lock per cache key, alive while a call holds or waits for it.
std::shared_ptr<std::mutex> key_lock(const std::string& key) {
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<std::mutex>> locks;
    std::lock_guard g(guard);
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks[key];
    auto lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

// Credits come from public wikis and are shown on the page: no markup
// survives, not even a lone bracket.
std::string credit_text(const Json& meta, const char* entry) {
    return _strip(text::without(_strip(text_at(meta, {entry, "value"})),
                                [](char32_t c) { return c == U'<' || c == U'>'; }));
}

// Local time to the minute: the ISO date, "T", then hours and minutes, as in "T09:05".
std::string minute_now() {
    const clock::LocalTime t = clock::now();
    char hm[8];
    std::snprintf(hm, sizeof hm, "%02d:%02d", t.hour, t.minute);
    return clock::iso_date(t.date) + "T" + hm;
}

}  // namespace

// Runs two searches, "make base" and the make with the base's first word, of up to 20 hits each.
// Ids are merged in order without duplicates, and labels and claims of all are fetched in one
// request. An item is kept when its folded English label has the base's first word as a token,
// contains the make's stem and holds no WD_BAD text, and when it has an image statement (P18).
std::vector<Candidate> _wd_candidates(std::string_view make, std::string_view base) {
    const std::string m(make);
    std::vector<std::string> ids;
    for (const std::string& search : {m + " " + std::string(base), m + " " + first_word(base)}) {
        const Json reply = get_json(Service::wikidata, {{"action", "wbsearchentities"},
                                                        {"search", search},
                                                        {"language", "en"},
                                                        {"limit", "20"},
                                                        {"format", "json"},
                                                        {"type", "item"}});
        const Json& hits = member(reply, {"search"});
        if (!hits.is_array()) continue;
        for (const Json& hit : hits) {
            const std::string id = text_at(hit, {"id"});
            if (!id.empty() && !has(ids, id)) ids.push_back(id);
        }
    }
    if (ids.empty()) return {};
    if (ids.size() > 40) ids.resize(40);
    const Json reply = get_json(Service::wikidata, {{"action", "wbgetentities"},
                                                    {"ids", text::join(ids, "|")},
                                                    {"props", "labels|claims"},
                                                    {"languages", "en"},
                                                    {"format", "json"}});
    const std::string model_word = _ascii(first_word(base));
    std::string stem = _ascii(make);
    // The stem is the folded make up to its first hyphen, so "Mercedes-Benz" only has to show
    // "mercedes".
    stem = stem.substr(0, stem.find('-'));
    std::vector<Candidate> found;
    const Json& entities = member(reply, {"entities"});
    if (!entities.is_object()) return found;
    for (const auto& [id, entity] : entities.items()) {
        // Left-to-right and right-to-left marks are removed before trimming, so a label holding
        // only them counts as empty.
        const std::string label =
            text::trim(text::without(text_at(entity, {"labels", "en", "value"}),
                                     [](char32_t c) { return c == U'\u200e' || c == U'\u200f'; }));
        if (label.empty()) continue;
        // Apostrophes are dropped before folding so that they do not split a word into two tokens.
        const std::string folded =
            _ascii(text::without(label, [](char32_t c) { return c == U'\''; }));
        if (!has(tokens(folded), model_word) || folded.find(stem) == std::string::npos) continue;
        if (std::any_of(WD_BAD.begin(), WD_BAD.end(), [&](std::string_view bad) {
                return folded.find(bad) != std::string::npos;
            }))
            continue;
        std::string img;
        const Json& statements = member(entity, {"claims", "P18"});
        if (statements.is_array()) {
            // The first statement whose datavalue is present and non-empty supplies the file name.
            for (const Json& statement : statements) {
                const Json& datavalue = member(statement, {"mainsnak", "datavalue"});
                if (datavalue.is_null() || (datavalue.is_object() && datavalue.empty())) continue;
                img = text_at(datavalue, {"value"});
                break;
            }
        }
        if (img.empty()) continue;
        found.push_back({label, img, _label_gen(label)});
    }
    return found;
}

// Reads the section headings of the Wikipedia article titled with the make and the base's first
// word, with redirects followed. Any exception gives an empty list, which leaves _wd_pick without
// its year rule instead of failing the fetch.
std::vector<Generation> _series_gens(std::string_view make, std::string_view base) {
    try {
        const Json reply =
            get_json(Service::wikipedia, {{"action", "parse"},
                                          {"format", "json"},
                                          {"page", std::string(make) + " " + first_word(base)},
                                          {"prop", "sections"},
                                          {"redirects", "1"}});
        const Json& sections = member(reply, {"parse", "sections"});
        if (!sections.is_array()) return {};
        std::vector<std::string> headings;
        for (const Json& section : sections) headings.push_back(text_at(section, {"line"}));
        return _gens_of_headings(headings);
    } catch (const std::exception&) {
        return {};
    }
}

// Answers the cached or newly stored record. It answers null for an empty make or model, a recent
// miss, or a search that found no candidate. Network, decoding and write errors propagate without
// writing a miss record, so the next call tries again.
Json fetch(std::string_view make, std::string_view model, std::optional<int> year) {
    if (make.empty() || model.empty()) return nullptr;
    const std::string key = _key(make, model, year);
    // A second call for the key waits here and then finds the first one's result.
    const auto lock = key_lock(key);
    std::lock_guard hold(*lock);

    const Json hit = cached(make, model, year);
    // Here the miss object can only mean a recent miss, because empty input has already returned.
    if (hit.is_object() && value::truthy(member(hit, {"miss"}))) return nullptr;
    if (!hit.is_null()) return hit;

    const ModelName name = split_model(model);
    const CachePaths files = _paths(key);
    const std::vector<Candidate> cands = _wd_candidates(make, name.base);
    // Headings are fetched only when the model names no generation, since only then can _wd_pick
    // reach its year rule.
    const std::vector<Generation> series =
        name.generation.empty() ? _series_gens(make, name.base) : std::vector<Generation>{};
    const auto pick = _wd_pick(cands, name.generation, year, series, model);
    if (!pick) {
        // The dated miss record stops further searches for this key until MISS_DAYS have passed.
        files::write_whole(files.side,
                        stored_json(Json{{"miss", true}, {"at", clock::iso_date(clock::today())}}));
        return nullptr;
    }

    // Asks Commons for the file with a rendition RENDITION_WIDTH wide, plus the extended metadata
    // that holds the credits.
    const Json reply =
        get_json(Service::commons, {{"action", "query"},
                                    {"format", "json"},
                                    {"titles", "File:" + pick->img},
                                    {"prop", "imageinfo"},
                                    {"iiprop", "url|extmetadata"},
                                    {"iiurlwidth", std::to_string(RENDITION_WIDTH)}});
    const Json& pages = member(reply, {"query", "pages"});
    if (!pages.is_object() || pages.empty())
        throw std::runtime_error("the image reply has no page");
    // Only the reply's first page and its first image information are used.
    const Json& infos = member(pages.front(), {"imageinfo"});
    if (!infos.is_array() || infos.empty() || !infos[0].is_object())
        throw std::runtime_error("the image reply has no image information");
    const Json& info = infos[0];
    const Json& meta = member(info, {"extmetadata"});
    // The rendition is preferred; the original file is the fallback.
    std::string address = text_at(info, {"thumburl"});
    if (address.empty()) address = text_at(info, {"url"});
    if (address.empty()) throw std::runtime_error("the image reply names no file");

    // Decoded from memory and converted to 8-bit sRGB; then _crop crops and shrinks it, and it is
    // encoded as a JPEG without metadata.
    const image::Image picture = image::Image::open_bytes(download(address)).rgb();
    // The photo is written before the side record, so a failure between the two writes leaves no
    // new side record and the key is searched again.
    files::write_whole(files.photo,
                    _crop(picture).jpeg({.quality = JPEG_QUALITY, .optimize_coding = true}));

    // The author is cut to AUTHOR_CHARS. The page is the file's description page, the model is the
    // chosen label, and "at" is the minute of storing.
    Json record{{"author", text::cut(credit_text(meta, "Artist"), AUTHOR_CHARS)},
                {"license", credit_text(meta, "LicenseShortName")},
                {"page", text_at(info, {"descriptionurl"})},
                {"model", pick->label},
                {"at", minute_now()}};
    files::write_whole(files.side, stored_json(record));
    // Has the same shape as the record cached returns for a hit.
    Json answer{{"file", files.photo.string()}};
    for (const auto& [k, v] : record.items()) answer[k] = v;
    return answer;
}

}  // namespace temdix::modelphoto
