#pragma once
// Errors whose message is one Czech sentence meant for the user: a refused
// change, a value the page sent that cannot be read. The bridge rejects the
// page call with the message unchanged.

#include <stdexcept>
#include <string>

namespace temdix {

class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace temdix
