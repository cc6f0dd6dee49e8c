#include "app/shell/api.hpp"

namespace temdix {

void register_link_methods(bridge::Registry<Api>& r) { (void)r; }

}  // namespace temdix
