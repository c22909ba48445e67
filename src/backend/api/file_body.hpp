#pragma once
// A response body that streams one span of an open file in 64 KiB blocks, so
// a range is read from its offset and no file is ever held whole.
#include <array>
#include <cstdint>
#include <utility>

#include <boost/beast.hpp>
#include <boost/optional.hpp>

namespace veldra {

struct FileSpanBody {
    struct value_type {
        boost::beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) {
            remain_ = body_.length;
            body_.file.seek(body_.offset, ec);
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (remain_ == 0) return boost::none;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, block_.size()));
            const auto got = body_.file.read(block_.data(), want, ec);
            if (ec) return boost::none;
            // The file shrank after its length was announced: the answer
            // cannot be completed, so the connection has to end.
            if (got == 0) {
                ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                return boost::none;
            }
            remain_ -= got;
            return std::make_pair(const_buffers_type(block_.data(), got), remain_ > 0);
        }

    private:
        value_type& body_;
        std::uint64_t remain_ = 0;
        std::array<char, 65536> block_;
    };
};

}  // namespace veldra
