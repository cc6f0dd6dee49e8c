// The quick customer search: every active customer with its active vehicles is
// read once and matched, scored and sorted in memory.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/store/db.hpp"
#include "app/store/db_statement.hpp"
#include "app/core/text.hpp"
#include "app/core/values.hpp"

namespace temdix {
namespace {

// The lower case of s appended to out, white space and "-" dropped when strip
// is set. Every search reads the whole customer table, so this stays off ICU's
// string machinery: one-to-one case mapping per code point gives the same
// text as the full mapping except for İ (which expands) and Σ (whose form
// depends on its neighbours), and those, like ill-formed input, answer false
// so that the caller takes the exact path.
bool fold_simple(std::string_view s, bool strip, std::string& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            if (strip && (b == ' ' || b == '-' || (b >= '\t' && b <= '\r'))) continue;
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0 || c == 0x130 || c == 0x3A3) return false;
        if (strip && u_isUWhiteSpace(c)) continue;
        const UChar32 lc = u_tolower(c);
        char buf[4];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, lc);
        out.append(buf, static_cast<size_t>(len));
    }
    return true;
}

// db::plain appended to out.
void append_plain(std::string_view s, std::string& out) {
    const size_t mark = out.size();
    if (!fold_simple(s, true, out)) {
        out.resize(mark);
        out += db::plain(s);
    }
}

std::string plain_of(std::string_view s) {
    std::string out;
    append_plain(s, out);
    return out;
}

std::string lower_of(std::string_view s) {
    std::string out;
    if (!fold_simple(s, false, out)) return text::lower(s);
    return out;
}

// The words of a query: commas and white space separate them, each is
// normalised, and those that normalise to nothing (a lone "-") are dropped.
std::vector<std::string> query_words(std::string_view text) {
    std::vector<std::string> words;
    std::string piece;
    const auto flush = [&] {
        std::string w = plain_of(piece);
        if (!w.empty()) words.push_back(std::move(w));
        piece.clear();
    };
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        const int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c == ',' || (c >= 0 && text::is_space(static_cast<char32_t>(c)))) {
            flush();
        } else {
            piece.append(text.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
        }
    }
    flush();
    return words;
}

std::string_view column_text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st, i)))
             : std::string_view();
}

using store::Statement;

// One row per active vehicle of each active customer (one row with NULL vehicle
// columns when it has none), in customer order. The vehicle text is assembled
// from these rows exactly as
//   GROUP_CONCAT(COALESCE(k.make, '') || ' ' || COALESCE(k.model, '') || ' ' ||
//                COALESCE(k.spz, '') || ' ' || COALESCE(k.vin, ''), ' ') AS car_text
// over "GROUP BY c.id" would give it; SQLite's grouping machinery would
// double the cost of the one statement that every search reads in full. The
// vehicles themselves stay apart: a plate or a name may hold any separator.
const std::string CANDIDATE_ROWS =
    "SELECT c.id, c.name, c.phone, c.city, c.email, c.street, c.ico, k.make, k.model, k.spz, "
    "k.vin, k.id FROM customers c "
    "LEFT JOIN cars k ON k.customer_id = c.id AND k.archived_at IS NULL ";
const std::string CANDIDATES = CANDIDATE_ROWS + "WHERE c.archived_at IS NULL ORDER BY c.id, k.id";
// The same rows for one customer, to turn a match into its record.
const std::string ONE_CANDIDATE = CANDIDATE_ROWS + "WHERE c.id = ? ORDER BY k.id";
// One customer again for the view: nothing when it is archived or gone.
const std::string ONE_ACTIVE =
    CANDIDATE_ROWS + "WHERE c.id = ? AND c.archived_at IS NULL ORDER BY k.id";
constexpr std::string_view OWNER_OF = "SELECT customer_id FROM cars WHERE id = ?";

constexpr std::array<const char*, 7> OWN_KEYS{"id", "name", "phone", "city", "email", "street", "ico"};
enum Column { ID, NAME, PHONE, CITY, EMAIL, STREET, ICO, MAKE, MODEL, SPZ, VIN, CAR_ID };

// One candidate as its rows hand it out.
struct Candidate {
    struct Vehicle {
        std::string name, spz;
    };
    std::int64_t id = 0;
    std::array<std::string, 7> own;  // OWN_KEYS order; own[ID] unused
    // The first `listed` are this candidate's; the rest keep their room for
    // the next one, as a full read passes every customer through one candidate.
    std::vector<Vehicle> vehicles;
    std::size_t listed = 0;
    std::string car_text;

