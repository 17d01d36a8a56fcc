/* The build settings of the vendored SpeexDSP files, in place of the
   header that upstream's configure writes. */
#ifndef BRENLO_SPEEXDSP_CONFIG_H
#define BRENLO_SPEEXDSP_CONFIG_H

#define FLOATING_POINT
/* upstream's default transform for floating point */
#define USE_SMALLFT
#define EXPORT

/* The library's warnings and notices are discarded: nothing in a voice
   call could act on them, and they would reach the terminal of whoever
   runs the program. */
#define OS_SUPPORT_CUSTOM
#define OVERRIDE_SPEEX_WARNING
#define OVERRIDE_SPEEX_WARNING_INT
#define OVERRIDE_SPEEX_NOTIFY

#endif
