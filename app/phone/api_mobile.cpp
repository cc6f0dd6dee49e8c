#include "app/shell/api.hpp"

namespace temdix {

void register_mobile_methods(bridge::Registry<Api>& r) { (void)r; }

}  // namespace temdix