    void start(sqlite3_stmt* st) {
        id = sqlite3_column_int64(st, ID);
        for (int col = NAME; col <= ICO; ++col) own[col].assign(column_text(st, col));
        listed = 0;
        car_text.clear();
    }
    void add_vehicle_of(sqlite3_stmt* st) {
        const bool present = sqlite3_column_type(st, MAKE) != SQLITE_NULL &&
                             sqlite3_column_type(st, MODEL) != SQLITE_NULL &&
                             sqlite3_column_type(st, SPZ) != SQLITE_NULL;
        if (!car_text.empty()) car_text += ' ';
        car_text.append(column_text(st, MAKE)).append(" ").append(column_text(st, MODEL));
        car_text.append(" ").append(column_text(st, SPZ)).append(" ").append(column_text(st, VIN));
        if (!present) return;
        if (listed == vehicles.size()) vehicles.emplace_back();
        Vehicle& v = vehicles[listed++];
        v.name.assign(column_text(st, MAKE)).append(" ").append(column_text(st, MODEL));
        v.spz.assign(column_text(st, SPZ));
    }
    Json record() const {
        Json row = Json::object();
        row["id"] = id;
        for (int col = NAME; col <= ICO; ++col) row[OWN_KEYS[static_cast<size_t>(col)]] = own[col];
        Json cars = Json::array();
        for (std::size_t i = 0; i < listed; ++i)
            cars.push_back({{"name", vehicles[i].name}, {"spz", vehicles[i].spz}});
        row["cars"] = std::move(cars);
        row["car_text"] = car_text;
        return row;
    }
};

// The customer's own fields in the order they enter the haystack.
constexpr Column HAY_FIELDS[] = {NAME, PHONE, EMAIL, CITY, STREET, ICO};

struct Found {
    int score;
    std::string_view sort_name;
    std::int64_t id;
};

}  // namespace

// Every active customer in the forms that matching needs, kept from search to
// search: the page searches on every keystroke, and normalising the whole
// customer table each time costs far more than the matching. A write brings
// only the entries of the customers it touched up to date. Only the matching
// texts are kept; the few records a search answers are read afresh.
struct Database::SearchIndex {
    struct Entry {
        std::int64_t id;
        // hay, joined, name and sort name, one after the other in one
        // allocation; the ends of the first three mark where the next starts.
        std::string texts;
        std::uint32_t hay_end, joined_end, name_end;

        std::string_view hay() const { return std::string_view(texts).substr(0, hay_end); }
        std::string_view joined() const {
            return std::string_view(texts).substr(hay_end, joined_end - hay_end);
        }
        std::string_view name() const {
            return std::string_view(texts).substr(joined_end, name_end - joined_end);
        }
        std::string_view sort_name() const { return std::string_view(texts).substr(name_end); }
    };
    // Ascending id, the order the ranking keeps among equals.
    std::vector<Entry> entries;
    // The owner of every vehicle an entry holds, so that a vehicle that moves
    // or goes also updates the entry it leaves.
    std::unordered_map<std::int64_t, std::int64_t> owner_of;

    // hay: own fields and vehicle pieces with "|" between them; joined: name,
    // phone and vehicle text run together; name: the plain name, for the
    // score; sort name: the lower-cased name, for the order.
    static Entry entry_of(const Candidate& c);
    // Puts the customer's entry in place, or takes it out (c none).
    void put(std::int64_t id, const Candidate* c);
};

Database::SearchIndex::Entry Database::SearchIndex::entry_of(const Candidate& c) {
    std::string t;
    t.reserve(256);
    bool first_field = true;
    const auto add_field = [&](std::string_view f) {
        if (f.empty()) return;
        if (!first_field) t += '|';
        first_field = false;
        append_plain(f, t);
    };
    for (Column col : HAY_FIELDS) add_field(c.own[col]);

    // The vehicle text enters twice: piece by piece as fields, then run
    // together, so a plate typed without its blank is found as well.
    std::string car_plain;
    const std::string_view car_text = c.car_text;
    for (size_t from = 0;;) {
        const size_t to = std::min(car_text.find(' ', from), car_text.size());
        const std::string_view piece = car_text.substr(from, to - from);
        add_field(piece);
        append_plain(piece, car_plain);
        if (to == car_text.size()) break;
        from = to + 1;
    }
    t += '|';
    t += car_plain;
    const auto hay_end = static_cast<std::uint32_t>(t.size());

    const size_t name_at = t.size();
    append_plain(c.own[NAME], t);
    const std::string plain_name = t.substr(name_at);
    append_plain(c.own[PHONE], t);
    t += car_plain;
    const auto joined_end = static_cast<std::uint32_t>(t.size());

    t += plain_name;
    const auto name_end = static_cast<std::uint32_t>(t.size());
    t += lower_of(c.own[NAME]);
    t.shrink_to_fit();
    return Entry{c.id, std::move(t), hay_end, joined_end, name_end};
}

void Database::SearchIndex::put(std::int64_t id, const Candidate* c) {
    const auto at = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const Entry& e, std::int64_t v) { return e.id < v; });
    const bool present = at != entries.end() && at->id == id;
    if (!c) {
        if (present) entries.erase(at);
    } else if (present) {
        *at = entry_of(*c);
    } else {
        entries.insert(at, entry_of(*c));
    }
}

