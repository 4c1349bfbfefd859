// Test endpoints of system audio: the debug bridge and a synthetic pulse into the engine.
#include "app/audio/AudioTestEndpoints.hpp"

namespace tazu {

TestEndpointTable<SystemAudioServiceAPI> audioTestEndpoints()
{
    return {
        {"/api/native/audio-debug-bridge",
         [](SystemAudioServiceAPI& audio, const TestEndpointCall& call) { call.reply(audio.debugStartBridge(48000)); }},
        // A body that is not a JSON object counts as empty; a member of the wrong type as absent.
        {"/api/native/audio-debug-pulse",
         [](SystemAudioServiceAPI& audio, const TestEndpointCall& call) {
             auto fields = JSON::parseObject(call.body).value_or(Json::object());
             const Json* freq = JSON::member(fields, "freqHz");
             const Json* duration = JSON::member(fields, "durationMs");
             double freqHz = freq && freq->is_number() ? JSON::toDouble(*freq).value_or(80) : 80;
             std::int64_t durationMs = duration && duration->is_number() ? JSON::toInt64(*duration).value_or(180) : 180;
             call.reply(audio.debugInjectPulse(freqHz, durationMs, 0.75f));
         }},
    };
}

} // namespace tazu
