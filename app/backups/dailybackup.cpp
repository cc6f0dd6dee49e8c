#include "app/backups/dailybackup.hpp"

#include "app/core/clock.hpp"
#include "app/core/log.hpp"
#include "app/core/rounds.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"

namespace temdix::dailybackup {

void Watch::look() {
    const auto today = clock::today();
    if (tried_ == today) return;
    try {
        // Read at every look until the day's try: backups turned on at noon
        // make that day's backup at once.
        if (db_.get_setting("auto_backup", "1") != "1") return;
        tried_ = today;
        api_.daily_backup();
    } catch (...) {
        tried_ = today;
        // Cut short by the close: the next start makes it.
        if (!rounds::ending_here()) log::error("Automatická záloha selhala", std::current_exception());
    }
}

}  // namespace temdix::dailybackup