std::uint64_t Database::search_full_reads() {
    std::lock_guard g(lock());
    return search_full_reads_;
}

Database::SearchIndex& Database::search_index() {
    std::lock_guard g(lock());
    sqlite3* db = live();
    // Another connection's commit (another process on the same file) names
    // no rows this one could see.
    Statement version(db, "PRAGMA data_version");
    version.step();
    const std::int64_t data_version = sqlite3_column_int64(version.stmt, 0);
    if (data_version != data_version_) touched_.all = true;
    data_version_ = data_version;

    if (!search_index_ || touched_.all) {
        touched_ = Touched{};
        auto index = std::make_shared<SearchIndex>();
        // Tens of thousands of rows pass through here: they are read straight
        // off the statement into one reused candidate, and none becomes a record.
        Statement st(db, CANDIDATES);
        Candidate current;
        bool open = false;
        while (st.step()) {
            const std::int64_t id = sqlite3_column_int64(st.stmt, ID);
            if (!open || id != current.id) {
                if (open) index->entries.push_back(SearchIndex::entry_of(current));
                current.start(st.stmt);
                open = true;
            }
            current.add_vehicle_of(st.stmt);
            if (sqlite3_column_type(st.stmt, CAR_ID) != SQLITE_NULL)
                index->owner_of[sqlite3_column_int64(st.stmt, CAR_ID)] = id;
        }
        if (open) index->entries.push_back(SearchIndex::entry_of(current));
        search_index_ = std::move(index);
        ++search_full_reads_;
    } else if (!touched_.customers.empty() || !touched_.cars.empty()) {
        refresh_search_index();
    }
    // Inside a transaction the view has read what may still be rolled back:
    // the next search reads the same rows again.
    if (!sqlite3_get_autocommit(db)) touched_.all = true;
    return *search_index_;
}

void Database::refresh_search_index() {
    SearchIndex& index = *search_index_;
    sqlite3* db = live();
    std::unordered_set<std::int64_t> customers = std::move(touched_.customers);
    // A vehicle that moved, went or came back changes the entries of the
    // owners it left and joined.
    Statement owner(db, OWNER_OF);
    for (const std::int64_t car_id : touched_.cars) {
        if (const auto it = index.owner_of.find(car_id); it != index.owner_of.end()) {
            customers.insert(it->second);
            index.owner_of.erase(it);
        }
        owner.rerun_with(car_id);
        if (owner.step()) customers.insert(sqlite3_column_int64(owner.stmt, 0));
    }
    Statement one(db, ONE_ACTIVE);
    Candidate c;
    for (const std::int64_t id : customers) {
        one.rerun_with(id);
        bool found = false;
        while (one.step()) {
            if (!found) c.start(one.stmt);
            found = true;
            c.add_vehicle_of(one.stmt);
            if (sqlite3_column_type(one.stmt, CAR_ID) != SQLITE_NULL)
                index.owner_of[sqlite3_column_int64(one.stmt, CAR_ID)] = id;
        }
        index.put(id, found ? &c : nullptr);
    }
    touched_ = Touched{};
}

Json Database::search(const Json& text, std::int64_t limit) {
    const std::string query = value::text_unless_null(text);
    const std::vector<std::string> words = query_words(query);
    if (words.empty()) return Json::array();
    const std::string whole = plain_of(query);
    const std::string& first = words.front();

    // Held throughout, so the records read at the end belong to the same
    // state of the store as the index that chose them.
    std::lock_guard g(lock());
    const SearchIndex& index = search_index();
    std::vector<Found> found;
    for (const auto& e : index.entries) {
        const std::string_view hay = e.hay();
        const auto in_hay = [&](const std::string& w) { return hay.find(w) != std::string::npos; };
        bool match = std::all_of(words.begin(), words.end(), in_hay);
        if (!match && words.size() >= 2) match = e.joined().find(whole) != std::string::npos;
        if (!match) continue;
        const std::string_view name = e.name();
        const int score = name.starts_with(first)                ? 0
                          : name.find(first) != std::string::npos ? 1
                                                                   : 2;
        found.push_back({score, e.sort_name(), e.id});
    }

    // Code-point order of the lower-cased names: byte order of their UTF-8.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.score != b.score ? a.score < b.score : a.sort_name < b.sort_name;
    });
    const auto keep = static_cast<size_t>(
        std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(found.size())));

    Json out = Json::array();
    sqlite3* db = live();
    Statement st(db, ONE_CANDIDATE);
    Candidate c;
    for (size_t i = 0; i < keep; ++i) {
        st.rerun_with(found[i].id);
        bool open = false;
        while (st.step()) {
            if (!open) c.start(st.stmt);
            open = true;
            c.add_vehicle_of(st.stmt);
        }
        if (open) out.push_back(c.record());
    }
    return out;
}

}  // namespace temdix
