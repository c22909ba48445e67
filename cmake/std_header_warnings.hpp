// Read first in every file (CMakeLists.txt). libstdc++ before 13 calls its own
// deprecated std::get_temporary_buffer for stable sorts and merges, and clang
// 18 and later report that from inside the system header at each use in our
// code. The header is read here once with that warning off for its own lines;
// deprecated calls in our code are still reported.
#pragma once
#include <version>
#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
