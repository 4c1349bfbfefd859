/*
 * Names the libpulse functions once, in a list macro, and builds from it the table type through
 * which the audio code reaches the library. A caller first asks loadPulse(), and goes on to
 * pulse() only when that returned nothing; PulseCapture::start() does so before its first call.
 * The loader behind both functions is one object for the whole process, so every caller shares the
 * same table. Types, constants and inline helpers still come from the PulseAudio header at compile
 * time, which is why that header is included here although the library itself is opened at run
 * time.
 */
#pragma once
// libpulse opened with the dynamic loader on first use: it and its tree of dependencies (sndfile,
// codecs, D-Bus) would otherwise add to every launch, and the engine page needs none of it. The
// audio layers call libpulse through one table of function pointers; its inline helpers (PA_*)
// need no library.
#include <optional>
#include <string>

#include <pulse/pulseaudio.h>

#include "platform/loader/LazyLibraries.hpp"

// Every libpulse function the audio layers call, one a line.
#define TAZU_PULSE_FUNCTIONS(X)                                                                                        \
    X(pa_context_connect)                                                                                              \
    X(pa_context_disconnect)                                                                                           \
    X(pa_context_errno)                                                                                                \
    X(pa_context_get_client_info_list)                                                                                 \
    X(pa_context_get_server_info)                                                                                      \
    X(pa_context_get_sink_info_by_name)                                                                                \
    X(pa_context_get_sink_info_list)                                                                                   \
    X(pa_context_get_sink_input_info_list)                                                                             \
    X(pa_context_get_source_info_list)                                                                                 \
    X(pa_context_get_state)                                                                                            \
    X(pa_context_new)                                                                                                  \
    X(pa_context_set_state_callback)                                                                                   \
    X(pa_context_set_subscribe_callback)                                                                               \
    X(pa_context_subscribe)                                                                                            \
    X(pa_context_unref)                                                                                                \
    X(pa_mainloop_dispatch)                                                                                            \
    X(pa_mainloop_free)                                                                                                \
    X(pa_mainloop_get_api)                                                                                             \
    X(pa_mainloop_new)                                                                                                 \
    X(pa_mainloop_poll)                                                                                                \
    X(pa_mainloop_prepare)                                                                                             \
    X(pa_operation_unref)                                                                                              \
    X(pa_proplist_gets)                                                                                                \
    X(pa_stream_connect_record)                                                                                        \
    X(pa_stream_disconnect)                                                                                            \
    X(pa_stream_drop)                                                                                                  \
    X(pa_stream_get_buffer_attr)                                                                                       \
    X(pa_stream_get_state)                                                                                             \
    X(pa_stream_new)                                                                                                   \
    X(pa_stream_peek)                                                                                                  \
    X(pa_stream_readable_size)                                                                                         \
    X(pa_stream_set_monitor_stream)                                                                                    \
    X(pa_stream_set_read_callback)                                                                                     \
    X(pa_stream_set_state_callback)                                                                                    \
    X(pa_stream_unref)                                                                                                 \
    X(pa_threaded_mainloop_free)                                                                                       \
    X(pa_threaded_mainloop_get_api)                                                                                    \
    X(pa_threaded_mainloop_lock)                                                                                       \
    X(pa_threaded_mainloop_new)                                                                                        \
    X(pa_threaded_mainloop_start)                                                                                      \
    X(pa_threaded_mainloop_stop)                                                                                       \
    X(pa_threaded_mainloop_unlock)

namespace tazu {

// The list macro takes another macro as X and applies it to each name, so the table gets its
// entries from the list alone. An entry keeps the name of its function: X(pa_context_new) is what
// lets callers write pulse().pa_context_new(...). Code that needs a further libpulse function has
// to add it to the list first, since the table has no member for it otherwise and the call does
// not compile. Each line of the list but the last must end in a backslash, or the macro stops
// there and the lines after it become stray code.
TAZU_LAZY_TABLE(PulseFunctions, "the PulseAudio library", TAZU_PULSE_FUNCTIONS)

// libpulse as this program was built against it. Nothing when it is loaded, else the message to show.
const std::optional<std::string>& loadPulse();
// The table of the loaded libpulse: only for callers after loadPulse() reported no error.
const PulseFunctions& pulse();

} // namespace tazu
