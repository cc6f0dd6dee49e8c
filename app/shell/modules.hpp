#pragma once
// The shop's switched-on page modules, stored as JSON text in the "modules"
// setting. The repair dialog and the page's start-up read it through this one
// reader, so both agree and neither fails on a broken value.

#include "app/core/json.hpp"
#include "app/store/db.hpp"

namespace temdix {

// Empty text: an empty object. Text that is not a JSON object (an old store's
// "null" among them): an empty object and one WARNING in the log.
Json read_modules(Database& db);

}  // namespace temdix
