// libpulse, loaded when the sound server's input is first opened rather than with the program,
// so that a recorder on an ALSA device or a generated input never maps it and its dependencies,
// and a build for another machine needs only its headers.
#ifndef SLHOST_PULSE_LIBRARY_H
#define SLHOST_PULSE_LIBRARY_H

#include <pulse/pulseaudio.h>

#include <string>

#include "libraries/shared_library.h"

namespace slhost {

// The functions the server input calls, each under its own name.
#define SLHOST_PULSE_FUNCTIONS(X)  \
  X(pa_channel_map_init_mono)      \
  X(pa_context_connect)            \
  X(pa_context_disconnect)         \
  X(pa_context_errno)              \
  X(pa_context_get_state)          \
  X(pa_context_new)                \
  X(pa_context_set_state_callback) \
  X(pa_context_unref)              \
  X(pa_mainloop_dispatch)          \
  X(pa_mainloop_free)              \
  X(pa_mainloop_get_api)           \
  X(pa_mainloop_new)               \
  X(pa_mainloop_poll)              \
  X(pa_mainloop_prepare)           \
  X(pa_operation_get_state)        \
  X(pa_operation_unref)            \
  X(pa_sample_spec_snprint)        \
  X(pa_stream_connect_record)      \
  X(pa_stream_cork)                \
  X(pa_stream_drop)                \
  X(pa_stream_flush)               \
  X(pa_stream_get_buffer_attr)     \
  X(pa_stream_get_device_name)     \
  X(pa_stream_get_sample_spec)     \
  X(pa_stream_get_state)           \
  X(pa_stream_get_timing_info)     \
  X(pa_stream_new)                 \
  X(pa_stream_peek)                \
  X(pa_stream_readable_size)       \
  X(pa_stream_set_read_callback)   \
  X(pa_stream_set_state_callback)  \
  X(pa_stream_unref)               \
  X(pa_stream_update_timing_info)  \
  X(pa_strerror)

struct PulseLibrary {
  SLHOST_PULSE_FUNCTIONS(SLHOST_FUNCTION_POINTER)
};

// Loads the library on first use (from any thread); nullptr with the reason when it cannot.
const PulseLibrary* pulseLibrary(std::string* reason);

}  // namespace slhost

#endif
