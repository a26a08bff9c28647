// libasound, loaded when an ALSA device is first opened rather than with the program, so that
// a recorder on the sound server or on a generated input never maps it.
#ifndef SLHOST_ALSA_LIBRARY_H
#define SLHOST_ALSA_LIBRARY_H

#include <alsa/asoundlib.h>

#include <string>

#include "libraries/shared_library.h"

namespace slhost {

// The functions the ALSA input calls, each under its own name.
#define SLHOST_ALSA_FUNCTIONS(X)            \
  X(snd_lib_error_set_handler)              \
  X(snd_strerror)                           \
  X(snd_pcm_open)                           \
  X(snd_pcm_close)                          \
  X(snd_pcm_drop)                           \
  X(snd_pcm_prepare)                        \
  X(snd_pcm_start)                          \
  X(snd_pcm_readi)                          \
  X(snd_pcm_recover)                        \
  X(snd_pcm_state)                          \
  X(snd_pcm_hw_params_sizeof)               \
  X(snd_pcm_hw_params_any)                  \
  X(snd_pcm_hw_params_set_access)           \
  X(snd_pcm_hw_params_set_format)           \
  X(snd_pcm_hw_params_set_channels)         \
  X(snd_pcm_hw_params_set_rate_near)        \
  X(snd_pcm_hw_params_set_period_size_near) \
  X(snd_pcm_hw_params_set_buffer_size_near) \
  X(snd_pcm_hw_params)                      \
  X(snd_pcm_hw_params_get_period_size)      \
  X(snd_pcm_hw_params_get_buffer_size)      \
  X(snd_pcm_sw_params_sizeof)               \
  X(snd_pcm_sw_params_current)              \
  X(snd_pcm_sw_params_set_avail_min)        \
  X(snd_pcm_sw_params)                      \
  X(snd_pcm_poll_descriptors_count)         \
  X(snd_pcm_poll_descriptors)               \
  X(snd_pcm_poll_descriptors_revents)

struct AlsaLibrary {
  SLHOST_ALSA_FUNCTIONS(SLHOST_FUNCTION_POINTER)
};

// Loads the library on first use (from any thread); nullptr with the reason when it cannot.
const AlsaLibrary* alsaLibrary(std::string* reason);

}  // namespace slhost

#endif
