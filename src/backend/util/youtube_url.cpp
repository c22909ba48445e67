#include "backend/util/files.hpp"

namespace veldra {

// Refuses every link for now; links are accepted once the URL reader lands.
Result<std::string> check_youtube_url(std::string_view) { return fail("Nhập link YouTube hợp lệ."); }

}  // namespace veldra
