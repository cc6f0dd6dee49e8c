#pragma once
// The day's first local backup while the program runs: made at the start and
// again after each local midnight, so a program left open for a week still
// leaves one backup a day.

#include <chrono>
#include <optional>

namespace temdix {

class Api;
class Database;

namespace dailybackup {

// How often the running program looks at the date: a new day's backup
// follows its midnight within this.
inline constexpr std::chrono::seconds LOOK_EVERY{30};

// Tries the day's first backup once a day: at the first look that finds
// automatic backups on, at the start or after each change of the local date
// or of the setting. Each look is quick except the one that makes the backup,
// and none holds the store from the page.
class Watch {
public:
    Watch(Database& db, Api& api) : db_(db), api_(api) {}

    // Makes the day's backup, as the start would, when `auto_backup` is on
    // ("1", or unset) and the day has none yet; once tried, the other looks
    // of the day do nothing. A failure is logged and not tried again before
    // the next day, so a folder that cannot be written does not fill the
    // log every half minute.
    void look();

private:
    Database& db_;
    Api& api_;
    std::optional<std::chrono::year_month_day> tried_;
};

}  // namespace dailybackup
}  // namespace temdix
