#pragma once
// This build's version, as its releases name it ("0.7.0").

namespace veldra {

// Defined in version.cpp alone, compiled apart from the rest of the program,
// so that the same program can be linked stating another version.
extern const char kVersionText[];

}  // namespace veldra
