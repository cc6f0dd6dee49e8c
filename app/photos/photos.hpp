#pragma once
// Vehicle photos on disk. Every photo is two JPEG files in its car folder,
// photos/<car id>/<stem>.jpg (viewing copy) and <stem>_t.jpg (thumbnail), both
// upright, RGB and without metadata. The store's photo row keeps the stem; this
// module never touches the store, and the local and cloud backups rely on the
// layout as it is.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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

// Runs the pipeline on an image and writes both files; answers the stem.
std::string _save(const image::Image& im, std::int64_t car_id);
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
// Deletes the car folder with everything in it, ignoring every failure.
void remove_car(std::int64_t car_id);
// Copies every photo file the target lacks, keeping the layout and the
// modification times; answers how many were copied.
std::int64_t mirror_to(const std::filesystem::path& target);

// The whole file; fails when it cannot be read.
std::string read_bytes(const std::filesystem::path& p);

// A fresh stem: 16 lower-case hex digits of a random version-4 UUID.
std::string new_stem();
// Whether name has the stem form; anything else never names a photo file.
bool is_stem(std::string_view name);

}  // namespace temdix::photos
