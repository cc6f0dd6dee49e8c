/*
 * Adds nothing to the registry it receives, so this group registers no page methods.
 */
#include "app/api.hpp"

namespace temdix {

void register_photo_methods(bridge::Registry<Api>& r) {
    (void)r;
}

}  // namespace temdix
