#pragma once
// The business register (ARES): one company record by its eight-digit ID,
// turned into the fields of the customer form. Nothing is stored.

#include <string>
#include <string_view>
#include <utility>

#include "app/core/json.hpp"

namespace temdix::ares {

// The company record's address: the register's base address (configuration)
// and the record path, with "{}" where the ID goes.
std::string URL();

// (status, data). Status "ok" with {name, ico, dic, street, zip, city};
// "bad-ico" when the typed text does not hold exactly eight digits (nothing is
// sent); "not-found" for HTTP 400 and 404; "offline" for anything else. Every
// status but "ok" comes with an empty object. Failures that are no HTTP
// status log one warning naming their kind.
std::pair<std::string, Json> lookup(std::string_view ico);

}  // namespace temdix::ares
