#pragma once
// The names the web-process extension and this program share: its user messages and the page
// function. Which frame-scheme addresses may travel through the ring is FrameSchemeAddress's rule.

namespace tazu::FrameRingMessages {

// Web process -> context, once per web process: the extension is running.
inline constexpr const char* loaded = "tazu-frame-extension-loaded";
// Page -> view, parameters (t: page id); the reply carries the ring's descriptor.
inline constexpr const char* ringRequest = "tazu-frame-ring";
// Page -> view, parameters (t: page id, u: slot, t: sequence): a slot is ready. The reply carries
// the answer of the service that took the frame, (u: status, a(ss): headers, ay: body); an error
// reply means the frame was not taken.
inline constexpr const char* frameReady = "tazu-frame-ready";
// Page -> view, parameters (t: page id): a post found every slot taken and goes over the scheme.
inline constexpr const char* ringFull = "tazu-frame-ring-full";
// The function the extension gives the engine page's top frame.
inline constexpr const char* pageFunction = "__tazuPostFrame";

} // namespace tazu::FrameRingMessages
