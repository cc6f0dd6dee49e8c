// One photo on its way in, in a process of its own, for the photo tests: the
// page's upload or the phone's photo of a vehicle of the given store, its
// photos in the environment's home, its answer printed. A way ending in "-killed" kills
// the process the moment the store is about to commit; "kept-never" kills it
// once the photo's row is committed, before the files are kept. The tests
// cannot fork themselves for this: the image library's threads do not
// survive into a forked child once the test has used them.
//   photo_way page|page-killed|phone-killed|kept-never STORE CAR_ID PICTURE_FILE

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "app/core/codec.hpp"
#include "app/core/files.hpp"
#include "app/phone/mobile.hpp"
#include "app/photos/photos.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"
#include "app/store/paths.hpp"

int main(int argc, char** argv) {
    using namespace temdix;
    if (argc != 5) return 2;
    const std::string way = argv[1];
    const std::int64_t car = std::stoll(argv[3]);
    std::ifstream in(argv[4], std::ios::binary);
    const std::string picture{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    files::keep_ledger(paths::ledger_dir());
    Database db(argv[2]);
    if (way.ends_with("-killed"))
        sqlite3_commit_hook(
            db.conn(),
            [](void*) {
                ::kill(::getpid(), SIGKILL);
                return 0;
            },
            nullptr);
    if (way.starts_with("page")) {
        Api api(db);
        std::cout << api.add_photo_data(car, codec::base64(picture)).dump() << std::endl;
    } else if (way.starts_with("phone")) {
        mobile::Mobile phone(db);
        std::cout << phone.apply(Json{{"t", "photo"}, {"car_id", car}}, picture) << std::endl;
    } else if (way == "kept-never") {
        photos::NewPhoto photo = photos::prepare_data(car, codec::base64(picture));
        db.transaction([&] {
            db.add_photo(car, photo.stem());
            photo.place();
        });
        ::kill(::getpid(), SIGKILL);
    } else {
        return 2;
    }
    return 0;
}
