/*
 * Gathers text as views into shared strings, which joined() copies into one string; owners_ keeps
 * each source string alive for its view.
 */
#include "tazu/kit/text/PieceText.hpp"

namespace tazu {

void PieceText::append(std::shared_ptr<const std::string> text, std::size_t from)
{
    // Pieces that would be empty are not stored.
    if (!text || from >= text->size()) {
        return;
    }
    pieces_.push_back(std::string_view(*text).substr(from));
    size_ += pieces_.back().size();
    owners_.push_back(std::move(text));
}

void PieceText::append(std::string text)
{
    append(std::make_shared<const std::string>(std::move(text)));
}

std::string PieceText::joined() const
{
    std::string text;
    text.reserve(size_);
    for (auto piece : pieces_) {
        text += piece;
    }
    return text;
}

} // namespace tazu
