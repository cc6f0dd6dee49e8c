#include "app/backups/dailybackup.hpp"

#include "app/core/clock.hpp"
#include "app/core/log.hpp"
#include "app/shell/api.hpp"
#include "app/store/db.hpp"

namespace temdix::dailybackup {

void Watch::look() {
    const auto today = clock::today();
    if (seen_ == today) return;
    seen_ = today;
    try {
        if (db_.get_setting("auto_backup", "1") == "1") api_.daily_backup();
    } catch (...) {
        log::error("Automatická záloha selhala", std::current_exception());
    }
}

}  // namespace temdix::dailybackup
