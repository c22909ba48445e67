#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldra {

// A text held as pieces in order, by whatever owns their bytes: a class
// derived from this one, which keeps them until it is let go.
struct TextPieces {
    virtual ~TextPieces() = default;
    std::vector<std::string_view> pieces;
    std::size_t size = 0;  // of all the pieces
};

// A text sent to many clients: a head and a tail of its own around a middle
// that other texts may share, read-only, so that texts made from the same
// large part cost it once however many clients hold them.
class SharedText {
public:
    SharedText() = default;
    explicit SharedText(std::string whole) : head_(std::move(whole)) {}
    SharedText(std::string head, std::shared_ptr<const std::string> middle, std::string tail)
        : head_(std::move(head)), middle_(std::move(middle)), tail_(std::move(tail)) {}

    std::size_t size() const { return head_.size() + middle().size() + tail_.size(); }
    std::string_view middle() const { return middle_ ? std::string_view(*middle_) : std::string_view(); }
    std::array<std::string_view, 3> parts() const { return {head_, middle(), tail_}; }
    // The text in one piece, for readers that want it so (tests, parsing).
    std::string str() const {
        std::string out;
        out.reserve(size());
        for (auto part : parts()) out.append(part);
        return out;
    }
    bool shares_middle_with(const SharedText& other) const { return middle_ && middle_ == other.middle_; }
    // The same text with another head, sharing the middle.
    SharedText with_head(std::string head) const { return SharedText(std::move(head), middle_, tail_); }

private:
    std::string head_;
    std::shared_ptr<const std::string> middle_;
    std::string tail_;
};

}  // namespace veldra
