#pragma once
// Vehicle photos on disk. Every photo is two JPEG files in its car folder,
// photos/<car id>/<stem>.jpg (viewing copy) and <stem>_t.jpg (thumbnail), both
// upright, RGB and without metadata. The store's photo row keeps the stem; this
// module never touches the store, and the local and cloud backups rely on the
// layout as it is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/files.hpp"

namespace temdix::image {
class Image;
}

namespace temdix::photos {

// Longer side of the viewing copy and of the thumbnail, in pixels.
inline constexpr int BIG = 2000;
inline constexpr int THUMB = 640;
// Decoded bytes an upload may carry.
inline constexpr std::size_t MAX_UPLOAD = 40u * 1024 * 1024;

// The folder holding every car folder (not created here).
std::filesystem::path root();
// The car folder, created with its parents when missing. A negative id is
// refused: car folders are named by plain decimal ids only.
std::filesystem::path folder(std::int64_t car_id);

// What the ledger (files::Note) calls a photo's files between taking their
// names and their row's commit.
inline constexpr std::string_view PLACING = "photo";
// The photo a PLACING entry's text names; none where the text is not one
// that NewPhoto writes (it is outside input).
struct Placed {
    std::int64_t car;
    std::string stem;
};
std::optional<Placed> placed_by(std::string_view text);

// A photo through the pipeline whose two files are written whole under
// temporary names and not yet under their own. Its caller adds the store row
// and places the files in the same transaction, and keeps them once it has
// committed: a photo whose row fails leaves no file. A program killed on the
// way leaves its temporaries, or, between placing and keeping, both files
// with the ledger's entry for them; the next start removes the temporaries,
// and the placed files where the store has no row for them. Where the ledger
// cannot take the entry, the photo goes ahead unnoted and the log says so: a
// kill then leaves its temporaries or its placed files for good, and a sweep
// by names of the car folder (another program's first start with this
// build) can take a temporary between its making and its lock, which fails
// the photo.
class NewPhoto {
public:
    NewPhoto(std::int64_t car_id, std::string_view big, std::string_view thumb);
    // Whatever has not been kept goes: the temporaries, or the placed files.
    ~NewPhoto();
    NewPhoto(const NewPhoto&) = delete;
    NewPhoto& operator=(const NewPhoto&) = delete;

    std::int64_t car() const { return car_; }
    const std::string& stem() const { return stem_; }
    // Both files under their names, the viewing copy first, so a thumbnail
    // never stands without its photo; noted in the ledger before either
    // takes its name.
    void place();
    // The row is committed: the placed files stay, and the ledger forgets them.
    void keep();

private:
    std::int64_t car_;
    std::filesystem::path dir_;
    std::string stem_;
    std::optional<files::PendingFile> big_, thumb_;
    bool big_placed_ = false, thumb_placed_ = false, kept_ = false;
    // The destructor's body removes placed files that were not kept before
    // any member goes, so the entry goes only after them: a kill in between
    // leaves the entry that names them.
    std::optional<files::Note> placing_;
};

// Runs the pipeline on an image; refuses what add_file and add_data refuse.
NewPhoto prepare_file(std::int64_t car_id, const std::filesystem::path& src);
NewPhoto prepare_data(std::int64_t car_id, std::string_view data_url);

// Runs the pipeline on a decoded image and writes both files under their
// names at once; answers the stem.
std::string _save(const image::Image& im, std::int64_t car_id);
// add_file and add_data do the same for an image file and for a data text:
// the files stand under their names, kept, when they return, so a caller that
// adds a row afterwards and is killed in between leaves them for good; the
// page and the phone use NewPhoto instead.
// Stores an image file (format recognised by content); answers the stem.
// Refuses with a ValueError what is no regular file or holds more than
// MAX_UPLOAD bytes, before any image decoding.
std::string add_file(std::int64_t car_id, const std::filesystem::path& src);
// Stores a data URL or bare base-64 text; answers the stem. Refuses more than
// MAX_UPLOAD decoded bytes with a ValueError before any image decoding.
std::string add_data(std::int64_t car_id, std::string_view data_url);

// One stored file as "data:image/jpeg;base64,...": the thumbnail or the
// viewing copy; empty text when the file is missing or name is not a stem.
std::string data_url(std::int64_t car_id, std::string_view name, bool thumb = true);
// JPEG file bytes as the data URL the page shows.
std::string jpeg_data_url(std::string_view jpeg);
// Deletes the viewing copy, then the thumbnail; missing files are no error.
void remove(std::int64_t car_id, std::string_view name);
// The same for files that were placed but never kept: nothing is created,
// not even the car folder, and a name that is not a stem touches nothing.
// False where a file that is there could not be removed.
bool remove_placed(std::int64_t car_id, std::string_view name);
// Deletes the car folder with everything in it, ignoring every failure.
void remove_car(std::int64_t car_id);
// Copies every photo file the target lacks, keeping the layout and the
// modification times; answers how many were copied. A car folder removed
// while it runs is passed over. Each folder of target that gets a copy is
// first swept by names (files::remove_abandoned), as the backup folder is.
// keep_going, when given, is asked at every entry of the walk, so before
// each photo too; once it answers false the mirror ends with a
// std::system_error of ECANCELED, each photo copied so far whole in target
// and none half made, so that the next mirror goes on where this one stopped.
std::int64_t mirror_to(const std::filesystem::path& target,
                       const std::function<bool()>& keep_going = nullptr);

// The whole file; fails when it cannot be read.
std::string read_bytes(const std::filesystem::path& p);

// A fresh stem: 16 lower-case hex digits of a random version-4 UUID.
std::string new_stem();
// Whether name has the stem form; anything else never names a photo file.
bool is_stem(std::string_view name);

}  // namespace temdix::photos
