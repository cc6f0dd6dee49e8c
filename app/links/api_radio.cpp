#include "app/shell/api.hpp"

namespace temdix {

void register_radio_methods(bridge::Registry<Api>& r) { (void)r; }

}  // namespace temdix
