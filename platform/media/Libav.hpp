/*
 * Gives media code its only way to FFmpeg's functions: a list of names, the table type made from
 * it and three calls around one loader. A caller runs loadLibav() first, treats a message as
 * failure and only then calls through libav(), as MediaWriter::create does before it touches any
 * format or codec. preloadLibav() merely starts that work early and does not replace the check.
 * The FFmpeg headers supply types, constants and macros, which need no loaded library; a function
 * called by its bare name would bypass the table and tie the program to FFmpeg when it is linked.
 */
#pragma once
// FFmpeg opened with the dynamic loader on first use rather than by the program's own load: its
// libraries and their dependencies would otherwise add to every launch, and only recording, export
// and audio decoding need them. The media layers call FFmpeg through one table of function pointers.
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/loader/LazyLibraries.hpp"

// Every FFmpeg function the media layers call, one a line.
#define TAZU_LIBAV_FUNCTIONS(X)                                                                                        \
    X(av_audio_fifo_alloc)                                                                                             \
    X(av_audio_fifo_free)                                                                                              \
    X(av_audio_fifo_read)                                                                                              \
    X(av_audio_fifo_size)                                                                                              \
    X(av_audio_fifo_write)                                                                                             \
    X(av_buffer_pool_get)                                                                                              \
    X(av_buffer_pool_init)                                                                                             \
    X(av_buffer_pool_uninit)                                                                                           \
    X(av_channel_layout_copy)                                                                                          \
    X(av_channel_layout_default)                                                                                       \
    X(av_channel_layout_uninit)                                                                                        \
    X(av_compare_ts)                                                                                                   \
    X(av_dict_free)                                                                                                    \
    X(av_dict_set)                                                                                                     \
    X(av_dict_set_int)                                                                                                 \
    X(av_find_best_stream)                                                                                             \
    X(av_frame_alloc)                                                                                                  \
    X(av_frame_free)                                                                                                   \
    X(av_frame_get_buffer)                                                                                             \
    X(av_frame_ref)                                                                                                    \
    X(av_frame_unref)                                                                                                  \
    X(av_interleaved_write_frame)                                                                                      \
    X(av_log_set_level)                                                                                                \
    X(av_new_packet)                                                                                                   \
    X(av_opt_set_int)                                                                                                  \
    X(av_packet_alloc)                                                                                                 \
    X(av_packet_copy_props)                                                                                            \
    X(av_packet_free)                                                                                                  \
    X(av_packet_move_ref)                                                                                              \
    X(av_packet_rescale_ts)                                                                                            \
    X(av_packet_unref)                                                                                                 \
    X(av_read_frame)                                                                                                   \
    X(av_rescale)                                                                                                      \
    X(av_rescale_q)                                                                                                    \
    X(av_strerror)                                                                                                     \
    X(av_write_trailer)                                                                                                \
    X(avcodec_alloc_context3)                                                                                          \
    X(avcodec_find_decoder)                                                                                            \
    X(avcodec_find_encoder_by_name)                                                                                    \
    X(avcodec_free_context)                                                                                            \
    X(avcodec_open2)                                                                                                   \
    X(avcodec_parameters_copy)                                                                                         \
    X(avcodec_parameters_from_context)                                                                                 \
    X(avcodec_parameters_to_context)                                                                                   \
    X(avcodec_receive_frame)                                                                                           \
    X(avcodec_receive_packet)                                                                                          \
    X(avcodec_send_frame)                                                                                              \
    X(avcodec_send_packet)                                                                                             \
    X(avformat_alloc_output_context2)                                                                                  \
    X(avformat_close_input)                                                                                            \
    X(avformat_find_stream_info)                                                                                       \
    X(avformat_free_context)                                                                                           \
    X(avformat_new_stream)                                                                                             \
    X(avformat_open_input)                                                                                             \
    X(avformat_write_header)                                                                                           \
    X(avio_closep)                                                                                                     \
    X(avio_open)                                                                                                       \
    X(avio_seek)                                                                                                       \
    X(swr_alloc_set_opts2)                                                                                             \
    X(swr_convert)                                                                                                     \
    X(swr_free)                                                                                                        \
    X(swr_get_out_samples)                                                                                             \
    X(swr_init)                                                                                                        \
    X(sws_freeContext)                                                                                                 \
    X(sws_getCoefficients)                                                                                             \
    X(sws_getContext)                                                                                                  \
    X(sws_scale)                                                                                                       \
    X(sws_setColorspaceDetails)

namespace tazu {

// Built from the list above, so a function that media code starts to use must be added there
// first: libav().av_strerror compiles because av_strerror is listed. Functions that FFmpeg defines
// inline in its headers are not exported by its libraries and have no place in the list;
// avio_tell, for one, is reached through avio_seek. The list is a single macro, so each name but
// the last needs its backslash, and a line without one would end the list early. The FFmpeg
// headers have to come before this line, since they declare the listed functions.
TAZU_LAZY_TABLE(LibavFunctions, "the FFmpeg libraries", TAZU_LIBAV_FUNCTIONS)
using LibavLoader = LazyLibraries<LibavFunctions>;

// FFmpeg as this program was built against it. Nothing when it is loaded, else the message to show.
const std::optional<std::string>& loadLibav();
// The table of the loaded FFmpeg: only for callers after loadLibav() reported no error.
const LibavFunctions& libav();
// Starts loading on a thread of its own and returns at once, so that the first recording or export
// does not wait for the dynamic loader.
void preloadLibav();

} // namespace tazu
