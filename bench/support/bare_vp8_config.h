#pragma once

// The video library's VP8 encoder settings spelt out in libvpx's own
// configuration and controls (one pass, real time, no look-ahead, error resilient, its
// quantizer and buffer limits, key frames only when forced), for the
// benchmarks' bare libvpx loops: a baseline beside the library must not
// call it.

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

namespace bench {

inline vpx_codec_enc_cfg_t bare_vp8_config(unsigned width, unsigned height, unsigned kbit_s) {
  vpx_codec_enc_cfg_t c;
  vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
  c.rc_target_bitrate = kbit_s;
  c.g_timebase = {1, 10000000};
  c.g_w = width;
  c.g_h = height;
  c.rc_end_usage = VPX_VBR;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_min_quantizer = 20;
  c.rc_max_quantizer = 50;
  c.rc_dropframe_thresh = 1;
  c.rc_buf_sz = c.rc_buf_initial_sz = c.rc_buf_optimal_sz = 1000;
  c.g_error_resilient = 1;
  c.kf_mode = VPX_KF_DISABLED;
  c.kf_min_dist = 0;
  c.kf_max_dist = 999999;
  c.g_threads = 1;
  return c;
}

// An encoder of those settings with the library's controls; false when
// libvpx made none.
inline bool open_bare_vp8(vpx_codec_ctx_t& encoder, unsigned width, unsigned height, unsigned kbit_s) {
  const vpx_codec_enc_cfg_t c = bare_vp8_config(width, height, kbit_s);
  if (vpx_codec_enc_init(&encoder, vpx_codec_vp8_cx(), &c, 0) != VPX_CODEC_OK) return false;
  vpx_codec_control(&encoder, VP8E_SET_CPUUSED, 5);
  vpx_codec_control(&encoder, VP8E_SET_STATIC_THRESHOLD, 1200);
  vpx_codec_control(&encoder, VP8E_SET_ENABLEAUTOALTREF, 0);
  return true;
}

}  // namespace bench
