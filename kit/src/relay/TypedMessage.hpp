#pragma once
// The relay's message shape {"type": ..., "data": ...}, shared by the hub, the session table and the
// crowd channel (not part of the kit's public interface).
#include <string_view>
#include <utility>

#include "tazu/kit/text/JSON.hpp"

namespace tazu::relaymessage {

inline Json typed(std::string_view type, Json data)
{
    Json message = Json::object();
    message["type"] = type;
    message["data"] = std::move(data);
    return message;
}

} // namespace tazu::relaymessage
