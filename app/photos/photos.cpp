#include "app/photos/photos.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/core/errors.hpp"
#include "app/core/codec.hpp"
#include "app/core/files.hpp"
#include "app/core/log.hpp"
#include "app/photos/image.hpp"
#include "app/store/paths.hpp"

namespace temdix::photos {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p) {
    throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

namespace {

// Copies src to dest through a temporary, so an interrupted mirror leaves no
// truncated file that the next run would take for a finished copy.
void copy_whole(const fs::path& src, const fs::path& dest) {
    files::PendingFile copy(dest);
    fs::copy_file(src, copy.path(), fs::copy_options::overwrite_existing);
    fs::permissions(copy.path(), fs::perms::owner_read | fs::perms::owner_write);
    fs::last_write_time(copy.path(), fs::last_write_time(src));
    copy.commit();
}

}  // namespace

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail_errno("cannot open", p);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail_errno("cannot read", p);
    return bytes;
}

namespace {

fs::path car_path(std::int64_t car_id) {
    if (car_id < 0) throw ValueError("Neplatné číslo vozidla.");
    return root() / std::to_string(car_id);
}

}  // namespace

fs::path root() {
    return paths::data_dir() / "photos";
}

fs::path folder(std::int64_t car_id) {
    fs::path dir = car_path(car_id);
    files::private_directory(root());
    return files::private_directory(dir);
}

std::string new_stem() {
    std::array<unsigned char, 16> u{};
    if (RAND_bytes(u.data(), static_cast<int>(u.size())) != 1)
        throw std::runtime_error("secure random source failed");
    u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);  // RFC variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string stem;
    for (int i = 0; i < 8; ++i) {
        stem += HEX[u[i] >> 4];
        stem += HEX[u[i] & 15];
    }
    return stem;
}

bool is_stem(std::string_view name) {
    if (name.size() != 16) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

bool turns_sideways(int orientation) {
    return orientation >= 5 && orientation <= 8;
}

// The pipeline behind every way in. first is an opened image; again() answers
// another reading of the same picture. The viewing copy streams from its own
// decoder through the resize into the encoder while the thumbnail works from
// a complete decode of its own, so reading the file, which cannot be spread
// over several cores, overlaps the encoding instead of preceding it. Both
// readings are whole, so a damaged picture fails before anything is written.
template <class Again>
NewPhoto store(const image::Image& first, Again again, std::int64_t car_id) {
    auto thumb = std::async(std::launch::async, [&] {
        return again().decoded().upright().flatten().rgb().shrink_to_fit(THUMB).jpeg(
            {.quality = 82});
    });
    std::string big;
    try {
        // Resampling commutes with the quarter turns and mirrors of the
        // orientation tag, so the copy is shrunk first and turned when small.
        const int orientation = first.orientation();
        const bool sideways = turns_sideways(orientation);
        const image::Image flat = first.flatten().rgb();
        image::Size upright = flat.size();
        if (sideways) std::swap(upright.width, upright.height);
        image::Size target = image::fit(upright, BIG);
        if (sideways) std::swap(target.width, target.height);
        image::Image copy = flat.resized(target);
        if (orientation != 1) copy = copy.decoded().upright();
        big = copy.jpeg({.quality = 86});
    } catch (...) {
        thumb.wait();
        throw;
    }
    // Nothing is written before both are encoded.
    return NewPhoto(car_id, big, thumb.get());
}

std::string kept(NewPhoto&& photo) {
    photo.place();
    photo.keep();
    return photo.stem();
}

}  // namespace

NewPhoto::NewPhoto(std::int64_t car_id, std::string_view big, std::string_view thumb)
    : car_(car_id), dir_(folder(car_id)), stem_(new_stem()) {
    big_.emplace(dir_ / (stem_ + ".jpg"));
    big_->write(big);
    // On its way to the disk already: placing, inside the store's
    // transaction, then waits less for it.
    big_->write_back();
    thumb_.emplace(dir_ / (stem_ + "_t.jpg"));
    thumb_->write(thumb);
    thumb_->write_back();
}

NewPhoto::~NewPhoto() {
    if (kept_) return;
    std::error_code ec;
    if (thumb_placed_) fs::remove(dir_ / (stem_ + "_t.jpg"), ec);
    if (big_placed_) fs::remove(dir_ / (stem_ + ".jpg"), ec);
}

namespace {

// A PLACING entry's text: "<car id>/<stem>".
std::string placing_text(std::int64_t car, std::string_view stem) {
    return std::to_string(car) + "/" + std::string(stem);
}

}  // namespace

std::optional<Placed> placed_by(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view id = text.substr(0, slash), stem = text.substr(slash + 1);
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string_view::npos ||
        !is_stem(stem))
        return std::nullopt;
    Placed placed{0, std::string(stem)};
    std::from_chars(id.data(), id.data() + id.size(), placed.car);
    return placed;
}

