/*
 * Holds the build's version text, taken from the VELDRA_VERSION_TEXT macro.
 */
#include "platform/version/version.hpp"

namespace veldra {

const char kVersionText[] = VELDRA_VERSION_TEXT;

}  // namespace veldra
