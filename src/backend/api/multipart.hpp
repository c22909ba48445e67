#pragma once
// A "multipart/form-data" body read as it arrives: parts are reported to a
// handler piece by piece, and only a small tail that may start a boundary is
// kept between pieces.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veldra {

// The boundary of a "multipart/form-data" content type; none when the type
// is another one, has no usable boundary, or cannot be read.
std::optional<std::string> form_data_boundary(std::string_view content_type);

struct MultipartPart {
    // The "filename" of the part's Content-Disposition, when it has one
    // (possibly empty).
    std::optional<std::string> filename;
};

class MultipartHandler {
public:
    virtual ~MultipartHandler() = default;
    virtual Status begin_part(const MultipartPart& part) = 0;
    virtual Status part_data(std::string_view bytes) = 0;
    virtual Status end_part() = 0;
};

class MultipartReader {
public:
    explicit MultipartReader(std::string_view boundary);

    // The next piece of the body. A failure of the handler is returned as is.
    Status feed(std::string_view bytes, MultipartHandler& handler);

    // The body has ended: fails unless the closing boundary was seen.
    Status finish() const;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Data, Epilogue };

    Status run(MultipartHandler& handler, std::size_t& pos);

    std::string delimiter_;
    std::string pending_;
    State state_ = State::Preamble;
};

}  // namespace veldra
