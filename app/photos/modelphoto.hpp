#pragma once
// One representative photo of a car's model generation, found in the public
// encyclopaedias (Wikidata items, English Wikipedia generation headings,
// Wikimedia Commons files) and cached in the data folder. The choice is
// strict: no photo is better than a photo of another generation or car.
// Only words of the make and the model's base name leave the program.
//
// The cache: modelphotos/<key>.jpg, the photo (16:10, at most 800 px wide),
// and modelphotos/<key>.json, its side file: one line of JSON holding either
// the found record {author, license, page, model, at} or the miss record
// {miss: true, at: date}, remembered for MISS_DAYS.

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json.hpp"
#include "app/photos/image.hpp"

namespace temdix::modelphoto {

inline constexpr double RATIO = 1.6;  // width / height of every stored photo
inline constexpr int WIDTH = 800;     // bound of both sides of a stored photo
inline constexpr int MISS_DAYS = 30;  // whole days a failed search is remembered
inline constexpr int JPEG_QUALITY = 84;
inline constexpr int RENDITION_WIDTH = 1200;  // the width asked of the image service
// Past this a download is refused: a rendition of 1200 px never comes close.
inline constexpr std::size_t MAX_DOWNLOAD = 20u * 1024 * 1024;
inline constexpr std::size_t AUTHOR_CHARS = 120;

// clang-format off
// Generation words and their numbers, in order.
inline constexpr std::array<std::pair<std::string_view, int>, 9> ROMAN{{
    {"i", 1}, {"ii", 2}, {"iii", 3}, {"iv", 4}, {"v", 5},
    {"vi", 6}, {"vii", 7}, {"viii", 8}, {"ix", 9}}};
// Ordinal words of generation headings.
inline constexpr std::array<std::pair<std::string_view, int>, 9> ORDINALS{{
    {"first", 1}, {"second", 2}, {"third", 3}, {"fourth", 4}, {"fifth", 5},
    {"sixth", 6}, {"seventh", 7}, {"eighth", 8}, {"ninth", 9}}};
// clang-format on
// Words that rule out a Wikidata item, matched anywhere in its folded label.
inline constexpr std::array<std::string_view, 16> WD_BAD{
    "concept",  "wrc",  "cup", "rally",     "racing",    "race",     "bus",     "documentary",
    "painting", "film", "toy", "model kit", "prototype", "electric", "pick-up", "pickup"};

// The generation word of a number 1..9; empty for any other number.
std::string_view roman_word(int number);

// ---- Names and keys ----

// NFKD, then only ASCII kept, lower-cased: "Škoda" -> "skoda"; a text wholly
// in another script folds to nothing.
std::string _ascii(std::string_view text);
// Parts that are null, empty or zero are skipped, the rest written as text
// (numbers in decimal) and joined by blanks, folded, and every run of
// characters outside [a-z0-9] made one hyphen, with none at either end.
std::string slug(const std::vector<Json>& parts);

struct ModelName {
    std::string base;        // the model text less its generation word
    std::string generation;  // a ROMAN word, or empty
    bool operator==(const ModelName&) const = default;
};
// "Octavia III Combi" -> {"Octavia Combi", "iii"}, "Golf Mk7" -> {"Golf", "vii"}.
ModelName split_model(std::string_view model);

// Markup tags gone, every run of white space one blank, none at the ends.
// Character entities stay as they are.
std::string _strip(std::string_view text);

// The cache key of a vehicle: make, base name and its generation, or the
// year when the model text names none.
std::string _key(std::string_view make, std::string_view model, std::optional<int> year);

struct CachePaths {
    std::filesystem::path photo;  // <key>.jpg
    std::filesystem::path side;   // <key>.json
};
// The key's two files; creates the cache folder.
CachePaths _paths(std::string_view key);

// The photo record {file, author, license, page, model, at}, the miss marker
// {miss: true}, or null when the key must be searched. An empty make or model
// gives the miss marker without touching the disk. A side file that cannot
// be read or parsed, or a miss record without a valid date, fails.
Json cached(std::string_view make, std::string_view model, std::optional<int> year);

// ---- The crop ----

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Box&) const = default;
};
// The 16:10 window of a picture: centred across a wider one, and with 60 %
// of the spare height above it in a taller one, where cars stand in photos.
Box _crop_box(image::Size size);
// The window cut out and shrunk to fit WIDTH x WIDTH, never enlarged,
// flipped or recoloured.
image::Image _crop(const image::Image& picture);

// ---- Candidates and the choice ----

struct Candidate {
    std::string label;               // the item's English label, cleaned
    std::string img;                 // its Commons file name, without "File:"
    std::optional<std::string> gen;  // the generation its label names
    bool operator==(const Candidate&) const = default;
};

struct Generation {
    int number = 0;  // 1..9
    int start = 0;   // first year named after the word "generation"
    std::set<std::string> codes;
    bool operator==(const Generation&) const = default;
};

// The generation an item label names ("Octavia III" -> "iii"), or none.
std::optional<std::string> _label_gen(std::string_view label);
// The items that may stand for the model: two searches, then the entities of
// every hit. Fails when a request or its reply fails.
std::vector<Candidate> _wd_candidates(std::string_view make, std::string_view base);
// The generation list read from the headings of the model's article; empty
// when the request fails in any way.
std::vector<Generation> _series_gens(std::string_view make, std::string_view base);
// The same list from heading texts, in article order.
std::vector<Generation> _gens_of_headings(const std::vector<std::string>& headings);
// The generation the year falls in, or none when it is before the first or
// in a year a later one started (either generation may be meant).
std::optional<Generation> _gen_for_year(const std::vector<Generation>& gens, int year);
// At most one candidate: by the model text's generation, else a series code
// in it, else the production year placed among the generations.
std::optional<Candidate> _wd_pick(const std::vector<Candidate>& cands, std::string_view gen,
                                  std::optional<int> year, const std::vector<Generation>& series,
                                  std::string_view model_name);

// ---- The search ----

// The photo record from the cache, or after a search that stores it; null
// when make or model is empty, when a failed search is remembered, or when
// the search chooses nothing (which is then remembered). Fails, caching
// nothing, when a request, a reply, the picture or a file write fails.
// Calls for one key run one at a time, so the second answers from the cache.
Json fetch(std::string_view make, std::string_view model, std::optional<int> year);

}  // namespace temdix::modelphoto
