/* Every non-static symbol of the vendored SpeexDSP files gets the prefix
   brenlo_, so that the system's libspeexdsp (resampler, jitter buffer and,
   in tests, its own canceller and preprocessor) links into the same
   program without a clash. The vendored files are compiled with this
   header first; the audio module reaches them through speexdsp_ext.h,
   which includes it too. */
#ifndef BRENLO_SPEEXDSP_PREFIX_H
#define BRENLO_SPEEXDSP_PREFIX_H

#define filterbank_compute_bank brenlo_filterbank_compute_bank
#define filterbank_compute_bank32 brenlo_filterbank_compute_bank32
#define filterbank_compute_psd brenlo_filterbank_compute_psd
#define filterbank_compute_psd16 brenlo_filterbank_compute_psd16
#define filterbank_destroy brenlo_filterbank_destroy
#define filterbank_new brenlo_filterbank_new
#define filterbank_psy_smooth brenlo_filterbank_psy_smooth
#define speex_echo_cancel brenlo_speex_echo_cancel
#define speex_echo_cancellation brenlo_speex_echo_cancellation
#define speex_echo_capture brenlo_speex_echo_capture
#define speex_echo_ctl brenlo_speex_echo_ctl
#define speex_echo_get_residual brenlo_speex_echo_get_residual
#define speex_echo_playback brenlo_speex_echo_playback
#define speex_echo_state_destroy brenlo_speex_echo_state_destroy
#define speex_echo_state_init brenlo_speex_echo_state_init
#define speex_echo_state_init_mc brenlo_speex_echo_state_init_mc
#define speex_echo_state_reset brenlo_speex_echo_state_reset
#define speex_preprocess brenlo_speex_preprocess
#define speex_preprocess_ctl brenlo_speex_preprocess_ctl
#define speex_preprocess_estimate_update brenlo_speex_preprocess_estimate_update
#define speex_preprocess_run brenlo_speex_preprocess_run
#define speex_preprocess_state_destroy brenlo_speex_preprocess_state_destroy
#define speex_preprocess_state_init brenlo_speex_preprocess_state_init
#define spx_drft_backward brenlo_spx_drft_backward
#define spx_drft_clear brenlo_spx_drft_clear
#define spx_drft_forward brenlo_spx_drft_forward
#define spx_drft_init brenlo_spx_drft_init
#define spx_fft brenlo_spx_fft
#define spx_fft_destroy brenlo_spx_fft_destroy
#define spx_fft_float brenlo_spx_fft_float
#define spx_fft_init brenlo_spx_fft_init
#define spx_ifft brenlo_spx_ifft
#define spx_ifft_float brenlo_spx_ifft_float

#endif
