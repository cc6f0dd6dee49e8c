#pragma once
// The document fonts: a private font set holding only the files the program
// registers (never the system's fonts, so a document looks the same on every
// computer), behind one text-shaping font map. A face is known by the name it
// was registered under ("T-arial", "T-arial-Bold").
//
// Shaping state is shared by the whole process and is not thread-safe: use it
// only while holding layout::render_lock().

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/errors.hpp"

typedef struct _PangoContext PangoContext;

namespace temdix::fonts {

// A font file that is missing, unreadable or not the face it should be.
class Error : public ValueError {
public:
    using ValueError::ValueError;
};

// What a registered face name stands for in the font set.
struct Face {
    std::string family;  // the family name inside the files
    bool bold = false;
};

// Whether a family was registered under this regular name.
bool registered(std::string_view regular_name);

// Registers a family once: the regular file under regular_name, the bold file
// under bold_name. Both files are checked before either is added; the bold
// file must be the regular file's family at bold weight, so that bold markup
// picks it. A second call for a registered name reads nothing.
void add_family(std::string_view regular_name, const std::filesystem::path& regular,
                std::string_view bold_name, const std::filesystem::path& bold);

// The face behind a registered name; an unknown name throws Error.
Face face(std::string_view name);

// How many font files have been read so far (each registration reads two).
std::size_t files_read();

// The process's shaping context: 72 dpi, so a size in points is a size in
// user units, with unhinted metrics so widths do not depend on the output.
PangoContext* context();

}  // namespace temdix::fonts
