// Test endpoints of the video output: one test picture into the output.
#include "app/video/VideoTestEndpoints.hpp"

namespace tazu {
namespace {

// A side of a test frame from the JSON body: the default when absent or not a number; nothing when
// it is not a whole even number within 2...8192.
std::optional<std::int64_t> testFrameSide(const Json& body, const char* key, std::int64_t fallback)
{
    const Json* value = JSON::member(body, key);
    if (value == nullptr || !value->is_number()) {
        return fallback;
    }
    auto side = JSON::exactInt64(*value);
    if (!side || *side < 2 || *side > 8192 || *side % 2 != 0) {
        return std::nullopt;
    }
    return side;
}

void outputTestFrame(VideoOutputServiceAPI& output, const TestEndpointCall& call)
{
    auto object = JSON::parseObject(call.body).value_or(Json::object());
    auto width = testFrameSide(object, "width", 1920);
    auto height = testFrameSide(object, "height", 1080);
    if (!width || !height) {
        call.respond(HTTPResponse::json(Json{{"ok", false}, {"error", "bad size"}}, 400));
        return;
    }
    const Json* phase = JSON::member(object, "phase");
    auto radians = phase != nullptr && phase->is_number() ? static_cast<float>(phase->get<double>()) : 0.0f;
    call.reply(output.injectTestFrame(*width, *height, radians));
}

} // namespace

TestEndpointTable<VideoOutputServiceAPI> videoTestEndpoints()
{
    return {{"/api/native/output-test-frame", outputTestFrame}};
}

} // namespace tazu
