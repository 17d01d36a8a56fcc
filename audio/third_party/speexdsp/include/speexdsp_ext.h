/* The audio module's view of its SpeexDSP preprocessor and echo canceller:
   the library's own interface under the renamed symbols, and what the
   module adds to it. */
#ifndef BRENLO_SPEEXDSP_EXT_H
#define BRENLO_SPEEXDSP_EXT_H

#include "brenlo_prefix.h"
#include "speex/speex_echo.h"
#include "speex/speex_preprocess.h"

/* speex_echo_ctl: writes the residual-to-error ratio of the last
   cancelled frame into a float (0 before the first frame). */
#define SPEEX_ECHO_GET_RESIDUAL_TO_ERROR_RATIO 500

/* speex_preprocess_ctl: writes the address of the preprocessor's speech
   detector into a brenlo_speech_detector pointer. */
#define SPEEX_PREPROCESS_GET_SPEECH_DETECTOR 501

#ifdef __cplusplus
extern "C" {
#endif

/* The speech detector that every preprocessor owns. The audio module
   implements it; the preprocessor creates it with its state, feeds it one
   loudness per frame and destroys it with the state. */
typedef struct brenlo_speech_detector brenlo_speech_detector;

/* Result bits of brenlo_speech_detector_process. */
#define BRENLO_SPEECH_ACTIVITY 1 /* the frame itself is loud enough for speech */
#define BRENLO_SPEECH_SPEECH 2   /* speech, including the hangover after it */
#define BRENLO_SPEECH_UNSTABLE 4 /* the signal-to-noise spread is too wide to trust */

/* A detector with an adaptive floor and a hangover of 25 frames; NULL
   when memory runs out. */
brenlo_speech_detector *brenlo_speech_detector_create(void);
void brenlo_speech_detector_destroy(brenlo_speech_detector *detector);
/* One frame's loudness in, the result bits out. */
int brenlo_speech_detector_process(brenlo_speech_detector *detector, float loudness);

#ifdef __cplusplus
}
#endif

#endif
