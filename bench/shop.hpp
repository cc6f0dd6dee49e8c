#pragma once
// The generated shop that the store benchmarks share: customers with 1.2
// vehicles each (inspections due in 2026), two repairs per vehicle, one
// customer in twenty archived. Made once per size and run, removed at exit.

#include "app/store/db.hpp"

namespace temdix::bench {

Database& shop(int customers);

}  // namespace temdix::bench
