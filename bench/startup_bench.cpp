// The start's own steps on a shop that photographs every car, against an
// empty shop: 20,000 cars with three photo files each in the data folder and
// the same again in the backup folder's mirror (40,000 car folders, 120,000
// files), a photo row for each file pair. The steps are the bridge's, from
// naming the ledger to its first answer: the sweep, the store's opening, the
// look at photos a kill left without their row, the bridge object and one
// call. Beside it, the first start of this build on the large shop, which
// puts right once what older builds left and so walks every folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/backups/leftovers.hpp"
#include "app/core/files.hpp"
#include "app/photos/photos.hpp"
#include "app/shell/api.hpp"
#include "app/store/paths.hpp"

namespace {

using namespace temdix;
namespace fs = std::filesystem;

// A home folder (TEMDIX_HOME) holding a shop of the given number of cars.
class Shop {
  public:
    explicit Shop(int cars)
        : home_(fs::temp_directory_path() /
                ("temdix-startup-bench-" + std::to_string(getpid()) + "-" + std::to_string(cars))) {
        fs::create_directories(home_);
        use();
        const fs::path mirror = paths::backup_dir() / u8"Fotky aut";
        Database db(paths::database_path());
        db.transaction([&] {
            const std::int64_t owner = db.save_customer(Json{{"name", "Jan Novák"}});
            for (int i = 0; i < cars; ++i) {
                const std::int64_t car = db.add_car(owner, Json{{"spz", "1A" + std::to_string(100000 + i)}});
                const std::string first = photos::new_stem(), second = photos::new_stem();
                db.add_photo(car, first);
                db.add_photo(car, second);
                for (const fs::path& folder : {photos::root() / std::to_string(car), mirror / std::to_string(car)}) {
                    fs::create_directories(folder);
                    for (const std::string& name : {first + ".jpg", first + "_t.jpg", second + ".jpg"})
                        std::ofstream(folder / name) << "jpeg";
                }
            }
        });
        db.close();
        // The once pass of this data folder, as the first start did it.
        leftovers::remove();
    }
    ~Shop() {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    void use() const { setenv("TEMDIX_HOME", home_.c_str(), 1); }

  private:
    fs::path home_;
};

Shop& shop(int cars) {
    static std::map<int, std::unique_ptr<Shop>> made;
    auto& s = made[cars];
    if (!s) s = std::make_unique<Shop>(cars);
    s->use();
    return *s;
}

void BM_start_to_first_answer(benchmark::State& state) {
    shop(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        files::keep_ledger(paths::ledger_dir());
        leftovers::remove();
        Database db(paths::database_path());
        leftovers::remove_unkept_photos(db);
        Api api(db);
        benchmark::DoNotOptimize(api.answer("app_info", Json::array()));
        db.close();
    }
    files::keep_ledger({});
}
BENCHMARK(BM_start_to_first_answer)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first start after builds before the ledger: every folder of the data
// folder and the backup mirror is walked once.
void BM_first_start_after_an_older_build(benchmark::State& state) {
    shop(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* marker : {".tidied-data", ".tidied-backups"}) fs::remove(paths::data_dir() / marker);
        state.ResumeTiming();
        leftovers::remove();
    }
}
BENCHMARK(BM_first_start_after_an_older_build)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
