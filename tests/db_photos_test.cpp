// Photo rows with the main-photo mark, and the shop's links with their order,
// favourites and icons.

#include <gtest/gtest.h>

#include <vector>

#include "app/store/db.hpp"
#include "app/core/errors.hpp"
#include "support.hpp"

namespace temdix {
namespace {

using test::StoreTest;

// The two cars share one owner, so the tests can check that photo changes on one car leave the
// other car's photos alone.
class PhotoRecordsTest : public StoreTest {
  protected:
    PhotoRecordsTest() {
        const auto owner = db->save_customer(Json{{"name", "Jana Nová"}});
        car = db->add_car(owner, Json{{"spz", "1AB 2345"}});
        other = db->add_car(owner, Json{{"spz", "2CD 6789"}});
    }
    // Gives photo ids in the order car_photos returns them, so the tests can assert the main photo
    // first and then newest first.
    std::vector<std::int64_t> order() {
        std::vector<std::int64_t> ids;
        for (const Json& row : db->car_photos(car)) ids.push_back(row["id"].get<std::int64_t>());
        return ids;
    }
    // Gives the file name that main_photos maps to the car, or an empty string when the car has no
    // entry in the map.
    std::string main_file(std::int64_t car_id) {
        const auto m = db->main_photos();
        const auto it = m.find(car_id);
        return it == m.end() ? "" : it->second;
    }
    std::int64_t car = 0, other = 0;
};

// A new row has main 0, an empty note and created_at from the fixed clock. An unknown photo id
// reads as null, and adding a photo for a car id that does not exist throws DbError.
TEST_F(PhotoRecordsTest, NewRowIsPlainAndNeedsAVehicle) {
    test::FixedClock at("2025-07-03T08:15:00");
    const auto id = db->add_photo(car, "0123456789abcdef");
    EXPECT_EQ(db->photo(id), (Json{{"id", id},
                                   {"car_id", car},
                                   {"file", "0123456789abcdef"},
                                   {"main", 0},
                                   {"note", ""},
                                   {"created_at", "2025-07-03T08:15:00"}}));
    EXPECT_TRUE(db->photo(id + 100).is_null());
    EXPECT_THROW(db->add_photo(9999, "0123456789abcdef"), DbError);
}

// With no mark set, ids p3, p5 and p9 come back newest first as p9, p5, p3, and the newest file
// "c" represents the car.
TEST_F(PhotoRecordsTest, MainPhotoElseNewestRepresentsTheVehicle) {
    const auto p3 = db->add_photo(car, "a"), p5 = db->add_photo(car, "b"),
               p9 = db->add_photo(car, "c");
    const auto elsewhere = db->add_photo(other, "x");
    EXPECT_EQ(order(), (std::vector{p9, p5, p3}));
    EXPECT_EQ(main_file(car), "c");

    db->set_main_photo(car, p5);
    EXPECT_EQ(order(), (std::vector{p5, p9, p3}));
    EXPECT_EQ(main_file(car), "b");

    // The loop runs once with an empty optional and once with 0, and both clear the mark. p5 is
    // marked again at the start of each pass, so each clearing starts from a marked state.
    for (std::optional<std::int64_t> none :
         {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
        db->set_main_photo(car, p5);
        db->set_main_photo(car, none);
        EXPECT_EQ(order(), (std::vector{p9, p5, p3}));
        EXPECT_EQ(main_file(car), "c");
    }

    // Another vehicle's photo: this one loses its mark, that one is untouched.
    db->set_main_photo(other, elsewhere);
    // Passing a photo of another car clears every mark on this car (the sum becomes 0), but the
    // other car keeps its own mark.
    db->set_main_photo(car, p5);
    db->set_main_photo(car, elsewhere);
    EXPECT_EQ(db->one("SELECT SUM(main) AS n FROM photos WHERE car_id = ?", {car})["n"], 0);
    EXPECT_EQ(db->photo(elsewhere)["main"], 1);

    // Deleting the marked photo p9 hands representation to the newest remaining photo, p5. Once
    // all photos are deleted the car drops out of main_photos.
    db->set_main_photo(car, p9);
    db->delete_photo(p9);
    EXPECT_EQ(main_file(car), "b");
    db->delete_photo(p5);
    db->delete_photo(p3);
    db->delete_photo(p3);  // gone already: nothing happens
    EXPECT_FALSE(db->main_photos().contains(car));
    EXPECT_EQ(main_file(other), "x");
}

// The trigger aborts only when the refused photo is being marked. The test then shows that
// clearing the old mark and setting the new one happen as one unit, so the earlier clearing is
// rolled back.
TEST_F(PhotoRecordsTest, ChoosingTheMainPhotoIsAllOrNothing) {
    const auto keep = db->add_photo(car, "a"), refused = db->add_photo(car, "b");
    db->set_main_photo(car, keep);
    db->run(
        "CREATE TRIGGER no_main BEFORE UPDATE OF main ON photos WHEN NEW.main = 1 AND NEW.id = " +
        std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_THROW(db->set_main_photo(car, refused), DbError);
    // The clearing did not stay on its own.
    EXPECT_EQ(db->photo(keep)["main"], 1);
}

using LinkRecordsTest = StoreTest;

// A new link gets one more than the highest position still stored. After b (position 2) is
// deleted, the highest is 1, so c also gets 2.
TEST_F(LinkRecordsTest, PositionsFollowTheLastLink) {
    const auto a = db->save_link(Json{{"name", "A"}, {"url", "https://a.cz"}, {"grp", "Díly"}});
    const auto b = db->save_link(Json{{"name", "B"}, {"url", "https://b.cz"}, {"grp", "Díly"}});
    EXPECT_EQ(db->one("SELECT position FROM links WHERE id = ?", {a})["position"], 1);
    EXPECT_EQ(db->one("SELECT position FROM links WHERE id = ?", {b})["position"], 2);
    db->delete_link(b);
    const auto c = db->save_link(Json{{"name", "C"}, {"url", "https://c.cz"}, {"grp", "Díly"}});
    EXPECT_EQ(db->one("SELECT position FROM links WHERE id = ?", {c})["position"], 2);
}

TEST_F(LinkRecordsTest, FavouritesFirstThenPositionThenName) {
    const Json common{{"url", "https://x.cz"}, {"grp", "Ostatní"}};
    // The position is overwritten after saving because save_link assigns its own position.
    auto add = [&](const char* name, int position, bool favourite) {
        Json d = common;
        d["name"] = name;
        d["favorite"] = favourite;
        const auto id = db->save_link(d);
        db->run("UPDATE links SET position = ? WHERE id = ?", {position, id});
    };
    add("obchod", 1, false);
    add("Autodíly", 1, false);
    add("Čistírna", 1, false);
    add("Zebra", 7, true);
    std::vector<std::string> names;
    for (const Json& row : db->links()) names.push_back(row["name"]);
    // Zebra leads as the only favourite despite its position of 7. The other three tie on position
    // 1 and follow in name order, which matches plain byte comparison, where the UTF-8 bytes of Č
    // sort after ASCII letters.
    EXPECT_EQ(names, (std::vector<std::string>{"Zebra", "Autodíly", "obchod", "Čistírna"}));
    EXPECT_FALSE(db->links()[0].contains("created_at"));
}

// Leaving out the icon key keeps the stored icon, while an explicit null clears it. An update
// returns the same id and keeps the position.
TEST_F(LinkRecordsTest, UpdateKeepsOrReplacesTheIcon) {
    const Json icon = Json::binary({0x89, 'P', 'N', 'G'});
    const auto id =
        db->save_link(Json{{"name", "A"}, {"url", "https://a.cz"}, {"grp", "G"}, {"icon", icon}});
    EXPECT_EQ(db->save_link(Json{{"name", "B"}, {"url", "https://b.cz"}, {"grp", "G"}}, id), id);
    Json row = db->links()[0];
    EXPECT_EQ(row["name"], "B");
    EXPECT_EQ(row["icon"], icon);
    EXPECT_EQ(row["position"], 1);

    db->save_link(Json{{"name", "B"}, {"url", "https://b.cz"}, {"grp", "G"}, {"icon", nullptr}},
                  id);
    EXPECT_TRUE(db->links()[0]["icon"].is_null());
}

// The flag is stored as 1 for true, 2 and a non-empty string, and as 0 for false, 0, an empty
// string and null.
TEST_F(LinkRecordsTest, FavouriteFlagFollowsTruthiness) {
    const Json values[] = {true, 2, "ano", false, 0, "", nullptr};
    const int stored[] = {1, 1, 1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(values[i].dump());
        const auto id =
            db->save_link(Json{{"name", "A"}, {"url", "u"}, {"grp", "G"}, {"favorite", values[i]}});
        EXPECT_EQ(db->links().size(), i + 1);
        EXPECT_EQ(db->one("SELECT favorite FROM links WHERE id = ?", {id})["favorite"], stored[i]);
        // set_favorite is given the opposite of the stored value, and the next check confirms the
        // flip.
        db->set_favorite(id, !stored[i]);
        EXPECT_EQ(db->one("SELECT favorite FROM links WHERE id = ?", {id})["favorite"],
                  stored[i] ? 0 : 1);
    }
    // Without a favorite key the flag defaults to 0.
    const auto bare = db->save_link(Json{{"name", "A"}, {"url", "u"}, {"grp", "G"}});
    EXPECT_EQ(db->one("SELECT favorite FROM links WHERE id = ?", {bare})["favorite"], 0);
}

// A missing grp throws ValueError, and a null name throws DbError. In neither case is a row left
// behind.
TEST_F(LinkRecordsTest, MissingFieldWritesNothing) {
    EXPECT_THROW(db->save_link(Json{{"name", "A"}, {"url", "u"}}), ValueError);
    EXPECT_THROW(db->save_link(Json{{"name", nullptr}, {"url", "u"}, {"grp", "G"}}), DbError);
    EXPECT_TRUE(db->links().empty());
}

}  // namespace
}  // namespace temdix
