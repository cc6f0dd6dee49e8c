// Site icons: the icon picture of any picture file, the icon links of a
// page, and the search that fetches them.

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/log.hpp"
#include "app/core/text.hpp"
#include "app/links/html.hpp"
#include "app/links/links.hpp"
#include "app/photos/image.hpp"

namespace temdix::links {
namespace {

constexpr const char* NOT_A_PICTURE = "Tenhle soubor se nepodařilo otevřít jako obrázek.";

// The width a sizes token declares ("32x32" -> 32), none for "any" and the
// like. A width too long to hold stays the largest, so it still sorts first.
std::optional<std::uint64_t> declared_width(std::string_view token) {
    const std::string_view width = token.substr(0, token.find('x'));
    if (width.empty() || !std::all_of(width.begin(), width.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (char c : width) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (MAX - digit) / 10) return MAX;
        n = n * 10 + digit;
    }
    return n;
}

// text::lower, without the Unicode library's cost for the ASCII that a page's
// rel and sizes nearly always are: a page may hold hundreds of thousands.
std::string lowered(std::string_view s) {
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (!std::all_of(s.begin(), s.end(), ascii)) return text::lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

IconPicture to_png(std::string_view data) {
    // Only the reading of the file turns into the user's sentence; a failure
    // after it is a fault of ours or of the library and keeps its own error.
    image::Image picture = [&] {
        try {
            return image::Image::open_bytes(std::string(data)).decoded();
        } catch (const image::TooLarge&) {
            throw;
        } catch (const image::Error&) {
            throw LinkError(NOT_A_PICTURE);
        }
    }();
    picture = picture.rgba();
    const int source_size = std::min(picture.width(), picture.height());
    picture = picture.resized_lanczos(image::fit(picture.size(), ICON_SIZE))
                  .pasted_on_clear_square(ICON_SIZE);
    return {picture.png({.compression = 9}), source_size};
}

void _IconLinks::handle_starttag(std::string_view tag, const Attributes& attributes) {
    if (tag != "link") return;
    std::string_view rel, href, sizes;
    for (const auto& [name, value] : attributes) {
        const std::string_view v = value.value_or("");
        if (name == "rel") rel = v;
        else if (name == "href") href = v;
        else if (name == "sizes") sizes = v;
    }
    const std::vector<std::string> rels = text::words(lowered(rel));
    const bool icon = std::any_of(rels.begin(), rels.end(),
                                  [](const std::string& r) { return r.find("icon") != r.npos; });
    const bool mask = std::find(rels.begin(), rels.end(), "mask-icon") != rels.end();
    if (href.empty() || !icon || mask) return;

    std::uint64_t size = 0;
    for (const std::string& token : text::words(lowered(sizes)))
        size = std::max(size, declared_width(token).value_or(0));
    const bool apple = std::any_of(rels.begin(), rels.end(), [](const std::string& r) {
        return r.find("apple-touch-icon") != r.npos;
    });
    // Apple's touch icons are 180 pixels unless the page says otherwise.
    if (apple && size == 0) size = 180;
    found.emplace_back(size, std::string(href));
}

std::vector<std::string> icon_candidates(std::string_view page_url, std::string_view html,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    _IconLinks links;
    const html::Reading reading = html::start_tags(
        html,
        [&](std::string_view tag, const html::Attributes& attributes) {
            links.handle_starttag(tag, attributes);
        },
        deadline);
    if (!reading.whole)
        log::info("HTML stránky " + std::string(page_url) + " se nepodařilo celé přečíst");

    // Candidates come by declared size, largest first, and in document order
    // among equals; a page with thousands of icon links must not cost
    // thousands of requests, nor a sort of them all or as many resolutions:
    // a heap hands out the links one by one only while candidates are wanted,
    // and the site's favicon stays the last try.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(links.found.size());
    for (std::size_t k = 0; k < links.found.size(); ++k)
        order.emplace_back(links.found[k].first, k);
    const auto later = [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    };
    std::make_heap(order.begin(), order.end(), later);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto end = order.end(); end != order.begin() && out.size() < MAX_ICON_CANDIDATES; --end) {
        std::pop_heap(order.begin(), end, later);
        std::string address = resolve(page_url, links.found[(end - 1)->second].second);
        const std::string lowered = text::lower(address);
        if (std::string_view(lowered).substr(0, lowered.find('?')).ends_with(".svg")) continue;
        if (seen.insert(address).second) out.push_back(std::move(address));
    }
    std::string favicon = resolve(page_url, "/favicon.ico");
    if (!seen.contains(favicon)) out.push_back(std::move(favicon));
    return out;
}

namespace {

// Every request of one search, and the reading of the page between them,
// share what is left of the search's own limit.
class SearchClock {
public:
    SearchClock() : end_(std::chrono::steady_clock::now() + config::endpoints().icon_search) {}

    std::chrono::steady_clock::time_point end() const { return end_; }

    // The request bounded by the time left; none once it is spent.
    std::optional<http::Request> bound(http::Request r) const {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - std::chrono::steady_clock::now());
        if (left <= milliseconds(0)) return std::nullopt;
        if (r.timeouts.total == milliseconds(0) || r.timeouts.total > left) r.timeouts.total = left;
        return r;
    }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace

std::optional<std::string> fetch_icon(const std::string& url) {
    const SearchClock clock;
    std::string page_url = url, page_text;
    try {
        const http::Response page = http::send(*clock.bound(web_get(url, url, MAX_PAGE_BYTES)));
        page_url = page.url;
        if (page.status < 400) page_text = response_text(page.body, page.header("content-type"));
    } catch (const http::Failure&) {
        // The site's favicon is still worth a try.
    }
    std::optional<std::string> best;
    int best_size = 0;
    for (const std::string& candidate : icon_candidates(page_url, page_text, clock.end())) {
        const auto request = clock.bound(web_get(candidate, url, MAX_ICON_BYTES, http::CapMode::Fail));
        if (!request) break;
        http::Response answer;
        try {
            answer = http::send(*request);
        } catch (const http::Failure&) {
            continue;
        }
        if (answer.status >= 400 || answer.body.empty()) continue;
        IconPicture picture;
        try {
            picture = to_png(answer.body);
        } catch (const LinkError&) {
            continue;
        }
        if (picture.source_size > best_size) {
            best = std::move(picture.png);
            best_size = picture.source_size;
        }
        if (best_size >= GOOD_ENOUGH) break;
    }
    return best;
}

}  // namespace temdix::links