void NewPhoto::place() {
    // Where the ledger cannot take the note, the photo is placed all the
    // same (its disk had room for both files): a kill before its row's
    // commit then leaves the two files without a row.
    try {
        placing_.emplace(PLACING, placing_text(car_, stem_));
    } catch (const std::filesystem::filesystem_error& e) {
        log::warning("Umístění fotky nelze poznamenat mezi rozpracovanou prací: " + std::string(e.what()));
    }
    big_->commit();
    big_placed_ = true;
    thumb_->commit();
    thumb_placed_ = true;
}

void NewPhoto::keep() {
    kept_ = true;
    placing_.reset();
}

std::string _save(const image::Image& im, std::int64_t car_id) {
    // A decoded image can be read any number of times.
    const image::Image source = im.decoded();
    return kept(store(
        source, [&] { return source; }, car_id));
}

NewPhoto prepare_file(std::int64_t car_id, const fs::path& src) {
    // The user's choice may lead anywhere (a FIFO, a device); read whole, the
    // bytes feed both decoders.
    const image::Image first = image::Image::open_bytes(files::read_chosen(src, MAX_UPLOAD));
    return store(
        first, [&] { return first.reopen(); }, car_id);
}

std::string add_file(std::int64_t car_id, const fs::path& src) { return kept(prepare_file(car_id, src)); }

NewPhoto prepare_data(std::int64_t car_id, std::string_view data_url) {
    const std::size_t comma = data_url.find(',');
    std::string bytes;
    try {
        bytes = codec::base64_lenient(comma == std::string_view::npos ? data_url
                                                                      : data_url.substr(comma + 1));
    } catch (const codec::DecodeError&) {
        throw ValueError("Data fotky nejsou platný zápis base64.");
    }
    if (bytes.size() > MAX_UPLOAD) throw ValueError("Fotka je moc velká (víc než 40 MB).");
    const image::Image first = image::Image::open_bytes(std::move(bytes));
    return store(
        first, [&] { return first.reopen(); }, car_id);
}

std::string add_data(std::int64_t car_id, std::string_view data_url) {
    return kept(prepare_data(car_id, data_url));
}

std::string data_url(std::int64_t car_id, std::string_view name, bool thumb) {
    const fs::path dir = folder(car_id);
    if (!is_stem(name)) return "";
    const fs::path file = dir / (std::string(name) + (thumb ? "_t.jpg" : ".jpg"));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return "";
    const std::string bytes = read_bytes(file);
    return jpeg_data_url(bytes);
}

std::string jpeg_data_url(std::string_view jpeg) {
    return "data:image/jpeg;base64," + codec::base64(jpeg);
}

void remove(std::int64_t car_id, std::string_view name) {
    const fs::path dir = folder(car_id);
    if (!is_stem(name)) return;  // no photo file can carry such a name
    fs::remove(dir / (std::string(name) + ".jpg"));
    fs::remove(dir / (std::string(name) + "_t.jpg"));
}

bool remove_placed(std::int64_t car_id, std::string_view name) {
    if (car_id < 0 || !is_stem(name)) return true;
    const fs::path dir = car_path(car_id);
    std::error_code big, thumb;
    fs::remove(dir / (std::string(name) + ".jpg"), big);
    fs::remove(dir / (std::string(name) + "_t.jpg"), thumb);
    return !big && !thumb;
}

void remove_car(std::int64_t car_id) {
    fs::path dir;
    try {
        dir = car_path(car_id);
    } catch (const ValueError&) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    // Delete entry by entry so one stubborn file does not keep the rest.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    fs::remove(dir, ec);
}

std::int64_t mirror_to(const fs::path& target, const std::function<bool()>& keep_going) {
    const fs::path src_root = root();
    if (!fs::is_directory(src_root)) return 0;
    std::int64_t copied = 0;
    // The car folders this run copies into, each swept by names before its
    // first copy: a copy that a killed backup left there half made is made
    // again now, and its temporary goes. Folders with nothing new are not
    // listed.
    std::set<fs::path> swept;
    files::walk(src_root, [&](const fs::path& entry, fs::file_type own) {
        // Asked at every entry, not only before a copy: a shop's many folders
        // with nothing new take their time too.
        if (keep_going && !keep_going())
            throw std::system_error(ECANCELED, std::generic_category(), "photo mirror cut short");
        if (own != fs::file_type::regular) return own == fs::file_type::directory;
        if (entry.extension() != ".jpg") return false;
        const fs::path dest = target / entry.lexically_relative(src_root);
        // Stored photo files never change, so presence alone decides.
        if (fs::exists(dest)) return false;
        files::private_directory(target);
        files::private_directory(dest.parent_path());
        if (swept.insert(dest.parent_path()).second) files::remove_abandoned(dest.parent_path());
        try {
            copy_whole(entry, dest);
        } catch (const fs::filesystem_error& e) {
            // Deleted since the listing, with its photo or its car.
            if (e.code() == std::errc::no_such_file_or_directory && !fs::exists(entry)) return false;
            throw;
        }
        ++copied;
        return false;
    });
    return copied;
}

}  // namespace temdix::photos
