#pragma once
// The shop's switched-on page modules, stored as JSON text in the "modules"
// setting. The repair dialog and the page's start-up read it through this one
// reader, so both agree and neither fails on a broken value.

#include "app/core/json.hpp"
#include "app/store/db.hpp"

namespace temdix {

// Empty text: an empty object. Text that is not JSON: an empty object and one
// WARNING in the log. Anything else: the parsed value as it is, so a stored
// "null" stays null.
Json read_modules(Database& db);

}  // namespace temdix
