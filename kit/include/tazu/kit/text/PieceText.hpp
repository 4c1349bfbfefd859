#pragma once
// A text held as pieces of shared strings: a message assembled from parts that other messages also
// hold (the rows of a list) is passed on and written out without being copied into one block.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

class PieceText {
public:
    PieceText() = default;
    explicit PieceText(std::string text) { append(std::move(text)); }

    // The text from byte `from` on; the piece keeps the string alive.
    void append(std::shared_ptr<const std::string> text, std::size_t from = 0);
    void append(std::string text);

    const std::vector<std::string_view>& pieces() const { return pieces_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string joined() const;

    bool operator==(const PieceText& other) const { return size_ == other.size_ && joined() == other.joined(); }

private:
    std::vector<std::shared_ptr<const std::string>> owners_;
    std::vector<std::string_view> pieces_;
    std::size_t size_ = 0;
};

} // namespace tazu
