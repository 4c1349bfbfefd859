#pragma once
// The names the web-process extension and this program share: its user messages, the page function
// and the longest body. Which frame-scheme addresses carry a frame is FrameSchemeAddress's rule.
#include <cstdint>

namespace tazu::FrameRingMessages {

// Web process -> context, once per web process: the extension is running.
inline constexpr const char* loaded = "tazu-frame-extension-loaded";
// Page -> view, parameters (t: page id); the reply carries the ring's descriptor.
inline constexpr const char* ringRequest = "tazu-frame-ring";
// Page -> view, parameters (t: page id, u: slot, t: sequence): a slot is ready. The reply carries
// the answer of the service that took the frame, (u: status, a(ss): headers, ay: body); an error
// reply means the frame was not taken.
inline constexpr const char* frameReady = "tazu-frame-ready";
// Page -> view, parameters (t: page id, s: address, b: every slot was taken) and one descriptor, of
// a sealed memory object holding the body (FrameRing::sealedBody): a frame post that no slot could
// hold (the ring is full, not there yet, or the body is larger than a slot), carried whole. Answered
// as a ready slot is.
inline constexpr const char* framePost = "tazu-frame-post";
// The function the extension gives every frame whose document is of the engine's origin.
inline constexpr const char* pageFunction = "__tazuPostFrame";
// The longest body a frame post may carry, whatever its frame says.
inline constexpr std::uint64_t bodyCeiling = std::uint64_t{1} << 30;

} // namespace tazu::FrameRingMessages
