/*
 * Builds the starting playback document and the engine key, a random string made of two UUIDs with
 * their hyphens removed.
 */
#include "backend/core/app_state.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "backend/util/files.hpp"

namespace veldra {

namespace {

std::string uuid_simple(boost::uuids::random_generator& gen) {
    std::string text = boost::uuids::to_string(gen());
    // The 36-character text form loses its four hyphens, leaving 32 hex characters; two of these
    // make the 64-character key.
    std::erase(text, '-');
    return text;
}

}  // namespace

Json initial_playback_state() {
    return Json{{"at", now_ms()},  {"duration", 0},      {"error", nullptr}, {"paused", true},
                {"position", 0},   {"trackId", nullptr}, {"volume", 0.8}};
}

std::string new_engine_key() {
    boost::uuids::random_generator gen;
    return uuid_simple(gen) + uuid_simple(gen);
}

}  // namespace veldra
