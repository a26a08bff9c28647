/* An ALSA capture device for the tests, loaded as an ioplug plugin. It gives 16000 Hz mono
 * S16_LE: the k-th frame transferred is k modulo 65536. Its "mode" sets what it does once "at"
 * frames have been transferred: "counter" goes on, "xrun" overruns once, "xruns" overruns on
 * every read, "fail" fails every read with EIO; "silent" never has data, so a read waits for
 * ever; "stuck" takes "at" milliseconds to open, as a plugin whose server does not answer. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum behaviour { COUNTER, XRUN, XRUNS, FAIL, SILENT, STUCK };

struct fake {
  snd_pcm_ioplug_t io;
  int pipe[2];
  enum behaviour behaviour;
  unsigned long at;
  unsigned long transferred;
  int overran;
};

static int fake_start(snd_pcm_ioplug_t* io) {
  (void)io;
  return 0;
}

static int fake_stop(snd_pcm_ioplug_t* io) {
  (void)io;
  return 0;
}

/* One period ahead of the reader: there is always a period to read, never more. */
static snd_pcm_sframes_t fake_pointer(snd_pcm_ioplug_t* io) {
  struct fake* fake = io->private_data;
  const int due = fake->transferred >= fake->at;
  if (fake->behaviour == SILENT) return io->appl_ptr % io->buffer_size;
  if ((fake->behaviour == XRUN && due && !fake->overran) || (fake->behaviour == XRUNS && due)) {
    fake->overran = 1;
    return -EPIPE;
  }
  return (io->appl_ptr + io->period_size) % io->buffer_size;
}

static snd_pcm_sframes_t fake_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  struct fake* fake = io->private_data;
  if (fake->behaviour == FAIL && fake->transferred >= fake->at) return -EIO;
  int16_t* samples =
      (int16_t*)((char*)areas[0].addr + (areas[0].first + areas[0].step * offset) / 8);
  for (snd_pcm_uframes_t i = 0; i < size; ++i) samples[i] = (int16_t)(fake->transferred++ & 0xffff);
  return (snd_pcm_sframes_t)size;
}

static int fake_close(snd_pcm_ioplug_t* io) {
  struct fake* fake = io->private_data;
  close(fake->pipe[0]);
  close(fake->pipe[1]);
  free(fake);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = fake_start,
    .stop = fake_stop,
    .pointer = fake_pointer,
    .transfer = fake_transfer,
    .close = fake_close,
};

static int constrain(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  int error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (error == 0) error = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1);
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 16000, 16000);
  if (error == 0) {
    error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64000);
  }
  if (error == 0) error = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return error;
}

SND_PCM_PLUGIN_DEFINE_FUNC(slhost_fake) {
  snd_config_iterator_t i, next;
  enum behaviour behaviour = COUNTER;
  long at = 0;
  (void)root;
  snd_config_for_each(i, next, conf) {
    snd_config_t* entry = snd_config_iterator_entry(i);
    const char* id;
    const char* text;
    if (snd_config_get_id(entry, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "at") == 0 && snd_config_get_integer(entry, &at) == 0) continue;
    if (strcmp(id, "mode") == 0 && snd_config_get_string(entry, &text) == 0) {
      if (strcmp(text, "counter") == 0)
        behaviour = COUNTER;
      else if (strcmp(text, "xrun") == 0)
        behaviour = XRUN;
      else if (strcmp(text, "xruns") == 0)
        behaviour = XRUNS;
      else if (strcmp(text, "fail") == 0)
        behaviour = FAIL;
      else if (strcmp(text, "silent") == 0)
        behaviour = SILENT;
      else if (strcmp(text, "stuck") == 0)
        behaviour = STUCK;
      else
        return -EINVAL;
      continue;
    }
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  if (behaviour == STUCK) {
    struct timespec left = {at / 1000, (at % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  struct fake* fake = calloc(1, sizeof *fake);
  if (fake == NULL) return -ENOMEM;
  if (pipe(fake->pipe) < 0) {
    free(fake);
    return -errno;
  }
  /* Readable for good, except when silent: poll then waits until something else wakes it. */
  if (behaviour != SILENT && write(fake->pipe[1], "x", 1) != 1) {
    close(fake->pipe[0]);
    close(fake->pipe[1]);
    free(fake);
    return -EIO;
  }
  fake->behaviour = behaviour;
  fake->at = (unsigned long)at;
  fake->io.version = SND_PCM_IOPLUG_VERSION;
  fake->io.name = "slhost test capture";
  fake->io.poll_fd = fake->pipe[0];
  fake->io.poll_events = POLLIN;
  fake->io.callback = &callbacks;
  fake->io.private_data = fake;
  int error = snd_pcm_ioplug_create(&fake->io, name, stream, mode);
  if (error < 0) {
    fake_close(&fake->io);
    return error;
  }
  error = constrain(&fake->io);
  if (error < 0) {
    snd_pcm_ioplug_delete(&fake->io);
    return error;
  }
  *pcmp = fake->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(slhost_fake);
